// Host: the layer between libfuse 3's low-level interface and the adapter
// FS. The kernel names files by node ids; the host keeps them in a
// NodeTable (node_table.h), and its callbacks (lowlevel_ops.h) turn each
// request's node into a path, call the adapter's path-based operation and
// answer with the attribute and entry timeouts of the mount options
// (ParseHostOptions, mount_opts.h). The inode numbers applications see
// are the mirror's (FillStat), so two names of one file show one number.
// It asks the kernel for READDIRPLUS and for writes and reads of up to
// 1 MiB, widens the mount's readahead to match (sysfs_readahead.h), runs
// the session with libfuse's multi-threaded loop and ends it on request.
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
// the mirror: while the session runs, every answer the mirror stores is
// passed to the host's Invalidator (invalidator.h), whose thread drops what
// the kernel holds of that path.
//
// Thread-safety: Mount once; Unmount from any number of threads. mu_ guards
// the session state and is held across mounting only; the node table and
// the invalidator have locks of their own, never taken with mu_ held.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "fusefs/fs.h"
#include "fusefs/invalidator.h"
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
  // Drops the attributes the kernel keeps of node `id` (not its pages).
  // Safe on a request's own path: attributes alone take no lock the
  // request holds.
  void DropAttrs(uint64_t id) EXCLUDES(mu_);

  // Timeouts of the kernel's caches, in seconds, from the mount options
  // (attr_timeout, entry_timeout, negative_timeout).
  double attr_ttl() const { return attr_ttl_; }
  double entry_ttl() const { return entry_ttl_; }
  double negative_ttl() const { return negative_ttl_; }

 private:
  enum class State { kIdle, kRunning, kStopping, kEnded };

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

  // Runs while the session does (Mount starts and stops it).
  Invalidator invalidator_;
};

// The same as `Host(fs)`.
inline std::unique_ptr<Host> NewHost(FS* fs) { return std::make_unique<Host>(fs); }

}  // namespace quorvel::fusefs
