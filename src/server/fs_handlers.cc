// The repository and /fs handlers: permission, entry, list, tree, statfs,
// move, upload and snapshot batches.
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>

#include "base/encoding.h"
#include "base/sha256.h"
#include "base/time.h"
#include "server/http_error.h"
#include "server/model.h"
#include "server/repo_path.h"
#include "server/server.h"

namespace quorvel::server {

using base::Fail;
using nlohmann::json;

namespace {

// Longest change list HandleSnapshot takes. The length is checked before any record is parsed, so
// 10000 changes pass and 10001 are refused without further work.
constexpr size_t kMaxBatch = 10000;
constexpr size_t kTreePageBytes = 4u << 20;

// Accepts a decimal number only if it fills the whole string: from_chars stops at the first
// foreign character, so "10x" leaves p short of the end, and "ten", " 5" and "+5" fail outright. A
// value beyond 64 bits sets ec. Negative numbers do pass, so callers check the range themselves.
base::Result<int64_t> ParseInt(std::string_view s, std::string_view what) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(Invalid(fmt::format("bad {} {:?}", what, std::string(s))));
  }
  return v;
}

// Header values reach the handlers percent-decoded once already (httplib
// decodes every header value as it reads it), so X-Path and X-Message are
// taken as they are: decoding them again would turn "%2541" into "A". The
// message came as a query component, in which "+" stands for a space.
// The whole decoded value: get_header_value would cut it at a NUL, which
// "%00" decodes to.
std::string HeaderValue(const httplib::Request& req, const char* key) {
  // A missing header and an empty one both come back as an empty string. HandleUpload relies on
  // that to refuse either one for X-Path.
  auto it = req.headers.find(key);
  return it == req.headers.end() ? std::string() : it->second;
}

std::string MessageHeader(const httplib::Request& req) {
  std::string m = HeaderValue(req, "X-Message");
  std::replace(m.begin(), m.end(), '+', ' ');
  return m;
}

// Field readers for change records: absent or null means unset; a value
// of the wrong type is a 400.
base::Result<std::optional<int64_t>> OptInt(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<int64_t>();
  // The JSON library keeps 7.0 as a floating-point number, so it is refused here just like "7".
  if (!it->is_number_integer()) return Fail(Invalid(fmt::format("{:?} must be an integer", key)));
  return std::optional<int64_t>(it->get<int64_t>());
}

// An empty string that is present stays set and is not folded into "unset". ParseChange needs the
// difference for "expectedOid", where "" is a real expectation.
base::Result<std::optional<std::string>> OptString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Fail(Invalid(fmt::format("{:?} must be a string", key)));
  return std::optional<std::string>(it->get<std::string>());
}

// Builds on OptString, so a wrong type gives the same 400. Unlike there, an empty string counts as
// unset. The result is in nanoseconds.
base::Result<std::optional<int64_t>> OptTime(const json& j, const char* key) {
  QV_ASSIGN_OR_RETURN(auto s, OptString(j, key));
  if (!s || s->empty()) return std::optional<int64_t>();
  auto ns = base::ParseRFC3339(*s);
  if (!ns) return Fail(Invalid(fmt::format("{:?}: bad time {:?}", key, *s)));
  return std::optional<int64_t>(*ns);
}

// Checks the shape of one record, not its meaning: the kind is passed on as text, and whether its
// fields suit it is left to the store. Absent strings become "" and an absent size becomes 0,
// while mode, ids, times, xattrs and the expected oid stay unset, so that a "meta" change can
// leave alone what it does not name.
base::Result<Change> ParseChange(const json& j) {
  if (!j.is_object()) return Fail(Invalid("a change must be an object"));
  Change c;
  QV_ASSIGN_OR_RETURN(auto path, OptString(j, "path"));
  QV_ASSIGN_OR_RETURN(auto kind, OptString(j, "kind"));
  if (!path || !kind) return Fail(Invalid("a change needs \"path\" and \"kind\""));
  QV_ASSIGN_OR_RETURN(c.path, NormalizePath(*path));
  c.kind = *kind;
  QV_ASSIGN_OR_RETURN(auto oid, OptString(j, "oid"));
  QV_ASSIGN_OR_RETURN(auto enc, OptString(j, "encoding"));
  QV_ASSIGN_OR_RETURN(auto target, OptString(j, "target"));
  c.oid = oid.value_or("");
  c.encoding = enc.value_or("");
  // Kept exactly as sent. A symlink's text may be relative, such as "b/file", so it does not go
  // through NormalizePath as the path does.
  c.target = target.value_or("");
  QV_ASSIGN_OR_RETURN(auto size, OptInt(j, "size"));
  c.size = size.value_or(0);
  QV_ASSIGN_OR_RETURN(c.mode, OptInt(j, "mode"));
  QV_ASSIGN_OR_RETURN(c.dev_major, OptInt(j, "devMajor"));
  QV_ASSIGN_OR_RETURN(c.dev_minor, OptInt(j, "devMinor"));
  QV_ASSIGN_OR_RETURN(c.uid, OptInt(j, "uid"));
  QV_ASSIGN_OR_RETURN(c.gid, OptInt(j, "gid"));
  QV_ASSIGN_OR_RETURN(c.flags, OptInt(j, "flags"));
  QV_ASSIGN_OR_RETURN(c.mtime_ns, OptTime(j, "mtime"));
  QV_ASSIGN_OR_RETURN(c.atime_ns, OptTime(j, "atime"));
  QV_ASSIGN_OR_RETURN(c.expected_oid, OptString(j, "expectedOid"));
  // Absent or null leaves xattrs unset, while an empty object gives a set but empty map. The two
  // differ downstream: a "meta" change without the field keeps the attributes, and one with {}
  // clears them.
  if (auto it = j.find("xattrs"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Invalid("\"xattrs\" must be an object"));
    std::map<std::string, std::string> x;
    for (auto xi = it->begin(); xi != it->end(); ++xi) {
      QV_ASSIGN_OR_RETURN(x[xi.key()], XattrValueFromJson(xi.value()));
    }
    c.xattrs = std::move(x);
  }
  return c;
}

// A JSON list of entries as text.
std::string EntriesJson(const std::vector<EntryRow>& rows, int64_t repo_id) {
  std::string out = "[";
  // The 600 bytes per row are only a guess to save reallocations. Rows with large attributes still
  // make the string grow.
  out.reserve(rows.size() * 600 + 2);
  for (const auto& r : rows) {
    AppendEntryJson(out, r, repo_id);
    out += ',';
  }
  // Each row leaves a comma behind, and the last one goes here. With no rows the text is just "[",
  // and the size test keeps that bracket, giving "[]".
  if (out.size() > 1) out.pop_back();
  out += ']';
  return out;
}

// For bodies already assembled as JSON text. It fixes the status at 200, so handlers call it only
// after everything that can fail has succeeded.
void ReplyText(httplib::Response& res, std::string body) {
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

// A missing parameter reads as an empty string, so NormalizePath decides what becomes of it.
base::Result<std::string> PathParam(const httplib::Request& req) {
  return NormalizePath(req.get_param_value("path"));
}

}  // namespace

// Like the other handlers here, it starts with BeginRepo, so the caller is judged before the rest
// of the request is looked at. The flag says whether write access is needed: false lets a
// read-only caller through, true answers 403 for one.
base::Status Server::HandlePermission(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  ReplyJson(res, 200, json{{"permission", call.repo.permission}});
  return {};
}

base::Status Server::HandleEntry(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  QV_ASSIGN_OR_RETURN(std::string path, PathParam(req));
  QV_ASSIGN_OR_RETURN(EntryRow e, store_->GetEntry(call.snap, path));
  ReplyJson(res, 200, json{{"entry", EntryJson(e, call.repo.id)}});
  return {};
}

base::Status Server::HandleList(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  QV_ASSIGN_OR_RETURN(std::string path, PathParam(req));
  QV_ASSIGN_OR_RETURN(ListResult l, store_->List(call.snap, path));
  // The reply is appended as text instead of being built as a JSON tree, so the path has to be
  // quoted and escaped explicitly.
  std::string out = "{\"path\":";
  AppendJsonString(out, path);
  out += ",\"entry\":";
  AppendEntryJson(out, l.entry, call.repo.id);
  out += ",\"children\":" + EntriesJson(l.children, call.repo.id) + "}";
  ReplyText(res, std::move(out));
  return {};
}

base::Status Server::HandleTree(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  int limit = opts_.tree_default_limit;
  if (req.has_param("limit")) {
    QV_ASSIGN_OR_RETURN(int64_t l, ParseInt(req.get_param_value("limit"), "limit"));
    // Zero or a negative limit keeps the default. The minimum is taken in 64 bits before the cast,
    // so a huge limit is cut to the maximum and cannot wrap around in an int.
    if (l > 0) limit = static_cast<int>(std::min<int64_t>(l, opts_.tree_max_limit));
  }
  // The cursor is the last path of the previous page, in URL-safe base64.
  std::string after;
  // No cursor, or an empty one, starts at the beginning of the tree. A decoded cursor must begin
  // with "/", as stored paths do, so stray base64 is refused and never used as a position.
  if (std::string cursor = req.get_param_value("cursor"); !cursor.empty()) {
    auto d = base::Base64URLDecode(cursor);
    if (!d || d->empty() || (*d)[0] != '/') return Fail(Invalid("bad cursor"));
    after = *d;
  }
  QV_ASSIGN_OR_RETURN(TreePageResult page, store_->Tree(call.snap, after, limit));
  // A page also ends once its text reaches kTreePageBytes: the client
  // refuses replies above 8 MiB, and one entry is at most about 1.5 MiB.
  std::string out = "{\"entries\":[";
  size_t taken = 0;
  for (const auto& e : page.entries) {
    // The size is tested before an entry is added, so a page can overshoot by one entry: just
    // under 4 MiB plus 1.5 MiB still fits in 8 MiB. Requiring taken > 0 lets the first entry
    // through whatever its size, so every non-empty page moves the cursor forward.
    if (taken > 0 && out.size() >= kTreePageBytes) break;
    if (taken > 0) out += ',';
    AppendEntryJson(out, e, call.repo.id);
    ++taken;
  }
  out += "],\"nextCursor\":";
  std::optional<std::string> next = page.next_after;
  // When the byte bound cut the page short, the store's own next_after would skip the entries left
  // out. With 50 rows read and 20 written, the cursor must name the 20th. An empty page has taken
  // equal to the size, so the index never goes below zero.
  if (taken < page.entries.size()) next = page.entries[taken - 1].path;
  if (next) {
    AppendJsonString(out, base::Base64URLEncode(*next));
  } else {
    out += "null";
  }
  ReplyText(res, out + "}");
  return {};
}

base::Status Server::HandleStatfs(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  QV_ASSIGN_OR_RETURN(StatfsResult s, store_->Statfs(call.snap));
  int64_t capacity = 0, free = 0;
  struct statvfs vfs;
  // These two figures describe the whole file system under the data directory, not the repository.
  // If the call fails, both stay 0 and the reply is still a 200. Block counts are in units of
  // f_frsize, and f_bavail leaves out blocks reserved for privileged users.
  if (statvfs(store_->data_dir().c_str(), &vfs) == 0) {
    capacity = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  }
  ReplyJson(res, 200,
            json{{"bytesUsed", s.bytes_used},
                 {"inodeCount", s.inode_count},
                 {"entryCount", s.entry_count},
                 {"fileCount", s.file_count},
                 {"capacityBytes", capacity},
                 {"bytesFree", free}});
  return {};
}

base::Status Server::HandleMove(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, true));
  QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
  QV_ASSIGN_OR_RETURN(auto src, OptString(body, "src"));
  QV_ASSIGN_OR_RETURN(auto dst, OptString(body, "dst"));
  QV_ASSIGN_OR_RETURN(auto msg, OptString(body, "message"));
  if (!src || !dst) return Fail(Invalid("a move needs \"src\" and \"dst\""));
  auto ow = body.find("overwrite");
  // Absent and null both mean false. Any other non-boolean, such as 1 or "true", is refused, so a
  // mistyped flag is not silently dropped.
  if (ow != body.end() && !ow->is_null() && !ow->is_boolean()) {
    return Fail(Invalid("\"overwrite\" must be a boolean"));
  }
  bool overwrite = ow != body.end() && ow->is_boolean() && ow->get<bool>();
  QV_ASSIGN_OR_RETURN(std::string s, NormalizePath(*src));
  QV_ASSIGN_OR_RETURN(std::string d, NormalizePath(*dst));
  QV_TRY(CheckApplyWindow(req));
  QV_ASSIGN_OR_RETURN(
      EntryRow e, store_->Move(call.snap, s, d, overwrite, {msg.value_or(""), call.caller.user}));
  ReplyJson(res, 200, json{{"entry", EntryJson(e, call.repo.id)}});
  return {};
}

base::Status Server::HandleUpload(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, true));
  std::string raw_path = HeaderValue(req, "X-Path");
  if (raw_path.empty()) return Fail(Invalid("X-Path is missing"));
  QV_ASSIGN_OR_RETURN(std::string path, NormalizePath(raw_path));
  std::optional<int64_t> mode;
  if (req.has_header("X-Mode")) {
    QV_ASSIGN_OR_RETURN(int64_t m, ParseInt(req.get_header_value("X-Mode"), "X-Mode"));
    // ParseInt allows negative and 64-bit values, so the 32-bit range is enforced here. The header
    // is decimal: "420" means 0644.
    if (m < 0 || m > 0xFFFFFFFFLL) return Fail(Invalid("bad X-Mode"));
    mode = m;
  }
  std::string message = MessageHeader(req);
  std::string excl = req.get_header_value("X-Exclusive");
  bool exclusive = excl == "1" || excl == "true";
  std::optional<std::string> oid;
  // Comes after the headers are validated and before the first write, so a refusal here leaves
  // neither a blob nor an entry behind.
  QV_TRY(CheckApplyWindow(req));
  // An empty body stores no blob: oid stays unset and the reply shows it as "". Otherwise the
  // bytes are stored and recorded for the repository first, so that the entry written afterwards
  // refers to content that is already there.
  if (!req.body.empty()) {
    oid = base::Sha256Hex(req.body);
    QV_TRY(store_->blobs().Put(*oid, req.body));
    QV_TRY(store_->AddRepoBlob(call.repo.id, *oid, static_cast<int64_t>(req.body.size())));
  }
  QV_ASSIGN_OR_RETURN(EntryRow e, store_->WriteFile(call.repo.id, call.snap, path, oid, mode,
                                                    exclusive, {message, call.caller.user}));
  ReplyJson(res, 200,
            json{{"entry", EntryJson(e, call.repo.id)},
                 {"blob",
                  {{"oid", e.inode.blob_oid.value_or("")},
                   {"size", e.inode.size},
                   {"mime", e.inode.mime},
                   {"binary", e.inode.binary}}}});
  return {};
}

base::Status Server::HandleSnapshot(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, true));
  QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
  QV_ASSIGN_OR_RETURN(auto msg, OptString(body, "message"));
  std::vector<Change> changes;
  if (auto it = body.find("entries"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Invalid("\"entries\" must be a list"));
    if (it->size() > kMaxBatch) {
      return Fail(Invalid(fmt::format("a batch holds at most {} changes", kMaxBatch)));
    }
    // The whole list is parsed before the store is touched, so one malformed record refuses the
    // batch with nothing applied.
    for (const auto& j : *it) {
      QV_ASSIGN_OR_RETURN(Change c, ParseChange(j));
      changes.push_back(std::move(c));
    }
  }
  QV_TRY(CheckApplyWindow(req));
  QV_ASSIGN_OR_RETURN(BatchResult r, store_->ApplyBatch(call.repo.id, call.snap, changes,
                                                        {msg.value_or(""), call.caller.user}));
  json conflicts = json::array();
  for (const auto& [p, reason] : r.conflicts)
    conflicts.push_back({{"path", p}, {"reason", reason}});
  // Doubled braces are literal braces to fmt. The replace handler matters because dump would
  // otherwise throw on bytes that are not valid UTF-8, which a path or reason might contain.
  std::string out = fmt::format("{{\"applied\":{},\"deleted\":{},\"skipped\":{},\"conflicts\":{},",
                                r.applied, r.deleted, r.skipped,
                                conflicts.dump(-1, ' ', false, json::error_handler_t::replace));
  ReplyText(res, out + "\"entries\":" + EntriesJson(r.entries, call.repo.id) + "}");
  return {};
}

}  // namespace quorvel::server
