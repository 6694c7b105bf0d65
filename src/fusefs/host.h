// Host: the thin layer between libfuse 3's high-level, path-based interface
// and the adapter FS. It registers the adapter's operations (reading,
// namespace and attribute changes, writing files; renameat2 flags reach the
// adapter's Rename), asks the kernel for READDIRPLUS, runs the session with
// libfuse's multi-threaded loop and ends it on request.
//
// One Host runs at most one session. Mount runs it in the foreground of the
// calling thread (the mount command gives it a thread of its own); Unmount
// may be called from any thread at any time: before Mount (the session then
// never starts), while the session is starting, while it runs, or after it
// ended (nothing to do). The host installs no signal handlers: the mount
// command owns SIGINT and SIGTERM and answers them with Unmount.
//
// Thread-safety: Mount once; Unmount from any number of threads.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "fusefs/fs.h"

struct fuse;

namespace quorvel::fusefs {

class Host {
 public:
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

 private:
  enum class State { kIdle, kRunning, kStopping, kEnded };

  FS* const fs_;

  base::Mutex mu_;  // guards the fields below; held across mounting only
  State state_ GUARDED_BY(mu_) = State::kIdle;
  struct fuse* f_ GUARDED_BY(mu_) = nullptr;  // set while kRunning/kStopping
  std::string mountpoint_ GUARDED_BY(mu_);
};

// The same as `Host(fs)`.
inline std::unique_ptr<Host> NewHost(FS* fs) { return std::make_unique<Host>(fs); }

}  // namespace quorvel::fusefs
