// OpenWriters: the cache's registry of open write handles, so that changes
// made by path can reach the handles that write to that path.
//
//   * a rename commits every handle at or below the old path before it
//     moves anything (CommitUnder), then re-points them and their pins to
//     the new path (Repoint), so that later writes and the final commit land
//     on the new name;
//   * an explicit mtime set on a path that is open for writing (utimens
//     while open, e.g. cp -p) is noted (NoteTimesSet), so that the handle's
//     commit does not replace it with the time of its last write;
//   * removing a name that is open for writing (unlink, a rename over it)
//     detaches its handles first (Detach): they keep working on their
//     staged bytes but never commit them to a name that is gone.
//
// Handles register when they are opened and leave when they close. The
// registry holds no strong reference: a handle dropped without Close
// closes itself and leaves.
//
// "At or below `p`" means the path itself or any path under p + "/"
// (everything for "/").
//
// The registry keeps each handle's path beside it (a handle reports every
// move with SetPath), so finding the handles of a path never waits for a
// handle's lock: a long commit of one file holds up no change elsewhere.
// Two indexes kept in step with the handles find them without a scan: by
// exact path, ordered, so that the handles at or below a path are one
// range of it, and by inode number. A handle without a path is in the
// second only.
//
// Lock order: mu_ is a leaf. It is taken under a handle's lock (a handle
// moving or leaving) and never held while a handle is called. mu_ guards
// the handles and both indexes. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/mirror/path.h"

namespace quorvel::cache {

class WriteHandle;

class OpenWriters {
 public:
  OpenWriters() = default;
  OpenWriters(const OpenWriters&) = delete;
  OpenWriters& operator=(const OpenWriters&) = delete;

  // `path` is the handle's path (normalised).
  void Add(const std::shared_ptr<WriteHandle>& h, std::string path) EXCLUDES(mu_);
  // Adds `h` only when no handle writes `path` now and no handle has left
  // since Departures() returned `departures` (so the row `h` started from
  // is still the file's latest state); true when added.
  bool AddIfAlone(const std::shared_ptr<WriteHandle>& h, std::string path, uint64_t departures)
      EXCLUDES(mu_);
  void Remove(const WriteHandle* h) EXCLUDES(mu_);
  // The handle's path changed; empty when it has none any more.
  void SetPath(const WriteHandle* h, std::string path) EXCLUDES(mu_);

  // Commits every open handle at or below `path`; all are tried, the first
  // error is returned.
  base::Status CommitUnder(const base::Context& ctx, std::string_view path) EXCLUDES(mu_);
  // Commits the open handles of exactly `path` that never committed
  // (WriteHandle::CommitIfNew); all are tried, the first error is returned.
  base::Status CommitNew(const base::Context& ctx, std::string_view path) EXCLUDES(mu_);
  // Every open handle at or below `from` takes the corresponding path
  // under `to`; its pin moves with it.
  void Repoint(std::string_view from, std::string_view to) EXCLUDES(mu_);
  // An explicit mtime was set on `path` (Unix ns): the open handles of that
  // path commit it instead of the time of their last write, until they are
  // written again.
  void NoteTimesSet(std::string_view path, int64_t mtime_ns) EXCLUDES(mu_);

  // Every open handle of exactly `path` lets go of it (WriteHandle::
  // DetachIf), before the name is removed; returns them, so that a removal
  // that fails can give them their path back (WriteHandle::Reattach).
  std::vector<std::shared_ptr<WriteHandle>> Detach(std::string_view path) EXCLUDES(mu_);

  // Closes every open handle with all its opens (each commits first); all
  // are tried, the first error is returned.
  base::Status CloseAll() EXCLUDES(mu_);

  // Handles registered now.
  size_t Count() const EXCLUDES(mu_);
  // How many handles have left so far. A handle leaves after its final
  // commit, so a row read while this stayed the same is no older than the
  // final commit of any handle that had left when it was read.
  uint64_t Departures() const EXCLUDES(mu_);
  // The most recently opened handle whose path is exactly `path`
  // (normalised); none when no open handle writes it.
  std::shared_ptr<WriteHandle> Latest(std::string_view path) const EXCLUDES(mu_);
  // The most recently opened handle writing inode `ino` (the mirror's
  // number), also one whose name was removed; none for 0 or when no open
  // handle writes it.
  std::shared_ptr<WriteHandle> LatestOfInode(uint64_t ino) const EXCLUDES(mu_);
  // The paths of the open handles at or below `root` (normalised), in path
  // order, without duplicates.
  std::vector<std::string> PathsUnder(std::string_view root) const EXCLUDES(mu_);

 private:
  struct Entry {
    std::weak_ptr<WriteHandle> handle;
    std::string path;    // empty: the handle has let go of its path
    uint64_t order = 0;  // registration order, for Latest
    uint64_t ino = 0;    // the file's inode number in the mirror
  };
  // The entries of one path or one inode by registration order: the last
  // is the latest. An entry's address is stable (a node of handles_).
  using ByOrder = std::map<uint64_t, const Entry*>;
  using PathIndex = std::map<std::string, ByOrder, std::less<>>;

  // Enters `e` in the indexes, or takes it out of them; by_path_ under
  // e.path as it is now.
  void IndexLocked(const Entry& e) REQUIRES(mu_);
  void UnindexLocked(const Entry& e) REQUIRES(mu_);
  // Calls `fn` for the index entry of every path at or below `root`
  // (normalised, not empty), in path order.
  void ForEachAtOrBelowLocked(std::string_view root,
                              const std::function<void(const PathIndex::value_type&)>& fn) const
      REQUIRES(mu_);
  // The handle that entered `of` last; none when `of` is empty or it is
  // being dropped.
  static std::shared_ptr<WriteHandle> LatestIn(const ByOrder& of);

  // Which handles a Snapshot takes.
  enum class Reach {
    kEvery,      // every handle registered, also one without a path
    kAtOrBelow,  // those whose path is the root or below it
    kExactly,    // those whose path is the root
  };
  // Strong references to the handles that `reach` from `root` (normalised)
  // takes, taken under mu_ and used after it is released.
  std::vector<std::shared_ptr<WriteHandle>> Snapshot(Reach reach, std::string_view root) const
      EXCLUDES(mu_);
  // Calls `fn` for each handle of Snapshot(reach, root); all are tried, the
  // first error is returned.
  base::Status TryEach(Reach reach, std::string_view root,
                       const std::function<base::Status(WriteHandle&)>& fn) EXCLUDES(mu_);

  mutable base::Mutex mu_;  // leaf lock; guards everything below
  std::unordered_map<const WriteHandle*, Entry> handles_ GUARDED_BY(mu_);
  PathIndex by_path_ GUARDED_BY(mu_);                             // entries with a path
  std::unordered_map<uint64_t, ByOrder> by_ino_ GUARDED_BY(mu_);  // entries whose inode is not 0
  uint64_t next_order_ GUARDED_BY(mu_) = 0;
  uint64_t departures_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvel::cache
