// NodeTable: the kernel's node ids of a low-level FUSE session and the names
// they stand for.
//
// The kernel names a file by a node id it got from a lookup (or from a
// create, mknod, mkdir, symlink, link or readdirplus reply) and keeps it
// until it forgets it. The adapter is path-based, so every id maps to the
// names it has, each a parent id and a name, and a path is built by walking
// up to the root. Each id counts the references the kernel took (one per
// reply that named it); forgetting the last one drops it.
//
// A file that is not a directory has one node however many names it has:
// a name whose mirror inode number already has a node is handed that node,
// so the kernel keeps one inode (one page cache, one set of cached
// attributes) for every hard link of the file. An operation that names only
// the node (getattr, open, setattr, read, write) works on one of its names
// whose parents are all still there; all names show the same file. A
// directory has one name: each name of one is a node of its own.
//
// A name that goes away (unlink, rmdir, the target of a rename, a name found
// replaced by another inode) leaves its node; a node with names left goes on
// under them, one without is detached: the node stays while the kernel holds
// it, so an open file keeps its handle's answers, but its path is "" (the
// adapter's name for a node whose name is gone), and a name of its number
// found later is another file's. A rename re-keys the moved name, and so
// everything below it follows.
//
// Each node remembers the file type it was handed out for: a lookup that
// finds the name now naming a file of another type takes the name from the
// old node and gives it a new id, as the kernel takes a node that changes
// its type for a broken one. A name whose number changed leaves a node that
// has other names for the node of its new number. The node of a single name
// keeps its id when the number changes (the kernel takes the new one): the
// mirror can find two local inodes to be one file of the service, and the
// opens of the node must keep sharing its attributes with its name.
//
// Thread-safety: all methods may be called from any thread; mu_ guards
// everything and is a leaf lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvel::fusefs {

class NodeTable {
 public:
  // The root's id (FUSE_ROOT_ID); it is never forgotten.
  static constexpr uint64_t kRootId = 1;

  NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // Takes one reference of `name` under `parent`, a file of `type` (the
  // S_IFMT bits) that the mirror numbers `ino` (0: unknown), and returns its
  // node id: the name's node when it has one of that type and number (or is
  // the node's only name), else the node of that number when one is held
  // and the file is no directory, else a new id.
  uint64_t Lookup(uint64_t parent, std::string_view name, uint32_t type, uint64_t ino = 0)
      EXCLUDES(mu_);
  // Gives back `n` references of `id`; the node is dropped at zero. Unknown
  // ids and the root are ignored.
  void Forget(uint64_t id, uint64_t n) EXCLUDES(mu_);

  // The absolute path of `id` by one of its names: "/" for the root, ""
  // when every name (or one above it) is gone, none for an unknown id.
  std::optional<std::string> Path(uint64_t id) const EXCLUDES(mu_);
  // The path of `name` under `parent`; none when `parent` is unknown or
  // has lost its name.
  std::optional<std::string> ChildPath(uint64_t parent, std::string_view name) const EXCLUDES(mu_);
  // The node of `name` under `parent`, if the kernel holds one.
  std::optional<uint64_t> Find(uint64_t parent, std::string_view name) const EXCLUDES(mu_);
  // The node of an absolute path, if the kernel holds one for every name
  // on the way.
  std::optional<uint64_t> FindPath(std::string_view path) const EXCLUDES(mu_);

  // The name `name` under `parent` is gone: its node, if any, loses it.
  void Remove(uint64_t parent, std::string_view name) EXCLUDES(mu_);
  // The name moved: the node of the target name loses it, the node of the
  // source name (if any) has the target name instead. Two names of one node
  // stay as they are (the move does nothing).
  void Rename(uint64_t parent, std::string_view name, uint64_t new_parent,
              std::string_view new_name) EXCLUDES(mu_);

  // The kernel opened `id` with handle `fh` (for writing when `writes`),
  // and released it. A node whose name is gone can only be answered for
  // through its handles, and the kernel does not always send one.
  void Opened(uint64_t id, uint64_t fh, bool writes) EXCLUDES(mu_);
  void Released(uint64_t id, uint64_t fh) EXCLUDES(mu_);
  // Every handle `id` is open with.
  std::vector<uint64_t> OpenHandles(uint64_t id) const EXCLUDES(mu_);
  // A handle `id` is open with, the latest writing one first.
  std::optional<uint64_t> OpenHandle(uint64_t id) const EXCLUDES(mu_);

  // Whether the kernel may keep the pages it cached of `id` for an open of
  // content `content`: only when they came from that same content. Notes
  // `content` as what the kernel caches from now on.
  bool KeepCache(uint64_t id, const std::string& content) EXCLUDES(mu_);
  // Whether the content noted for `id` is not `content`; then the kernel's
  // pages are to be dropped, and nothing is noted any more.
  bool ContentChanged(uint64_t id, const std::string& content) EXCLUDES(mu_);
  // The nodes the kernel holds below `id`: (name, node id).
  std::vector<std::pair<std::string, uint64_t>> Children(uint64_t id) const EXCLUDES(mu_);
  // The file type (S_IFMT bits) `id` was handed out for; 0 when unknown.
  uint32_t TypeOf(uint64_t id) const EXCLUDES(mu_);

  // The references the kernel holds on a node, and the number of nodes, for
  // the tests.
  friend class NodeTableTestPeer;

 private:
  using Key = std::pair<uint64_t, std::string>;  // (parent id, name)
  struct Node {
    std::set<Key> names;  // empty when detached; at most one for a directory
    uint32_t type = 0;    // S_IFMT bits
    uint64_t ino = 0;     // the mirror's inode number; 0 when unknown
    uint64_t nlookup = 0;
    std::vector<std::pair<uint64_t, bool>> opens;  // (handle, writes), oldest first
    std::string content;  // what the kernel's pages of it hold; "" when unknown
  };

  // `key` is no longer a name of `id`; without names left it is detached.
  void DropNameLocked(uint64_t id, Node& n, const Key& key) REQUIRES(mu_);
  // Every name of `id` goes, and so does its claim on its number.
  void DetachLocked(uint64_t id, Node& n) REQUIRES(mu_);
  // The node stands for inode `ino` from now on.
  void SetInoLocked(uint64_t id, Node& n, uint64_t ino) REQUIRES(mu_);
  // Whether the nodes of number `ino` are shared by its names.
  static bool SharesByNumber(uint32_t type, uint64_t ino) { return ino != 0 && type != 0040000; }
  std::optional<std::string> PathLocked(uint64_t id) const REQUIRES(mu_);

  mutable base::Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = kRootId + 1;
  std::unordered_map<uint64_t, Node> nodes_ GUARDED_BY(mu_);
  std::map<Key, uint64_t> names_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, uint64_t> by_ino_ GUARDED_BY(mu_);  // number -> node id
};

}  // namespace quorvel::fusefs
