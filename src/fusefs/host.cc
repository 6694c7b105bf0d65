#define FUSE_USE_VERSION 35

#include "fusefs/host.h"

#include <fuse_log.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/cleanup.h"
#include "base/log.h"
#include "fusefs/lowlevel_ops.h"
#include "fusefs/mount_opts.h"
#include "fusefs/sysfs_readahead.h"

namespace quorvel::fusefs {

namespace {

// libfuse's own messages ("fuse: bad mount point ...") become ordinary log
// lines with the date and the adapter's prefix.
void LibLog(enum fuse_log_level, const char* fmt, va_list ap) {
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  if (n < 0) return;
  std::string_view msg(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  if (!msg.empty()) base::Logger("quorvel-fs: ").Print(msg);
}

// The kernel notifications of a session.
class SessionNotifier : public KernelNotifier {
 public:
  explicit SessionNotifier(struct fuse_session* se) : se_(se) {}
  void InvalEntry(uint64_t parent, const std::string& name) override {
    (void)fuse_lowlevel_notify_inval_entry(se_, parent, name.c_str(), name.size());
  }
  void InvalInode(uint64_t id, int64_t off) override {
    (void)fuse_lowlevel_notify_inval_inode(se_, id, off, 0);
  }

 private:
  struct fuse_session* const se_;
};

}  // namespace

void Host::DropAttrs(uint64_t id) {
  struct fuse_session* se;
  {
    base::MutexLock l(&mu_);
    if (state_ != State::kRunning) return;
    se = se_;
  }
  (void)fuse_lowlevel_notify_inval_inode(se, id, -1, 0);
}

Host::Host(FS* fs)
    : fs_(fs), invalidator_(&nodes_, [fs](std::string_view path, std::string* id) {
        return fs->ContentId(path, id);
      }) {
  static std::once_flag once;
  std::call_once(once, [] { fuse_set_log_func(LibLog); });
}

bool Host::Mount(const std::string& mountpoint, const std::vector<std::string>& options) {
  HostOptions parsed = ParseHostOptions(options);
  attr_ttl_ = parsed.attr_ttl;
  entry_ttl_ = parsed.entry_ttl;
  negative_ttl_ = parsed.negative_ttl;
  std::vector<std::string> argv_text = {"quorvel"};
  for (std::string& arg : parsed.session_args) argv_text.push_back(std::move(arg));
  std::vector<char*> argv;
  for (std::string& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv_text.size()), argv.data());
  base::Cleanup free_args([&args] { fuse_opt_free_args(&args); });

  char resolved[PATH_MAX];
  if (realpath(mountpoint.c_str(), resolved) == nullptr) {
    base::Logger("quorvel-fs: ")
        .Print(fmt::format("bad mount point {}: {}", mountpoint, std::strerror(errno)));
    return false;
  }

  const struct fuse_lowlevel_ops& ops = LowlevelOps();
  struct fuse_session* se = nullptr;
  {
    // Held across mounting so that an Unmount in between waits for the
    // mount to exist and then ends it, rather than missing it.
    base::MutexLock l(&mu_);
    if (state_ != State::kIdle) return false;  // Unmount came first
    se = fuse_session_new(&args, &ops, sizeof(ops), this);
    if (se == nullptr) {
      state_ = State::kEnded;
      return false;
    }
    if (fuse_session_mount(se, resolved) != 0) {
      fuse_session_destroy(se);
      state_ = State::kEnded;
      return false;
    }
    se_ = se;
    mountpoint_ = resolved;
    state_ = State::kRunning;
  }

  SessionNotifier kernel(se);
  invalidator_.Start(&kernel);
  fs_->SetMirrorObserver(
      [this](std::string_view path, bool listing) { invalidator_.Notice(path, listing); });

  struct fuse_loop_config cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.clone_fd = 0;
  cfg.max_idle_threads = 10;
  (void)fuse_session_loop_mt(se, &cfg);

  fs_->SetMirrorObserver(nullptr);
  invalidator_.Stop();

  {
    base::MutexLock l(&mu_);
    state_ = State::kEnded;
    se_ = nullptr;
    // Detaches the mount (already gone when it was unmounted from outside).
    // Under the lock, so that an Abort racing with the end of the session
    // finds either the mount still there to detach or already gone.
    fuse_session_unmount(se);
  }
  // Runs the adapter's Destroy, then closes the device.
  fuse_session_destroy(se);
  return true;
}

void Host::Started() {
  std::call_once(started_, [this] {
    std::string mp;
    {
      base::MutexLock l(&mu_);
      mp = mountpoint_;
    }
    WidenReadahead(mp, kMaxIo / 1024);
  });
}

void Host::Abort() {
  base::MutexLock l(&mu_);
  if (se_ != nullptr && state_ != State::kEnded) fuse_session_unmount(se_);
}

void Host::Unmount() {
  std::string mp;
  {
    base::MutexLock l(&mu_);
    switch (state_) {
      case State::kIdle:
        state_ = State::kEnded;  // the session will never start
        return;
      case State::kStopping:
      case State::kEnded:
        return;
      case State::kRunning:
        break;
    }
    fuse_session_exit(se_);
    state_ = State::kStopping;
    mp = mountpoint_;
  }
  // Requests waiting on the service end now instead of at their time limit;
  // the loop can only end once every worker is back.
  fs_->CancelOperations();
  // The loop notices the exit flag only when a request arrives, so send it
  // one that always reaches the file system. The worker that answers it
  // ends the loop; Mount then detaches the mount. Should the loop already
  // be past reading, the request ends when Mount closes the device.
  //
  // While this thread waits on its own mount it cannot run a signal handler,
  // so the interrupt signals are blocked here and reach another thread: a
  // second Ctrl-C must still force the exit while the unmount is stuck.
  sigset_t stop_signals, old;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
  (void)lgetxattr(mp.c_str(), "user.quorvel.wake", nullptr, 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace quorvel::fusefs
