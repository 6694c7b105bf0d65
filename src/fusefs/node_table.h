// NodeTable: the kernel's node ids of a low-level FUSE session and the names
// they stand for.
//
// The kernel names a file by a node id it got from a lookup (or from a
// create, mknod, mkdir, symlink, link or readdirplus reply) and keeps it
// until it forgets it. The adapter is path-based, so every id maps to its
// parent's id and its name, and a path is built by walking up to the root.
// Each id counts the references the kernel took (one per reply that named
// it); forgetting the last one drops it.
//
// A name that goes away (unlink, rmdir, the target of a rename, a name found
// replaced by another inode) detaches its node: the node stays while the
// kernel holds it, so an open file keeps its handle's answers, but its path
// is "" (the adapter's name for a node whose name is gone). A rename re-keys
// the moved node, and so everything below it follows.
//
// Each node remembers the file type it was handed out for: a lookup that
// finds the name now naming a file of another type detaches the old node
// and gives the name a new id, as the kernel takes a node that changes its
// type for a broken one. A node may change its inode number (the kernel
// takes the new one): the mirror can find two local inodes to be one file
// of the service, and the opens of the node must keep sharing its
// attributes with its name.
//
// Thread-safety: all methods may be called from any thread; mu_ guards
// everything and is a leaf lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
  // S_IFMT bits), and returns its node id: the name's node when it has one
  // of that type, else a new id (detaching a node of another type).
  uint64_t Lookup(uint64_t parent, std::string_view name, uint32_t type) EXCLUDES(mu_);
  // Gives back `n` references of `id`; the node is dropped at zero. Unknown
  // ids and the root are ignored.
  void Forget(uint64_t id, uint64_t n) EXCLUDES(mu_);

  // The absolute path of `id`: "/" for the root, "" when the node's name
  // (or one above it) is gone, none for an unknown id.
  std::optional<std::string> Path(uint64_t id) const EXCLUDES(mu_);
  // The path of `name` under `parent`; none when `parent` is unknown or
  // has lost its name.
  std::optional<std::string> ChildPath(uint64_t parent, std::string_view name) const EXCLUDES(mu_);
  // The node of `name` under `parent`, if the kernel holds one.
  std::optional<uint64_t> Find(uint64_t parent, std::string_view name) const EXCLUDES(mu_);
  // The node of an absolute path, if the kernel holds one for every name
  // on the way.
  std::optional<uint64_t> FindPath(std::string_view path) const EXCLUDES(mu_);

  // The name `name` under `parent` is gone: its node, if any, is detached.
  void Remove(uint64_t parent, std::string_view name) EXCLUDES(mu_);
  // The name moved: the node of the target name is detached, the node of
  // the source name (if any) takes the target name.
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
  struct Node {
    uint64_t parent = 0;  // 0 when detached
    std::string name;
    uint32_t type = 0;  // S_IFMT bits
    uint64_t nlookup = 0;
    std::vector<std::pair<uint64_t, bool>> opens;  // (handle, writes), oldest first
    std::string content;  // what the kernel's pages of it hold; "" when unknown
  };
  using Key = std::pair<uint64_t, std::string>;

  void DetachLocked(uint64_t id, Node& n) REQUIRES(mu_);
  std::optional<std::string> PathLocked(uint64_t id) const REQUIRES(mu_);

  mutable base::Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = kRootId + 1;
  std::unordered_map<uint64_t, Node> nodes_ GUARDED_BY(mu_);
  std::map<Key, uint64_t> names_ GUARDED_BY(mu_);
};

}  // namespace quorvel::fusefs
