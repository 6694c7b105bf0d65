#include "server/model.h"

#include "base/encoding.h"
#include "base/time.h"
#include "server/http_error.h"

namespace quorvel::server {

using nlohmann::json;

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

json XattrValueJson(const std::string& bytes) {
  if (bytes.find('\0') == std::string::npos && IsValidUtf8(bytes)) return bytes;
  return json{{"enc", "b64"}, {"v", base::Base64Encode(bytes)}};
}

base::Result<std::string> XattrValueFromJson(const json& j) {
  if (j.is_null()) return std::string();
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_object()) return base::Fail(Invalid("xattr: value is neither a string nor an object"));
  std::string enc = j.contains("enc") && j["enc"].is_string() ? j["enc"].get<std::string>() : "";
  std::string v = j.contains("v") && j["v"].is_string() ? j["v"].get<std::string>() : "";
  if (enc == "utf8") return v;
  if (enc == "b64") {
    auto d = base::Base64Decode(v);
    if (!d) return base::Fail(Invalid("xattr b64 decode: illegal base64 data"));
    return *d;
  }
  return base::Fail(Invalid(fmt::format("xattr: unknown enc {:?}", enc)));
}

std::string XattrsToColumn(const std::map<std::string, std::string>& x) {
  json j = json::object();
  for (const auto& [k, v] : x) j[k] = base::Base64Encode(v);
  return j.dump();
}

std::map<std::string, std::string> XattrsFromColumn(const std::string& text) {
  std::map<std::string, std::string> out;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) continue;
    if (auto d = base::Base64Decode(it.value().get<std::string>())) out[it.key()] = *d;
  }
  return out;
}

static json OptStr(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
static json OptInt(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }

json EntryJson(const EntryRow& e, int64_t repo_id) {
  const Inode& i = e.inode;
  json x = json::object();
  for (const auto& [k, v] : i.xattrs) x[k] = XattrValueJson(v);
  json j = json::object();
  j["id"] = fmt::format("e{}", e.id);
  j["repoId"] = fmt::format("{}", repo_id);
  j["path"] = e.path;
  j["parentPath"] = e.parent;
  j["name"] = e.name;
  j["inodeId"] = i.inode_id;
  j["kind"] = i.kind;
  j["mode"] = i.mode;
  j["uid"] = i.uid;
  j["gid"] = i.gid;
  j["flags"] = i.flags;
  j["xattrs"] = std::move(x);
  j["blobOid"] = OptStr(i.blob_oid);
  j["target"] = OptStr(i.target);
  j["devMajor"] = OptInt(i.dev_major);
  j["devMinor"] = OptInt(i.dev_minor);
  j["size"] = i.size;
  j["mime"] = i.mime;
  j["binary"] = i.binary;
  j["encoding"] = i.encoding;
  j["nlink"] = i.nlink;
  j["mtime"] = base::FormatRFC3339Nano(i.mtime_ns);
  j["atime"] = base::FormatRFC3339Nano(i.atime_ns);
  j["ctime"] = base::FormatRFC3339Nano(i.ctime_ns);
  j["crtime"] = base::FormatRFC3339Nano(i.crtime_ns);
  j["lastChangeMessage"] = OptStr(e.lc_message);
  j["lastChangeAuthor"] = OptStr(e.lc_author);
  j["lastChangeAt"] = base::FormatRFC3339Nano(e.lc_at_ns);
  return j;
}

}  // namespace quorvel::server
