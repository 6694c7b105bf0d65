// Node: what the mirror knows of one path (its entries row joined with the
// inodes row it names), and the helpers that turn service records into rows
// and rows into nodes: path normalisation, time stamps, attribute text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/types.h"
#include "cache/mirror/path.h"

namespace quorvel::cache {

// A copy of one path's state in the mirror; it does not follow later changes.
struct Node {
  uint64_t ino = 0;         // inodes.ino: the local inode number
  std::string path;         // normalised absolute path
  std::string parent_path;  // "" for "/"
  std::string name;         // "/" for the root
  std::string inode_id;     // the service's id, or "pending:" + path
  std::string kind;         // file, dir, symlink, fifo, socket, char, block
  uint32_t mode = 0;        // permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t flags = 0;
  std::optional<api::Xattrs> xattrs;  // absent when the row has none
  std::string blob_oid;               // content or manifest id; "" when none
  std::string target;                 // symbolic link target; "" when none
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
  bool has_dev = false;  // dev_major is not NULL
  int64_t size = 0;
  std::string mime;
  bool binary = false;
  std::string encoding;  // "" or "chunked"
  uint32_t nlink = 0;
  int64_t mtime_ns = 0;
  int64_t atime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t crtime_ns = 0;
  std::string last_change_message;
  std::string last_change_author;
  int64_t last_change_at_ns = 0;

  bool IsDir() const { return kind == "dir"; }
  bool IsSymlink() const { return kind == "symlink"; }
};

// RFC 3339 text (optional fraction of up to nine digits, "Z" or an offset)
// to Unix nanoseconds; "" and unparsable text give 0.
int64_t ParseTS(std::string_view text);
// Unix nanoseconds to UTC RFC 3339 with trailing fraction zeros dropped;
// 0 gives "".
std::string Rfc3339(int64_t ns);

// The attribute column's JSON to a map; damaged text or an empty object
// gives no map (never an error).
std::optional<api::Xattrs> DecodeXattrs(std::string_view text);
// The attribute column's text for `x`: "{}" when empty.
std::string EncodeXattrs(const api::Xattrs& x);

// The user and group that own a path made here.
struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The record of a path that so far exists only locally: inode id
// "pending:" + path, mode masked to 12 bits, owned by `owner`, all four
// times `now_ns`.
api::Entry SynthEntry(std::string_view path, std::string_view kind, uint32_t mode, int64_t now_ns,
                      Owner owner = {});

// Why the mirror cannot hold record `e`, or "" when it can: a path with a
// NUL byte, or (below the root) a name that is empty, ".", "..", or holds
// "/" or NUL, which no directory entry can show.
std::string WhyUnholdable(const api::Entry& e);

// The inode id prefix of a path created locally and not yet confirmed.
inline constexpr std::string_view kPendingPrefix = "pending:";

// Reads the 28 columns of the node query from the current row of `r` (Rows
// or Row). Returns the node and the row's fetched_at_ns.
template <class R>
std::pair<Node, int64_t> ScanNode(const R& r) {
  Node n;
  n.ino = static_cast<uint64_t>(r.Int64(0));
  n.path = r.Text(1);
  n.parent_path = r.Text(2);
  n.name = r.Text(3);
  n.inode_id = r.Text(4);
  n.kind = r.Text(5);
  n.mode = static_cast<uint32_t>(r.Int64(6));
  n.uid = static_cast<uint32_t>(r.Int64(7));
  n.gid = static_cast<uint32_t>(r.Int64(8));
  n.flags = static_cast<uint32_t>(r.Int64(9));
  std::string x = r.Text(10);
  if (!x.empty() && x != "{}") n.xattrs = DecodeXattrs(x);
  n.blob_oid = r.Text(11);
  n.target = r.Text(12);
  if (!r.IsNull(13)) {
    n.has_dev = true;
    n.dev_major = static_cast<uint32_t>(r.Int64(13));
    n.dev_minor = static_cast<uint32_t>(r.Int64(14));  // NULL reads as 0
  }
  n.encoding = r.Text(15);
  n.size = r.Int64(16);
  n.mime = r.Text(17);
  n.binary = r.Int64(18) != 0;
  n.nlink = static_cast<uint32_t>(r.Int64(19));
  n.mtime_ns = r.Int64(20);
  n.atime_ns = r.Int64(21);
  n.ctime_ns = r.Int64(22);
  n.crtime_ns = r.Int64(23);
  n.last_change_message = r.Text(24);
  n.last_change_author = r.Text(25);
  n.last_change_at_ns = r.Int64(26);
  return {std::move(n), r.Int64(27)};
}

}  // namespace quorvel::cache
