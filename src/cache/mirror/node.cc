/*
 * Converts between the text forms of service records and the values the mirror stores, builds
 * records for paths made locally, and checks whether a record can be held. Conversions report no
 * errors: input that cannot be read or encoded becomes an empty value.
 */
#include "cache/mirror/node.h"

#include "api/json_codec.h"
#include "base/file.h"
#include "base/time.h"

namespace quorvel::cache {

int64_t ParseTS(std::string_view text) {
  if (text.empty()) return 0;
  auto ns = base::ParseRFC3339(text);
  return ns ? *ns : 0;
}

std::string Rfc3339(int64_t ns) {
  // Mirrors ParseTS, where 0 stands for "no time"; the epoch instant itself therefore cannot be
  // expressed.
  if (ns == 0) return "";
  return base::FormatRFC3339Nano(ns);
}

std::optional<api::Xattrs> DecodeXattrs(std::string_view text) {
  auto decoded = api::DecodeJson<api::Xattrs>(text);
  if (!decoded || decoded->empty()) return std::nullopt;
  return std::move(*decoded);
}

std::string EncodeXattrs(const api::Xattrs& x) {
  if (x.empty()) return "{}";
  try {
    api::OrderedJson obj = api::OrderedJson::object();
    for (const auto& [name, value] : x) obj[name] = api::ToJson(value);
    return api::DumpJson(obj);
  } catch (const std::exception&) {
    return "{}";  // an attribute that cannot be encoded is not worth failing the row
  }
}

api::Entry SynthEntry(std::string_view path, std::string_view kind, uint32_t mode, int64_t now_ns,
                      Owner owner) {
  api::Entry e;
  e.path = std::string(path);
  auto [parent, name] = SplitPath(path);
  e.parent_path = std::move(parent);
  e.name = std::move(name);
  // Deriving the id from the path keeps it distinct per path and lets PendingPathsAtOrBelow find
  // it by prefix.
  e.inode_id = std::string(kPendingPrefix) + e.path;
  e.kind = std::string(kind);
  e.mode = mode & 07777;
  e.uid = owner.uid;
  e.gid = owner.gid;
  e.nlink = kind == "dir" ? 2 : 1;
  std::string t = Rfc3339(now_ns);
  e.mtime = t;
  e.atime = t;
  e.ctime = t;
  e.crtime = t;
  e.mime = "application/octet-stream";
  return e;
}

std::string WhyUnholdable(const api::Entry& e) {
  if (e.path.find('\0') != std::string::npos) return "path holds a NUL byte";
  // The root must pass before the name checks, since its name "/" would fail the slash test.
  if (e.path == "/") return "";
  const std::string& n = e.name;
  if (n.empty()) return "empty name";
  if (n == "." || n == "..") return "name is \"" + n + "\"";
  if (n.find('/') != std::string::npos) return "name holds \"/\"";
  if (n.find('\0') != std::string::npos) return "name holds a NUL byte";
  return "";
}

}  // namespace quorvel::cache
