// Namespace and attribute changes of the adapter: making directories,
// special files and links, removing and renaming, and changing mode, owner,
// times and extended attributes. Each refuses on a read-only mount before
// anything else, then makes one change in the cache, which applies it to
// the mirror at once and queues it for the service.
#include <fcntl.h>
#include <stdio.h>  // RENAME_NOREPLACE
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "api/api_error.h"
#include "base/cleanup.h"
#include "base/time.h"
#include "fusefs/errno_map.h"
#include "fusefs/fs.h"

namespace quorvel::fusefs {

namespace {

constexpr uint32_t kPermBits = 07777;
constexpr uint32_t kNoId = ~uint32_t{0};

// The cache's kind of a special file's type bits; "" for a regular file or
// no type at all.
std::string_view SpecialKind(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "fifo";
    case S_IFCHR:
      return "char";
    case S_IFBLK:
      return "block";
    case S_IFSOCK:
      return "socket";
    default:
      return "";
  }
}

// One time of a utimensat call as the text the service takes; "" leaves
// the time as it is.
std::string TimeText(const struct timespec& t, int64_t now_ns) {
  if (t.tv_nsec == UTIME_OMIT) return "";
  if (t.tv_nsec == UTIME_NOW) return base::FormatRFC3339Nano(now_ns);
  // Nanoseconds out of range carry into the seconds.
  int64_t ns = static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
  return base::FormatRFC3339Nano(ns);
}

}  // namespace

int FS::Mkdir(std::string_view path, uint32_t mode) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->Mkdir(ctx, path, mode & kPermBits));
}

int FS::Mknod(std::string_view path, uint32_t mode, uint64_t dev) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  std::string_view kind = SpecialKind(mode);
  if (!kind.empty()) {
    uint32_t major = static_cast<uint32_t>(((dev >> 8) & 0xfff) | ((dev >> 32) & ~uint64_t{0xfff}));
    uint32_t minor = static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & ~uint64_t{0xff}));
    return ErrnoOf(c_->Mknod(ctx, path, kind, major, minor, mode & kPermBits));
  }
  // A regular file: made as by an open that creates it and closes at once.
  auto made = c_->Create(ctx, path, mode & kPermBits);
  if (!made) return Errno(made.error());
  base::Status st = made->handle->Commit(ctx);
  (void)made->handle->Close();
  return ErrnoOf(st);
}

int FS::Unlink(std::string_view path) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  base::Status st = c_->Unlink(ctx, path);
  if (!st) return Errno(st.error());
  // An open file keeps being written without a name; a new file of the
  // same name is not its content.
  DropWriters(path);
  return 0;
}

int FS::Rmdir(std::string_view path) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->Rmdir(ctx, path));
}

int FS::Link(std::string_view old_path, std::string_view new_path) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(old_path)) return err;
  if (int err = CheckPath(new_path)) return err;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->Link(ctx, old_path, new_path));
}

int FS::Symlink(std::string_view target, std::string_view path) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  if (target.size() > kTargetMax) return -ENAMETOOLONG;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->Symlink(ctx, path, target));
}

int FS::Rename(std::string_view old_path, std::string_view new_path, unsigned flags) {
  if (Rofs()) return -EROFS;
  // Swapping two names has no counterpart on the service.
  if ((flags & ~unsigned{RENAME_NOREPLACE}) != 0) return -EINVAL;
  if (int err = CheckPath(old_path)) return err;
  if (int err = CheckPath(new_path)) return err;
  const bool overwrite = (flags & RENAME_NOREPLACE) == 0;
  base::Context ctx = Ctx();
  auto moved = c_->Rename(ctx, old_path, new_path, overwrite);
  if (!moved) {
    // Asked not to replace, the service's conflict is the existing target,
    // whatever code it gives it.
    const api::APIError* api = moved.error().As<api::APIError>();
    if (!overwrite && api != nullptr && api->status == 409) return -EEXIST;
    return Errno(moved.error());
  }
  MoveWriters(old_path, new_path);
  return 0;
}

int FS::Chmod(std::string_view path, uint32_t mode) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  api::MetaPatch patch;
  patch.mode = mode & kPermBits;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->SetMeta(ctx, path, patch));
}

int FS::Chown(std::string_view path, uint32_t uid, uint32_t gid) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  api::MetaPatch patch;
  if (uid != kNoId) patch.uid = uid;
  if (gid != kNoId) patch.gid = gid;
  if (!patch.uid && !patch.gid) return 0;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->SetMeta(ctx, path, patch));
}

int FS::Utimens(std::string_view path, std::span<const struct timespec> times) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  const int64_t now = base::NowNs();
  api::MetaPatch patch;
  if (times.size() > 0) patch.atime = TimeText(times[0], now);
  if (times.size() > 1) patch.mtime = TimeText(times[1], now);
  if (patch.atime.empty() && patch.mtime.empty()) return 0;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->SetMeta(ctx, path, patch));
}

void FS::LockXattrs(const std::string& path) {
  base::MutexLock l(&xattr_mu_);
  while (xattr_busy_.contains(path)) {
    Hook("xattr-wait");
    xattr_cv_.Wait(&xattr_mu_);
  }
  xattr_busy_.insert(path);
}

void FS::UnlockXattrs(const std::string& path) {
  base::MutexLock l(&xattr_mu_);
  xattr_busy_.erase(path);
  xattr_cv_.SignalAll();
}

int FS::EditXattrs(std::string_view path, const std::function<int(api::Xattrs*)>& edit) {
  // Each change sends the complete new set, built from the set it looked
  // up; held from lookup to SetMeta, a change of the same path cannot slip
  // in between and be undone.
  const std::string key(path);
  LockXattrs(key);
  base::Cleanup unlock([&] { UnlockXattrs(key); });
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  Hook("xattr-looked-up");
  api::Xattrs set = n->xattrs ? *n->xattrs : api::Xattrs{};
  if (int err = edit(&set)) return err;
  api::MetaPatch patch;
  // An empty set is sent as such: it removes every attribute.
  patch.xattrs = std::move(set);
  return ErrnoOf(c_->SetMeta(ctx, path, patch));
}

int FS::Setxattr(std::string_view path, std::string_view name, std::string_view value, int flags) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  return EditXattrs(path, [&](api::Xattrs* set) {
    auto it = set->find(std::string(name));
    const bool exists = it != set->end();
    if ((flags & XATTR_CREATE) != 0 && exists) return -EEXIST;
    if ((flags & XATTR_REPLACE) != 0 && !exists) return -ENODATA;
    (*set)[std::string(name)] = api::NewXattrValue(value);
    return 0;
  });
}

int FS::Removexattr(std::string_view path, std::string_view name) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  return EditXattrs(path, [&](api::Xattrs* set) {
    auto it = set->find(std::string(name));
    if (it == set->end()) return -ENODATA;
    set->erase(it);
    return 0;
  });
}

}  // namespace quorvel::fusefs
