// Invalidator: drops what the kernel holds of the paths the mirror stored
// new answers for, on a thread of its own.
//
// The kernel keeps directory listings, attributes, names (and absences) and
// the pages of files. Of the changes this mount makes it learns itself; of
// the service's, through the mirror's observer (Cache::SetMirrorObserver),
// which calls Notice with each path it stored an answer for. The thread then
// tells the kernel, for that path: a directory's listing and attributes
// (with `listing`, also those of each child the kernel holds), a file's
// attributes and its pages when its content id changed, the name when it is
// gone. Notifications never run on a request's thread, which the kernel may
// be holding a lock for that the notification needs.
//
// The queue is bounded: it holds at most `capacity` distinct (path,
// listing) notices; a notice already waiting is not queued again. A notice
// that finds the queue full is not waited for room: Notice runs under a
// lock of the mirror, often on a FUSE request's thread, while the thread
// here may itself be blocked in a notification the kernel answers only
// once some request ends, so back-pressure could deadlock the mount.
// Instead the queue collapses into one sweep, which is coarser but still
// correct: every notice waiting and every one arriving until the sweep
// begins is dropped, and the sweep then goes over every node the kernel
// holds, as a notice with `listing` of every directory would (attributes,
// pages whose content changed, listings, names gone). The one thing it
// cannot name is an absence the kernel keeps of a name that has no node;
// that lapses at the mount's negative_timeout. Notices arriving once the
// sweep has begun are queued again as usual.
//
// Thread-safety: Notice from any thread, at any time (it never waits);
// Start and Stop from the owner only. mu_ guards the queue; it is a leaf
// lock, taken under the mirror's observer lock, and never held while
// calling the kernel, the node table or the adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "fusefs/node_table.h"

namespace quorvel::fusefs {

// What the invalidator tells the kernel (a session's notify calls). Each
// call may block until the kernel takes it.
class KernelNotifier {
 public:
  virtual ~KernelNotifier() = default;
  // Drops the name `name` under node `parent`.
  virtual void InvalEntry(uint64_t parent, const std::string& name) = 0;
  // Drops the attributes of node `id` and, when `off` >= 0, its pages (of a
  // directory, its listing) from `off` on.
  virtual void InvalInode(uint64_t id, int64_t off) = 0;
};

class Invalidator {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  // The content id of a path now ("" for none): 0 or a negated errno
  // (-ENOENT when the path is gone); FS::ContentId.
  using ContentIdFn = std::function<int(std::string_view path, std::string* id)>;

  // `nodes` must outlive the invalidator; `capacity` >= 1.
  Invalidator(NodeTable* nodes, ContentIdFn content_id, size_t capacity = kDefaultCapacity);
  ~Invalidator();  // Stop
  Invalidator(const Invalidator&) = delete;
  Invalidator& operator=(const Invalidator&) = delete;

  // Starts the thread, which notifies `kernel` (it must outlive Stop).
  // Notices are taken from now on.
  void Start(KernelNotifier* kernel) EXCLUDES(mu_);
  // Stops and joins the thread; what is still queued is dropped, and so is
  // every notice until the next Start. Harmless when not started.
  void Stop() EXCLUDES(mu_);

  // Notes that the mirror stored an answer for `path` (with `listing`, a
  // directory's listing). Never waits.
  void Notice(std::string_view path, bool listing) EXCLUDES(mu_);

 private:
  void Run(KernelNotifier* kernel) EXCLUDES(mu_);
  void Invalidate(KernelNotifier* kernel, const std::string& path, bool listing);
  // `id`, the node of `name` under `parent` at `path`: its name when gone,
  // else its attributes and, when its content changed, its pages.
  void Recheck(KernelNotifier* kernel, uint64_t id, const std::string& path, uint64_t parent,
               const std::string& name);
  // Every node reachable from the root, and the listing of each directory.
  void Sweep(KernelNotifier* kernel);

  NodeTable* const nodes_;
  const ContentIdFn content_id_;
  const size_t capacity_;

  std::thread thread_;  // owner's only: Start and Stop

  base::Mutex mu_;  // leaf lock; guards the fields below
  base::CondVar cv_;
  bool running_ GUARDED_BY(mu_) = false;  // between Start and Stop
  std::deque<std::pair<std::string, bool>> queue_ GUARDED_BY(mu_);
  std::set<std::pair<std::string, bool>> queued_ GUARDED_BY(mu_);  // what queue_ holds
  bool sweep_ GUARDED_BY(mu_) = false;  // the queue overflowed: sweep next
};

}  // namespace quorvel::fusefs
