// The server's records of one snapshot's namespace: an inode (what a file
// is) and an entry (a name for an inode), and their JSON form on the wire.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"

namespace quorvel::server {

struct Inode {
  int64_t row = 0;       // inodes.id
  std::string inode_id;  // public identifier, shared by hard links
  std::string kind;      // "file", "dir", "symlink", "fifo", "char", "block", "socket"
  int64_t mode = 0;      // low twelve bits
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t flags = 0;
  int64_t size = 0;
  std::optional<std::string> blob_oid;
  std::string encoding;  // "" or "chunked"
  std::optional<std::string> target;
  std::optional<int64_t> dev_major;
  std::optional<int64_t> dev_minor;
  std::string mime;
  bool binary = false;
  std::map<std::string, std::string> xattrs;  // name -> raw bytes
  int64_t nlink = 0;
  int64_t mtime_ns = 0, atime_ns = 0, ctime_ns = 0, crtime_ns = 0;
};

struct EntryRow {
  int64_t id = 0;  // entries.id
  std::string path, parent, name;
  Inode inode;
  std::optional<std::string> lc_message, lc_author;
  int64_t lc_at_ns = 0;
};

// The wire record of one entry, appended to `out` as compact JSON text
// (listings and tree pages are built this way, without a JSON tree).
void AppendEntryJson(std::string& out, const EntryRow& e, int64_t repo_id);
// The same record as a JSON value.
nlohmann::json EntryJson(const EntryRow& e, int64_t repo_id);
// A JSON string literal of `s`; bytes that are not valid UTF-8 become
// U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// Extended attribute values: a JSON string when the bytes are valid UTF-8
// without NUL, else {"enc": "b64", "v": base64}.
nlohmann::json XattrValueJson(const std::string& bytes);
base::Result<std::string> XattrValueFromJson(const nlohmann::json& j);

// Extended attributes an entry may carry: the Linux limits on one name and
// one value, and a total that keeps one entry's record far below the
// client's 8 MiB reply limit.
inline constexpr size_t kMaxXattrName = 255;
inline constexpr size_t kMaxXattrValue = 64u << 10;
inline constexpr size_t kMaxXattrTotal = 256u << 10;
// 400 EINVAL naming `path` when the name is empty or too long, or the value
// too long.
base::Status CheckXattr(std::string_view path, std::string_view name, std::string_view value);

// The stored form of an attribute set (name -> base64 of the bytes).
std::string XattrsToColumn(const std::map<std::string, std::string>& x);
std::map<std::string, std::string> XattrsFromColumn(const std::string& text);

bool IsValidUtf8(std::string_view s);

}  // namespace quorvel::server
