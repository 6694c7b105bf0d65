#define FUSE_USE_VERSION 35

#include "fusefs/host.h"

#include <fuse.h>
#include <fuse_log.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/cleanup.h"
#include "base/log.h"

namespace quorvel::fusefs {

namespace {

FS* Fs() { return static_cast<Host*>(fuse_get_context()->private_data)->fs(); }

uint64_t FhOf(const struct fuse_file_info* fi) { return fi ? fi->fh : FS::kNoHandle; }

// The library passes no path for a node whose name is gone (a directory
// still open after its removal); the adapter gets an empty one, which names
// nothing, so only the handle can answer.
std::string_view P(const char* path) { return path != nullptr ? path : ""; }

void* OpInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // The inode numbers applications see are the library's node numbers; the
  // kernel page cache is used unless an open asks for direct I/O.
  cfg->use_ino = 0;
  cfg->direct_io = 0;
  cfg->kernel_cache = 0;
  void* host = fuse_get_context()->private_data;
  static_cast<Host*>(host)->fs()->Init();
  return host;
}

void OpDestroy(void* host) { static_cast<Host*>(host)->fs()->Destroy(); }

int OpGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return Fs()->Getattr(P(path), st, FhOf(fi));
}

int OpAccess(const char* path, int mask) { return Fs()->Access(P(path), mask); }

int OpOpendir(const char* path, struct fuse_file_info* fi) {
  FS::OpenResult r = Fs()->Opendir(P(path));
  fi->fh = r.fh;
  return r.err;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off,
              struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  auto fill = [&](std::string_view name, const struct stat* st, int64_t next) {
    std::string n(name);
    auto fl = plus && st != nullptr ? FUSE_FILL_DIR_PLUS : static_cast<enum fuse_fill_dir_flags>(0);
    return filler(buf, n.c_str(), st, static_cast<off_t>(next), fl) == 0;
  };
  return Fs()->Readdir(P(path), fill, off, FhOf(fi));
}

int OpReleasedir(const char* path, struct fuse_file_info* fi) {
  return Fs()->Releasedir(P(path), FhOf(fi));
}

int OpOpen(const char* path, struct fuse_file_info* fi) {
  FS::OpenResult r = Fs()->Open(P(path), fi->flags);
  fi->fh = r.fh;
  fi->direct_io = r.direct_io ? 1 : 0;
  fi->keep_cache = 0;
  return r.err;
}

int OpRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  return Fs()->Read(P(path), std::span<char>(buf, size), off, FhOf(fi));
}

int OpRelease(const char* path, struct fuse_file_info* fi) {
  return Fs()->Release(P(path), FhOf(fi));
}

int OpReadlink(const char* path, char* buf, size_t size) {
  std::string target;
  int r = Fs()->Readlink(P(path), &target);
  if (r != 0) return r;
  if (size == 0) return -ERANGE;
  // The library wants a NUL-terminated text; a longer target is cut.
  size_t n = std::min(target.size(), size - 1);
  std::memcpy(buf, target.data(), n);
  buf[n] = '\0';
  return 0;
}

int OpStatfs(const char* path, struct statvfs* st) { return Fs()->Statfs(P(path), st); }

int OpGetxattr(const char* path, const char* name, char* value, size_t size) {
  std::string v;
  int r = Fs()->Getxattr(P(path), name, &v);
  if (r != 0) return r;
  if (size == 0) return static_cast<int>(v.size());  // a size probe
  if (v.size() > size) return -ERANGE;
  std::memcpy(value, v.data(), v.size());
  return static_cast<int>(v.size());
}

int OpListxattr(const char* path, char* list, size_t size) {
  size_t used = 0;
  auto fill = [&](std::string_view name) {
    size_t need = name.size() + 1;
    if (size != 0) {
      if (used + need > size) return false;
      std::memcpy(list + used, name.data(), name.size());
      list[used + name.size()] = '\0';
    }
    used += need;
    return true;
  };
  int r = Fs()->Listxattr(P(path), fill);
  if (r != 0) return r;
  return static_cast<int>(used);
}

int OpMkdir(const char* path, mode_t mode) { return Fs()->Mkdir(P(path), mode); }

int OpMknod(const char* path, mode_t mode, dev_t dev) { return Fs()->Mknod(P(path), mode, dev); }

int OpUnlink(const char* path) { return Fs()->Unlink(P(path)); }

int OpRmdir(const char* path) { return Fs()->Rmdir(P(path)); }

int OpLink(const char* from, const char* to) { return Fs()->Link(P(from), P(to)); }

int OpSymlink(const char* target, const char* path) { return Fs()->Symlink(target, path); }

int OpRename(const char* from, const char* to, unsigned int flags) {
  return Fs()->Rename(P(from), P(to), flags);
}

int OpChmod(const char* path, mode_t mode, struct fuse_file_info*) {
  return Fs()->Chmod(P(path), mode);
}

int OpChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
  return Fs()->Chown(P(path), uid, gid);
}

int OpUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  // The library sends UTIME_NOW and UTIME_OMIT through as they came.
  struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  return Fs()->Utimens(P(path), std::span<const struct timespec>(tv != nullptr ? tv : now, 2));
}

int OpSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return Fs()->Setxattr(P(path), name, std::string_view(value, size), flags);
}

int OpRemovexattr(const char* path, const char* name) { return Fs()->Removexattr(P(path), name); }

int OpCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  FS::OpenResult r = Fs()->Create(P(path), fi->flags, mode);
  fi->fh = r.fh;
  fi->direct_io = r.direct_io ? 1 : 0;
  fi->keep_cache = 0;
  return r.err;
}

int OpWrite(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  return Fs()->Write(P(path), std::string_view(buf, size), off, FhOf(fi));
}

int OpTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return Fs()->Truncate(P(path), size, FhOf(fi));
}

int OpFlush(const char* path, struct fuse_file_info* fi) { return Fs()->Flush(P(path), FhOf(fi)); }

int OpFsync(const char* path, int, struct fuse_file_info* fi) {
  return Fs()->Fsync(P(path), FhOf(fi));
}

int OpFsyncdir(const char* path, int, struct fuse_file_info*) { return Fs()->Fsyncdir(P(path)); }

struct fuse_operations MakeOps() {
  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof(ops));
  ops.init = OpInit;
  ops.destroy = OpDestroy;
  ops.getattr = OpGetattr;
  ops.access = OpAccess;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.release = OpRelease;
  ops.readlink = OpReadlink;
  ops.statfs = OpStatfs;
  ops.getxattr = OpGetxattr;
  ops.listxattr = OpListxattr;
  ops.mkdir = OpMkdir;
  ops.mknod = OpMknod;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.link = OpLink;
  ops.symlink = OpSymlink;
  ops.rename = OpRename;
  ops.chmod = OpChmod;
  ops.chown = OpChown;
  ops.utimens = OpUtimens;
  ops.setxattr = OpSetxattr;
  ops.removexattr = OpRemovexattr;
  ops.create = OpCreate;
  ops.write = OpWrite;
  ops.truncate = OpTruncate;
  ops.flush = OpFlush;
  ops.fsync = OpFsync;
  ops.fsyncdir = OpFsyncdir;
  return ops;
}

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

}  // namespace

Host::Host(FS* fs) : fs_(fs) {
  static std::once_flag once;
  std::call_once(once, [] { fuse_set_log_func(LibLog); });
}

bool Host::Mount(const std::string& mountpoint, const std::vector<std::string>& options) {
  std::vector<std::string> argv_text = {"quorvel", mountpoint, "-f"};
  argv_text.insert(argv_text.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv_text.size()), argv.data());
  base::Cleanup free_args([&args] { fuse_opt_free_args(&args); });

  struct fuse_cmdline_opts co;
  std::memset(&co, 0, sizeof(co));
  if (fuse_parse_cmdline(&args, &co) != 0) return false;
  base::Cleanup free_mp([&co] { std::free(co.mountpoint); });
  if (co.mountpoint == nullptr) return false;

  static const struct fuse_operations kOps = MakeOps();
  struct fuse* f = nullptr;
  {
    // Held across mounting so that an Unmount in between waits for the
    // mount to exist and then ends it, rather than missing it.
    base::MutexLock l(&mu_);
    if (state_ != State::kIdle) return false;  // Unmount came first
    f = fuse_new(&args, &kOps, sizeof(kOps), this);
    if (f == nullptr) {
      state_ = State::kEnded;
      return false;
    }
    if (fuse_mount(f, co.mountpoint) != 0) {
      fuse_destroy(f);
      state_ = State::kEnded;
      return false;
    }
    f_ = f;
    mountpoint_ = co.mountpoint;
    state_ = State::kRunning;
  }

  struct fuse_loop_config cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.clone_fd = 0;
  cfg.max_idle_threads = 10;
  (void)fuse_loop_mt(f, &cfg);

  {
    base::MutexLock l(&mu_);
    state_ = State::kEnded;
    f_ = nullptr;
    // Detaches the mount (already gone when it was unmounted from outside).
    // Under the lock, so that an Abort racing with the end of the session
    // finds either the mount still there to detach or already gone.
    fuse_unmount(f);
  }
  // Closes the device, then runs the adapter's Destroy.
  fuse_destroy(f);
  return true;
}

void Host::Abort() {
  base::MutexLock l(&mu_);
  if (f_ != nullptr && state_ != State::kEnded) fuse_unmount(f_);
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
    fuse_exit(f_);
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
