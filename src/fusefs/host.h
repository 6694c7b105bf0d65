// Host: the layer between libfuse 3's low-level interface and the adapter
// FS. The kernel names files by node ids; the host keeps them in a
// NodeTable (node_table.h), turns each request's node into a path and calls
// the adapter's path-based operation, and answers with the attribute and
// entry timeouts of the mount options. The inode numbers applications see
// are the mirror's (FillStat), so two names of one file show one number.
// It asks the kernel for READDIRPLUS and for writes and reads of up to
// 1 MiB, runs the session with libfuse's multi-threaded loop and ends it on
// request.
//
// One Host runs at most one session. Mount runs it in the foreground of the
// calling thread (the mount command gives it a thread of its own); Unmount
// may be called from any thread at any time: before Mount (the session then
// never starts), while the session is starting, while it runs, or after it
// ended (nothing to do). The host installs no signal handlers: the mount
// command owns SIGINT and SIGTERM and answers them with Unmount.
//
// The kernel keeps directory listings (cache_readdir) and, across opens,
// the pages of a file whose content id has not changed (keep_cache). It
// learns of the changes this mount makes itself; of the service's, from
// the mirror: every answer the mirror stores is noted (Cache's mirror
// observer), and a thread of the host drops what the kernel holds of that
// path: the listing and attributes of a directory, the attributes of a
// file and its pages when its content id changed, the name when it is gone.
// Notifications never run on a request's thread, which the kernel may be
// holding a lock for that the notification needs.
//
// Thread-safety: Mount once; Unmount from any number of threads. mu_ guards
// the session state, inval_mu_ the queue of noted paths (a leaf lock); the
// node table has a lock of its own.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "fusefs/fs.h"
#include "fusefs/node_table.h"

struct fuse_session;

namespace quorvel::fusefs {

class Host {
 public:
  // The largest write and read the host asks the kernel for.
  static constexpr unsigned kMaxIo = 1u << 20;

  // `fs` must outlive the host.
  explicit Host(FS* fs);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Mounts at `mountpoint` with the option list of MountOpts and serves
  // requests until the session ends: by Unmount, or because the file system
  // was unmounted from outside. The adapter's Init runs when the kernel
  // connects and its Destroy after the unmount, before Mount returns; a
  // session ended before the kernel connected runs neither.
  // Returns true when the session ran and ended; false when it could not be
  // started (bad options, mount refused) or Unmount came first.
  bool Mount(const std::string& mountpoint, const std::vector<std::string>& options);

  // Ends the session and detaches the mount; returns without waiting for
  // Mount to return. Idempotent.
  void Unmount();

  // For a process about to exit at once: detaches the mount and closes the
  // kernel channel, so every request still waiting on this file system fails
  // instead of being waited for (one this process sent itself included,
  // which would otherwise keep the exit from completing). The session is
  // unusable afterwards.
  void Abort();

  FS* fs() const { return fs_; }

  // Called by the first requests: the kernel has taken the connection's
  // settings, and the host widens its readahead once.
  void Started() EXCLUDES(mu_);
  NodeTable& nodes() { return nodes_; }

  // Timeouts of the kernel's caches, in seconds, from the mount options
  // (attr_timeout, entry_timeout, negative_timeout).
  double attr_ttl() const { return attr_ttl_; }
  double entry_ttl() const { return entry_ttl_; }
  double negative_ttl() const { return negative_ttl_; }

 private:
  enum class State { kIdle, kRunning, kStopping, kEnded };

  // Notes that the mirror stored an answer for `path`.
  void Notice(std::string_view path, bool listing) EXCLUDES(inval_mu_);
  // The notification thread: drops what the kernel holds of each noted
  // path until told to stop.
  void RunInvalidator(struct fuse_session* se) EXCLUDES(inval_mu_);
  void Invalidate(struct fuse_session* se, const std::string& path, bool listing);
  // `id`, the node of `name` under `parent` at `path`: its name when gone,
  // else its attributes and, when its content changed, its pages.
  void Recheck(struct fuse_session* se, uint64_t id, const std::string& path, uint64_t parent,
               std::string_view name);

  FS* const fs_;
  NodeTable nodes_;
  // Set by Mount before the session starts, read-only afterwards.
  double attr_ttl_ = 30;
  double entry_ttl_ = 30;
  double negative_ttl_ = 5;

  base::Mutex mu_;  // guards the fields below; held across mounting only
  State state_ GUARDED_BY(mu_) = State::kIdle;
  struct fuse_session* se_ GUARDED_BY(mu_) = nullptr;  // set while kRunning/kStopping
  std::string mountpoint_ GUARDED_BY(mu_);

  std::once_flag started_;

  base::Mutex inval_mu_;
  base::CondVar inval_cv_;
  std::deque<std::pair<std::string, bool>> inval_queue_ GUARDED_BY(inval_mu_);
  std::set<std::pair<std::string, bool>> inval_queued_ GUARDED_BY(inval_mu_);
  bool inval_stop_ GUARDED_BY(inval_mu_) = false;
};

// The same as `Host(fs)`.
inline std::unique_ptr<Host> NewHost(FS* fs) { return std::make_unique<Host>(fs); }

}  // namespace quorvel::fusefs
