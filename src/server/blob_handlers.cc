// Blob transfer: presigning, the signed /blobs/<oid> URLs, and the framed
// inline upload and fetch. Every upload is verified against its object id
// (plain or container form) before it is stored; a repository sees only the
// blobs uploaded to it or imported into it.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "api/blob_frame.h"
#include "base/encoding.h"
#include "blobfmt/container.h"
#include "server/http_error.h"
#include "server/server.h"

namespace quorvel::server {

using base::Fail;
using nlohmann::json;

namespace {

constexpr size_t kMaxPresignItems = 1024;
constexpr size_t kMaxBatchGetBytes = 32u << 20;  // what the client reads at most
constexpr size_t kMaxBatchGetIds = 100000;
constexpr size_t kReadPiece = 64u << 10;  // blob bytes read per step of a reply

// A number of a signed URL: decimal digits only, no sign, nothing after.
std::optional<int64_t> UrlNumber(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The target of a signed /blobs/<oid> request, checked against its
// signature and expiry.
base::Result<PresignedTarget> SignedTarget(const httplib::Request& req, const std::string& op,
                                           const Presigner& presigner, int64_t now_unix) {
  auto repo = UrlNumber(req.get_param_value("repo"));
  auto exp = UrlNumber(req.get_param_value("exp"));
  if (!repo || !exp || req.get_param_value("op") != op) {
    return Fail(HttpError(403, "EPERM", "bad signed URL"));
  }
  PresignedTarget t{op, *repo, req.matches[1], *exp};
  QV_TRY(presigner.Verify(t, req.get_param_value("sig"), now_unix));
  return t;
}

// Up to `n` (at most kReadPiece) bytes at `off` of `fd`; empty at the end
// of the file or on a read error.
std::string ReadPiece(int fd, size_t off, size_t n) {
  std::string buf(std::min(n, kReadPiece), '\0');
  ssize_t got;
  do {
    got = pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
  } while (got < 0 && errno == EINTR);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buf;
}

std::string FrameHeader(const std::string& oid, uint64_t len) {
  std::string h = oid;
  h.resize(api::kBlobFrameIdSize, '\0');
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xff);
  return h;
}

}  // namespace

json Server::PresignOne(const RepoCall& call, const std::string& op, const std::string& oid) {
  json r = {{"oid", oid},  {"already", false},     {"missing", false},
            {"error", ""}, {"presigned", nullptr}, {"url", ""}};
  if (!base::IsObjectId(oid)) {
    r["error"] = "bad object id";
    return r;
  }
  auto held = store_->RepoHasBlob(call.repo.id, oid);
  if (!held) {
    r["error"] = "internal error";
    return r;
  }
  if (op == "put" && *held) {
    r["already"] = true;
    return r;
  }
  if (op == "get" && !*held) {
    r["missing"] = true;
    return r;
  }
  int64_t exp = NowUnix() + opts_.presign_ttl_ns / 1'000'000'000;
  std::string url = presigner_.Url({op, call.repo.id, oid, exp});
  r["url"] = url;
  r["presigned"] = {
      {"url", url}, {"method", op == "put" ? "PUT" : "GET"}, {"headers", json::object()}};
  return r;
}

base::Status Server::HandlePresign(const httplib::Request& req, httplib::Response& res) {
  // The caller is known before the body is looked at.
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
  std::string op = body.value("op", "");
  if (op.empty()) op = "put";
  if (op != "get" && op != "put") return Fail(Invalid(fmt::format("unknown op {:?}", op)));
  if (op == "put") QV_TRY(RequireWrite(call));
  std::string oid = body.value("oid", "");
  if (!base::IsObjectId(oid)) return Fail(Invalid("bad object id"));
  json r = PresignOne(call, op, oid);
  if (r["missing"].get<bool>()) return Fail(NotFound("blob " + oid));
  if (!r["error"].get<std::string>().empty()) return Fail(base::Errorf("presign {}", oid));
  ReplyJson(res, 200,
            json{{"already", r["already"]}, {"presigned", r["presigned"]}, {"url", r["url"]}});
  return {};
}

base::Status Server::HandlePresignBatch(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
  std::string op = body.value("op", "");
  if (op != "get" && op != "put") return Fail(Invalid(fmt::format("unknown op {:?}", op)));
  if (op == "put") QV_TRY(RequireWrite(call));
  auto items = body.find("items");
  if (items == body.end() || !items->is_array()) return Fail(Invalid("\"items\" must be a list"));
  if (items->size() > kMaxPresignItems) {
    return Fail(Invalid(fmt::format("at most {} items per request", kMaxPresignItems)));
  }
  json results = json::array();
  for (const auto& it : *items) {
    std::string oid = it.is_object() ? it.value("oid", "") : "";
    results.push_back(PresignOne(call, op, oid));
  }
  ReplyJson(res, 200, json{{"results", results}});
  return {};
}

base::Status Server::HandleBlobPut(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(PresignedTarget t, SignedTarget(req, "put", presigner_, NowUnix()));
  QV_ASSIGN_OR_RETURN(int64_t size, store_->blobs().PutWire(t.oid, req.body));
  QV_TRY(store_->AddRepoBlob(t.repo_id, t.oid, size));
  ReplyJson(res, 200, json{{"oid", t.oid}, {"size", size}});
  return {};
}

base::Status Server::HandleBlobGet(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(PresignedTarget t, SignedTarget(req, "get", presigner_, NowUnix()));
  QV_ASSIGN_OR_RETURN(bool held, store_->RepoHasBlob(t.repo_id, t.oid));
  if (!held) return Fail(NotFound("blob " + t.oid));
  auto size = store_->blobs().Size(t.oid);
  if (!size) return Fail(NotFound("blob " + t.oid));
  res.status = 200;
  if (opts_.serve_compressed && static_cast<size_t>(*size) <= kMaxBlobSize) {
    QV_ASSIGN_OR_RETURN(std::string plain, store_->blobs().Read(t.oid));
    res.set_content(WireForm(plain), "application/octet-stream");
    return {};
  }
  // Sent from the file piece by piece, never held whole.
  QV_ASSIGN_OR_RETURN(base::Fd opened, store_->blobs().OpenRead(t.oid));
  auto fd = std::make_shared<base::Fd>(std::move(opened));
  res.set_content_provider(static_cast<size_t>(*size), "application/octet-stream",
                           [fd](size_t off, size_t n, httplib::DataSink& sink) {
                             std::string piece = ReadPiece(fd->get(), off, n);
                             return !piece.empty() && sink.write(piece.data(), piece.size());
                           });
  return {};
}

base::Status Server::HandleBlobBatch(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, true));
  auto frames = api::DecodeBlobFrames(req.body);
  if (!frames) return Fail(Invalid(frames.error().message()));
  // Frames are decoded one at a time (each within kMaxBlobSize) and written
  // to the blob directory at once; the repository gets them only when every
  // frame has passed, so a bad frame attaches nothing.
  Store::BlobList fresh;
  std::set<std::string> seen;
  size_t decoded = 0;
  json stored = json::array(), skipped = json::array();
  for (const auto& f : *frames) {
    if (!base::IsObjectId(f.oid)) return Fail(Invalid("bad object id in frame"));
    if (!seen.insert(f.oid).second) continue;  // a repeated id is taken once
    QV_ASSIGN_OR_RETURN(bool held, store_->RepoHasBlob(call.repo.id, f.oid));
    if (held) {
      skipped.push_back(f.oid);
      continue;
    }
    QV_ASSIGN_OR_RETURN(std::string plain, BlobDir::DecodeWire(f.oid, f.bytes));
    decoded += plain.size();
    if (decoded > opts_.max_inline_decoded) {
      return Fail(HttpErrorf(413, "EFBIG", "the upload decodes to more than {} bytes",
                             opts_.max_inline_decoded));
    }
    QV_TRY(store_->blobs().Put(f.oid, plain));
    fresh.emplace_back(f.oid, static_cast<int64_t>(plain.size()));
  }
  QV_TRY(store_->AddRepoBlobs(call.repo.id, fresh));
  for (const auto& [oid, size] : fresh) stored.push_back(oid);
  ReplyJson(res, 200, json{{"stored", stored}, {"skipped", skipped}});
  return {};
}

base::Status Server::HandleBlobBatchGet(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
  auto oids = body.find("oids");
  if (oids == body.end() || !oids->is_array()) return Fail(Invalid("\"oids\" must be a list"));
  if (oids->size() > kMaxBatchGetIds) return Fail(Invalid("too many ids"));
  // The reply is planned from the stored sizes and written blob by blob
  // while it is sent; no blob is held whole (but for the container form,
  // which needs the whole blob to compress).
  struct Planned {
    std::string oid;
    size_t size;
  };
  auto plan = std::make_shared<std::vector<Planned>>();
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& j : *oids) {
    if (!j.is_string()) continue;
    std::string oid = j.get<std::string>();
    if (!base::IsObjectId(oid) || !seen.insert(oid).second) continue;
    QV_ASSIGN_OR_RETURN(bool held, store_->RepoHasBlob(call.repo.id, oid));
    if (!held) continue;
    auto size = store_->blobs().Size(oid);
    if (!size) continue;
    // Ids past the reply budget are left out like missing ones; the client
    // fetches them another way. The container form is at most a header
    // longer than the plain content.
    size_t need = api::kBlobFrameHeaderSize + static_cast<size_t>(*size) +
                  (opts_.serve_compressed ? blobfmt::kHeaderLen : 0);
    if (total + need > kMaxBatchGetBytes) break;
    total += need;
    plan->push_back({oid, static_cast<size_t>(*size)});
  }
  struct Cursor {
    size_t index = 0;   // blob being sent
    size_t offset = 0;  // bytes of its content sent; npos before its header
    base::Fd fd;
  };
  auto cur = std::make_shared<Cursor>();
  cur->offset = std::string::npos;
  res.status = 200;
  res.set_chunked_content_provider(
      std::string(api::kBlobFrameMediaType), [this, plan, cur](size_t, httplib::DataSink& sink) {
        if (cur->index == plan->size()) {
          sink.done();
          return true;
        }
        const Planned& p = (*plan)[cur->index];
        if (opts_.serve_compressed) {
          auto plain = store_->blobs().Read(p.oid);
          if (!plain) return false;
          std::string wire = WireForm(*plain);
          std::string frame = FrameHeader(p.oid, wire.size()) + wire;
          ++cur->index;
          return sink.write(frame.data(), frame.size());
        }
        if (cur->offset == std::string::npos) {
          auto fd = store_->blobs().OpenRead(p.oid);
          if (!fd) return false;
          cur->fd = std::move(*fd);
          cur->offset = 0;
          std::string h = FrameHeader(p.oid, p.size);
          if (!sink.write(h.data(), h.size())) return false;
        }
        if (cur->offset < p.size) {
          std::string piece = ReadPiece(cur->fd.get(), cur->offset, p.size - cur->offset);
          if (piece.empty()) return false;
          cur->offset += piece.size();
          if (!sink.write(piece.data(), piece.size())) return false;
        }
        if (cur->offset >= p.size) {
          cur->fd.Reset();
          cur->offset = std::string::npos;
          ++cur->index;
        }
        return true;
      });
  return {};
}

}  // namespace quorvel::server
