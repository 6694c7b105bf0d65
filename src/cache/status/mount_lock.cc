#include "cache/status/mount_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>

namespace quorvel::cache {

namespace {

// How often Acquire retries while only readers hold the lock, one
// millisecond apart: a reader holds it for an instant.
constexpr int kReaderRetries = 1000;

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "pid <n>\nmountpoint <path>\n": the path last, so that it may hold any
// byte but the final newline.
std::string HolderText(const MountHolder& h) {
  return fmt::format("pid {}\nmountpoint {}\n", h.pid, h.mountpoint);
}

MountHolder ParseHolder(std::string_view text) {
  MountHolder h;
  constexpr std::string_view kPid = "pid ", kMount = "mountpoint ";
  if (!text.starts_with(kPid)) return h;
  text.remove_prefix(kPid.size());
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return h;
  std::string_view pid = text.substr(0, nl);
  std::from_chars(pid.data(), pid.data() + pid.size(), h.pid);
  text.remove_prefix(nl + 1);
  if (!text.starts_with(kMount) || !text.ends_with('\n')) return h;
  text.remove_prefix(kMount.size());
  text.remove_suffix(1);
  h.mountpoint = std::string(text);
  return h;
}

// What the lock file open as `fd` says now (an empty holder when it says
// nothing readable).
MountHolder ReadHolder(int fd) {
  std::string text;
  char buf[4096];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return ParseHolder(text);
}

base::Error InUse(const std::string& db_path, MountHolder h) {
  std::string text =
      fmt::format("cache: mirror {} is in use by pid {} at {}", db_path, h.pid, h.mountpoint);
  return base::Error(std::move(text), std::make_shared<MirrorInUseDetail>(std::move(h)));
}

}  // namespace

std::string MountLockPath(std::string_view db_path) { return std::string(db_path) + ".lock"; }

base::Result<MountLock> MountLock::Acquire(const std::string& db_path,
                                           const std::string& mountpoint) {
  QV_TRY(base::MakeDirs(DirOf(db_path), 0700));
  const std::string path = MountLockPath(db_path);
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  for (int retries = 0;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("lock", path, errno));
    // Held: by a mount when not even a shared lock is to be had, else only
    // by readers, which are waited out.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("lock", path, errno));
      return base::Fail(InUse(db_path, ReadHolder(fd.get())));
    }
    (void)::flock(fd.get(), LOCK_UN);
    if (++retries > kReaderRetries) {
      return base::Fail(base::Errorf("cache: mirror {} stays locked by readers", db_path));
    }
    struct timespec pause = {0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  MountHolder me{static_cast<int64_t>(::getpid()), mountpoint};
  std::string text = HolderText(me);
  if (::ftruncate(fd.get(), 0) != 0) return base::Fail(base::ErrnoError("truncate", path, errno));
  // One write at offset 0, so a reader sees all of it or nothing.
  ssize_t n = ::pwrite(fd.get(), text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) {
    return base::Fail(base::ErrnoError("write", path, n < 0 ? errno : EIO));
  }
  return MountLock(std::move(fd));
}

MountLock& MountLock::operator=(MountLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void MountLock::Release() {
  if (!fd_.valid()) return;
  (void)::ftruncate(fd_.get(), 0);  // what it said is no longer true
  fd_.Reset();                      // the close gives the lock back
}

base::Result<MountProbe> ProbeMountLockHolding(const std::string& db_path) {
  const std::string path = MountLockPath(db_path);
  MountProbe probe;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return probe;
    return base::Fail(base::ErrnoError("open", path, errno));
  }
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("lock", path, errno));
    probe.holder = ReadHolder(fd.get());
    return probe;
  }
  probe.shared = std::move(fd);
  return probe;
}

base::Result<std::optional<MountHolder>> ProbeMountLock(const std::string& db_path) {
  QV_ASSIGN_OR_RETURN(MountProbe probe, ProbeMountLockHolding(db_path));
  return probe.holder;  // the shared hold, if any, ends here
}

}  // namespace quorvel::cache
