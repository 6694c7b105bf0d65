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
#include "fusefs/set_id.h"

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

constexpr std::string_view kAccessAclName = "system.posix_acl_access";

// The permission bits a POSIX access list sets (its attribute form: a
// version word, then entries of tag, permissions and id, little-endian):
// the owner's entry, the mask or else the owning group's entry, and the
// others' entry. `extended`: it holds more than the bits can say.
struct AclMode {
  uint32_t perms = 0;
  bool extended = false;
};

std::optional<AclMode> ParseAccessAcl(std::string_view v) {
  constexpr uint32_t kVersion = 2;
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                     kOther = 0x20;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(v[i])); };
  auto u16 = [&](size_t i) { return static_cast<uint16_t>(byte(i) | byte(i + 1) << 8); };
  if (v.size() < 4 || (v.size() - 4) % 8 != 0) return std::nullopt;
  if ((byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) != kVersion) return std::nullopt;
  std::optional<uint32_t> user, group, mask, other;
  bool named = false;
  for (size_t i = 4; i < v.size(); i += 8) {
    const uint32_t perm = u16(i + 2) & 07;
    switch (u16(i)) {
      case kUserObj:
        user = perm;
        break;
      case kGroupObj:
        group = perm;
        break;
      case kMask:
        mask = perm;
        break;
      case kOther:
        other = perm;
        break;
      case kUser:
      case kGroup:
        named = true;
        break;
      default:
        return std::nullopt;
    }
  }
  if (!user || !group || !other) return std::nullopt;
  return AclMode{*user << 6 | (mask ? *mask : *group) << 3 | *other, named || mask.has_value()};
}

// The bits `change` by `caller` clears from `n`; the caller's rights are
// read only for a regular file with a set-id bit.
uint32_t SetIdBitsOf(SetIdChange change, const cache::Node& n, const Caller& caller) {
  if ((n.mode & (S_ISUID | S_ISGID)) == 0 || n.kind != "file") return 0;
  return SetIdBitsCleared(change, n.mode, n.gid, caller, RightsOf(caller));
}

}  // namespace

int FS::OwnerOfNew(std::string_view path, const Caller& caller, bool dir, cache::Owner* owner,
                   uint32_t* mode) {
  *owner = {caller.uid, caller.gid};
  const std::string parent = cache::SplitPath(cache::NormalizePath(path)).first;
  base::Context ctx = Ctx();
  auto folder = c_->Lookup(ctx, parent);
  if (!folder) return Errno(folder.error());
  if ((folder->mode & S_ISGID) != 0) {
    owner->gid = folder->gid;
    if (dir) *mode |= S_ISGID;
  }
  return 0;
}

int FS::ClearSetIdFor(std::string_view path, const Caller& caller) {
  if (CheckPath(path) != 0) return 0;  // the operation itself reports the path
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return n.error().Is(cache::ErrNotFound) ? 0 : Errno(n.error());
  const uint32_t bits = SetIdBitsOf(SetIdChange::kWrite, *n, caller);
  if (bits == 0) return 0;
  api::MetaPatch patch;
  patch.mode = n->mode & kPermBits & ~bits;
  return ErrnoOf(c_->SetMeta(ctx, path, patch));
}

int FS::Mkdir(std::string_view path, uint32_t mode, const Caller& caller) {
  if (Rofs()) return -EROFS;
  if (int err = CheckNewPath(path)) return err;
  mode &= kPermBits;
  cache::Owner owner;
  if (int err = OwnerOfNew(path, caller, /*dir=*/true, &owner, &mode)) return err;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->Mkdir(ctx, path, mode, owner));
}

int FS::Mknod(std::string_view path, uint32_t mode, uint64_t dev, const Caller& caller) {
  if (Rofs()) return -EROFS;
  if (int err = CheckNewPath(path)) return err;
  std::string_view kind = SpecialKind(mode);
  mode &= kPermBits;
  cache::Owner owner;
  if (int err = OwnerOfNew(path, caller, /*dir=*/false, &owner, &mode)) return err;
  base::Context ctx = Ctx();
  if (!kind.empty()) {
    uint32_t major = static_cast<uint32_t>(((dev >> 8) & 0xfff) | ((dev >> 32) & ~uint64_t{0xfff}));
    uint32_t minor = static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & ~uint64_t{0xff}));
    return ErrnoOf(c_->Mknod(ctx, path, kind, major, minor, mode, owner));
  }
  // A regular file: made as by an open that creates it and closes at once.
  auto made = c_->Create(path, mode, owner);
  if (!made) return Errno(made.error());
  return ErrnoOf(made->handle->Close());  // the close commits the empty file
}

int FS::Unlink(std::string_view path) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->Unlink(ctx, path));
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
  if (int err = CheckNewPath(new_path)) return err;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->Link(ctx, old_path, new_path));
}

int FS::Symlink(std::string_view target, std::string_view path, const Caller& caller) {
  if (Rofs()) return -EROFS;
  if (int err = CheckNewPath(path)) return err;
  if (target.size() > kTargetMax) return -ENAMETOOLONG;
  // The target travels as UTF-8 text too: other bytes would come back
  // changed.
  if (!IsUtf8(target)) return -EILSEQ;
  cache::Owner owner;
  uint32_t mode = 0777;
  if (int err = OwnerOfNew(path, caller, /*dir=*/false, &owner, &mode)) return err;
  base::Context ctx = Ctx();
  return ErrnoOf(c_->Symlink(ctx, path, target, owner));
}

int FS::Rename(std::string_view old_path, std::string_view new_path, unsigned flags) {
  if (Rofs()) return -EROFS;
  // Swapping two names has no counterpart on the service.
  if ((flags & ~unsigned{RENAME_NOREPLACE}) != 0) return -EINVAL;
  if (int err = CheckPath(old_path)) return err;
  if (int err = CheckNewPath(new_path)) return err;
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

int FS::Chown(std::string_view path, uint32_t uid, uint32_t gid, const Caller& caller) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  api::MetaPatch patch;
  if (uid != kNoId) patch.uid = uid;
  if (gid != kNoId) patch.gid = gid;
  if (!patch.uid && !patch.gid) return 0;
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  if (const uint32_t bits = SetIdBitsOf(SetIdChange::kChown, *n, caller); bits != 0) {
    patch.mode = n->mode & kPermBits & ~bits;
  }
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

int FS::EditXattrs(std::string_view path, const XattrEdit& edit) {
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
  api::MetaPatch patch;
  // An empty set is sent as such: it removes every attribute.
  patch.xattrs = n->xattrs ? *n->xattrs : api::Xattrs{};
  if (int err = edit(*n, &patch)) return err;
  return ErrnoOf(c_->SetMeta(ctx, path, patch));
}

int FS::Setxattr(std::string_view path, std::string_view name, std::string_view value, int flags) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  // Attribute names travel as UTF-8 text, as names do.
  if (!IsUtf8(name)) return -EILSEQ;
  const std::string key(name);
  std::optional<AclMode> acl;
  if (key == kAccessAclName) {
    acl = ParseAccessAcl(value);
    if (!acl) return -EINVAL;
  }
  return EditXattrs(path, [&](const cache::Node& n, api::MetaPatch* patch) {
    api::Xattrs& set = *patch->xattrs;
    const bool exists = set.contains(key);
    if ((flags & XATTR_CREATE) != 0 && exists) return -EEXIST;
    if ((flags & XATTR_REPLACE) != 0 && !exists) return -ENODATA;
    if (acl) {
      // An access list sets the permission bits, as it does on a local
      // disk (cp -p copies modes this way); one the bits say completely
      // is not kept beside them.
      patch->mode = (n.mode & 07000) | acl->perms;
      if (!acl->extended) {
        set.erase(key);
        return 0;
      }
    }
    set[key] = api::NewXattrValue(value);
    return 0;
  });
}

int FS::Removexattr(std::string_view path, std::string_view name) {
  if (Rofs()) return -EROFS;
  if (int err = CheckPath(path)) return err;
  return EditXattrs(path, [&](const cache::Node&, api::MetaPatch* patch) {
    auto it = patch->xattrs->find(std::string(name));
    if (it == patch->xattrs->end()) return -ENODATA;
    patch->xattrs->erase(it);
    return 0;
  });
}

}  // namespace quorvel::fusefs
