#define FUSE_USE_VERSION 35

#include "fusefs/lowlevel_ops.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fusefs/fs.h"
#include "fusefs/host.h"
#include "fusefs/node_table.h"
#include "fusefs/request_metrics.h"

namespace quorvel::fusefs {

namespace {

// The inode number listings show for "." and "..".
constexpr ino_t kUnknownIno = 0xffffffff;

Host* HostOf(fuse_req_t req) { return static_cast<Host*>(fuse_req_userdata(req)); }

// The process the request comes from.
Caller CallerOf(fuse_req_t req) {
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  return Caller{static_cast<uint32_t>(ctx->uid), static_cast<uint32_t>(ctx->gid),
                static_cast<int32_t>(ctx->pid)};
}

uint64_t FhOf(const struct fuse_file_info* fi) { return fi ? fi->fh : FS::kNoHandle; }

// The path of a node; "" for a node whose name is gone (the adapter then
// answers from the handle, if any) and for an id the table does not know.
std::string PathOf(fuse_req_t req, fuse_ino_t ino) {
  return HostOf(req)->nodes().Path(ino).value_or("");
}

// Every error reply goes through here, so that it is counted.
void ReplyErr(fuse_req_t req, int neg_errno) {
  NoteReplyError(-neg_errno);
  fuse_reply_err(req, -neg_errno);
}

// Answers a request that made or found `name` under `parent` with its entry:
// the node id the table gives it and the attributes of `path`.
// With `negative`, a missing path is answered as an absence the kernel
// keeps for the negative timeout.
void ReplyEntry(fuse_req_t req, fuse_ino_t parent, const char* name, const std::string& path,
                bool negative = false) {
  Host* h = HostOf(req);
  struct fuse_entry_param e;
  std::memset(&e, 0, sizeof(e));
  int err = h->fs()->Getattr(path, &e.attr, FS::kNoHandle);
  if (err == -ENOENT && negative) {
    std::memset(&e, 0, sizeof(e));
    e.entry_timeout = h->negative_ttl();
    fuse_reply_entry(req, &e);
    return;
  }
  if (err != 0) {
    ReplyErr(req, err);
    return;
  }
  e.ino = h->nodes().Lookup(parent, name, e.attr.st_mode & S_IFMT, e.attr.st_ino);
  e.attr_timeout = h->attr_ttl();
  e.entry_timeout = h->entry_ttl();
  // An interrupted request took no reference.
  if (fuse_reply_entry(req, &e) != 0) h->nodes().Forget(e.ino, 1);
}

// The path of `name` under `parent`, or the errno that ends the request.
std::optional<std::string> ChildPathOr(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::optional<std::string> p = HostOf(req)->nodes().ChildPath(parent, name);
  if (!p) ReplyErr(req, -ENOENT);
  return p;
}

void OpInit(void* userdata, struct fuse_conn_info* conn) {
  // Every listing carries attributes, not only its first part: the kernel
  // otherwise lists a large folder plainly after its first reply and then
  // looks up each name on its own when the caller stats them.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // Set-id bits are cleared here (set_id.h), not by mode changes the
  // kernel would send: it sends none for writes past its page cache, and
  // the writes of its pages (mmap) come without their writer.
  if (conn->capable & FUSE_CAP_HANDLE_KILLPRIV) conn->want |= FUSE_CAP_HANDLE_KILLPRIV;
  // Writes of up to 1 MiB; the kernel then also reads up to that much at
  // once (its page count follows max_write).
  conn->max_write = Host::kMaxIo;
  static_cast<Host*>(userdata)->fs()->Init();
}

void OpDestroy(void* userdata) { static_cast<Host*>(userdata)->fs()->Destroy(); }

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  HostOf(req)->Started();
  std::optional<std::string> path = ChildPathOr(req, parent, name);
  if (path) ReplyEntry(req, parent, name, *path, /*negative=*/true);
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  HostOf(req)->nodes().Forget(ino, nlookup);
  fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  NodeTable& nodes = HostOf(req)->nodes();
  for (size_t i = 0; i < count; i++) nodes.Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

// The handle a request carries; for a node whose name is gone and a
// request without one (fstat, ftruncate after unlink), a handle the node is
// open with.
uint64_t FhOrOpen(fuse_req_t req, fuse_ino_t ino, const std::string& path,
                  const struct fuse_file_info* fi) {
  if (fi != nullptr || !path.empty()) return FhOf(fi);
  return HostOf(req)->nodes().OpenHandle(ino).value_or(FS::kNoHandle);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  Host* h = HostOf(req);
  h->Started();
  struct stat st;
  const std::string path = PathOf(req, ino);
  if (int err = h->fs()->Getattr(path, &st, FhOrOpen(req, ino, path, fi)); err != 0) {
    ReplyErr(req, err);
    return;
  }
  fuse_reply_attr(req, &st, h->attr_ttl());
}

// Each change the kernel asks for, in the order chmod, chown, truncate,
// utimens; the first failure ends the request.
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
               struct fuse_file_info* fi) {
  Host* h = HostOf(req);
  FS* fs = h->fs();
  const std::string path = PathOf(req, ino);
  const uint64_t fh = FhOrOpen(req, ino, path, fi);
  int err = 0;
  if (to_set & FUSE_SET_ATTR_MODE) err = fs->Chmod(path, attr->st_mode);
  if (err == 0 && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    uint32_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : ~uint32_t{0};
    uint32_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : ~uint32_t{0};
    err = fs->Chown(path, uid, gid, CallerOf(req));
  }
  if (err == 0 && (to_set & FUSE_SET_ATTR_SIZE)) {
    err = fs->Truncate(path, attr->st_size, fh, CallerOf(req));
  }
  if (err == 0 && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    struct timespec tv[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
      tv[0].tv_nsec = UTIME_NOW;
    } else if (to_set & FUSE_SET_ATTR_ATIME) {
      tv[0] = attr->st_atim;
    }
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
      tv[1].tv_nsec = UTIME_NOW;
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
      tv[1] = attr->st_mtim;
    }
    err = fs->Utimens(path, std::span<const struct timespec>(tv, 2));
  }
  if (err != 0) {
    ReplyErr(req, err);
    return;
  }
  struct stat st;
  if (err = fs->Getattr(path, &st, fh); err != 0) {
    ReplyErr(req, err);
    return;
  }
  fuse_reply_attr(req, &st, h->attr_ttl());
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  if (int err = HostOf(req)->fs()->Readlink(PathOf(req, ino), &target); err != 0) {
    ReplyErr(req, err);
    return;
  }
  fuse_reply_readlink(req, target.c_str());
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  std::optional<std::string> path = ChildPathOr(req, parent, name);
  if (!path) return;
  if (int err = HostOf(req)->fs()->Mknod(*path, mode, rdev, CallerOf(req)); err != 0) {
    ReplyErr(req, err);
    return;
  }
  ReplyEntry(req, parent, name, *path);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  std::optional<std::string> path = ChildPathOr(req, parent, name);
  if (!path) return;
  if (int err = HostOf(req)->fs()->Mkdir(*path, mode, CallerOf(req)); err != 0) {
    ReplyErr(req, err);
    return;
  }
  ReplyEntry(req, parent, name, *path);
}

void OpSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  std::optional<std::string> path = ChildPathOr(req, parent, name);
  if (!path) return;
  if (int err = HostOf(req)->fs()->Symlink(target, *path, CallerOf(req)); err != 0) {
    ReplyErr(req, err);
    return;
  }
  ReplyEntry(req, parent, name, *path);
}

void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent, const char* new_name) {
  std::optional<std::string> path = ChildPathOr(req, new_parent, new_name);
  if (!path) return;
  if (int err = HostOf(req)->fs()->Link(PathOf(req, ino), *path); err != 0) {
    ReplyErr(req, err);
    return;
  }
  // The kernel knows the new name as a node of its own: the source's link
  // count and ctime it keeps are dropped before the link returns.
  HostOf(req)->DropAttrs(ino);
  ReplyEntry(req, new_parent, new_name, *path);
}

// The opens of the node `name` under `parent` keep their content when the
// name goes.
void KeepOpenContent(Host* h, fuse_ino_t parent, const char* name, const std::string& path) {
  std::optional<uint64_t> id = h->nodes().Find(parent, name);
  if (!id) return;
  for (uint64_t fh : h->nodes().OpenHandles(*id)) h->fs()->KeepContent(path, fh);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::optional<std::string> path = ChildPathOr(req, parent, name);
  if (!path) return;
  Host* h = HostOf(req);
  KeepOpenContent(h, parent, name, *path);
  int err = h->fs()->Unlink(*path);
  if (err == 0) h->nodes().Remove(parent, name);
  ReplyErr(req, err);
}

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::optional<std::string> path = ChildPathOr(req, parent, name);
  if (!path) return;
  Host* h = HostOf(req);
  int err = h->fs()->Rmdir(*path);
  if (err == 0) h->nodes().Remove(parent, name);
  ReplyErr(req, err);
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
              const char* new_name, unsigned int flags) {
  Host* h = HostOf(req);
  std::optional<std::string> from = h->nodes().ChildPath(parent, name);
  std::optional<std::string> to = h->nodes().ChildPath(new_parent, new_name);
  if (!from || !to) {
    ReplyErr(req, -ENOENT);
    return;
  }
  KeepOpenContent(h, new_parent, new_name, *to);
  int err = h->fs()->Rename(*from, *to, flags);
  if (err == 0) h->nodes().Rename(parent, name, new_parent, new_name);
  ReplyErr(req, err);
}

bool Writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

void OpOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  Host* h = HostOf(req);
  const std::string path = PathOf(req, ino);
  FS::OpenResult r = h->fs()->Open(path, fi->flags, CallerOf(req));
  if (r.err != 0) {
    ReplyErr(req, r.err);
    return;
  }
  fi->fh = r.fh;
  fi->direct_io = r.direct_io ? 1 : 0;
  // Only a writing open has anything to do at close(2): the kernel need
  // not ask about the others.
  fi->noflush = r.writes ? 0 : 1;
  // Pages cached by an earlier open stay while they hold the same content.
  fi->keep_cache = !r.direct_io && h->nodes().KeepCache(ino, r.content) ? 1 : 0;
  h->nodes().Opened(ino, r.fh, Writes(fi->flags));
  // An interrupted open is never released by the kernel.
  if (fuse_reply_open(req, fi) != 0) {
    h->nodes().Released(ino, r.fh);
    h->fs()->Release(path, r.fh);
  }
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              struct fuse_file_info* fi) {
  std::optional<std::string> path = ChildPathOr(req, parent, name);
  if (!path) return;
  Host* h = HostOf(req);
  FS::OpenResult r = h->fs()->Create(*path, fi->flags, mode, CallerOf(req));
  if (r.err != 0) {
    ReplyErr(req, r.err);
    return;
  }
  struct fuse_entry_param e;
  std::memset(&e, 0, sizeof(e));
  if (int err = h->fs()->Getattr(*path, &e.attr, r.fh); err != 0) {
    h->fs()->Release(*path, r.fh);
    ReplyErr(req, err);
    return;
  }
  e.ino = h->nodes().Lookup(parent, name, e.attr.st_mode & S_IFMT, e.attr.st_ino);
  e.attr_timeout = h->attr_ttl();
  e.entry_timeout = h->entry_ttl();
  fi->fh = r.fh;
  fi->direct_io = r.direct_io ? 1 : 0;
  fi->keep_cache = 0;
  h->nodes().Opened(e.ino, r.fh, true);
  if (fuse_reply_create(req, &e, fi) != 0) {
    h->nodes().Released(e.ino, r.fh);
    h->nodes().Forget(e.ino, 1);
    h->fs()->Release(*path, r.fh);
  }
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  thread_local std::vector<char> buf;
  if (buf.size() < size) buf.resize(size);
  int n =
      HostOf(req)->fs()->Read(PathOf(req, ino), std::span<char>(buf.data(), size), off, FhOf(fi));
  if (n < 0) {
    ReplyErr(req, n);
    return;
  }
  fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
             struct fuse_file_info* fi) {
  int n = HostOf(req)->fs()->Write(PathOf(req, ino), std::string_view(buf, size), off, FhOf(fi),
                                   CallerOf(req));
  if (n < 0) {
    ReplyErr(req, n);
    return;
  }
  fuse_reply_write(req, static_cast<size_t>(n));
}

void OpFlush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  ReplyErr(req, HostOf(req)->fs()->Flush(PathOf(req, ino), FhOf(fi)));
}

void OpRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  HostOf(req)->nodes().Released(ino, fi->fh);
  ReplyErr(req, HostOf(req)->fs()->Release(PathOf(req, ino), FhOf(fi)));
}

void OpFsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info* fi) {
  ReplyErr(req, HostOf(req)->fs()->Fsync(PathOf(req, ino), FhOf(fi)));
}

void OpOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  const std::string path = PathOf(req, ino);
  FS* fs = HostOf(req)->fs();
  FS::OpenResult r = fs->Opendir(path);
  if (r.err != 0) {
    ReplyErr(req, r.err);
    return;
  }
  fi->fh = r.fh;
  // The kernel keeps the listing until this mount or the mirror's observer
  // changes the directory.
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  if (fuse_reply_open(req, fi) != 0) fs->Releasedir(path, r.fh);
}

// One READDIR or READDIRPLUS reply of at most `size` bytes from `off` on.
// Every entry but "." and ".." of a READDIRPLUS reply is a reference the
// kernel takes, as a lookup's is; those of a reply that never arrived are
// given back.
void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi,
             bool plus) {
  Host* h = HostOf(req);
  std::vector<char> buf(size);
  size_t used = 0;
  std::vector<uint64_t> taken;
  auto fill = [&](std::string_view name, const struct stat* st, int64_t next) {
    std::string n(name);
    char* at = buf.data() + used;
    size_t left = size - used;
    size_t need;
    if (plus) {
      struct fuse_entry_param e;
      std::memset(&e, 0, sizeof(e));
      if (st != nullptr) {
        e.attr = *st;
        e.ino = h->nodes().Lookup(ino, n, st->st_mode & S_IFMT, st->st_ino);
        e.attr_timeout = h->attr_ttl();
        e.entry_timeout = h->entry_ttl();
      } else {
        // "." and "..": no node, no reference; a directory entry of
        // inode 0 would be skipped by readdir(3).
        e.attr.st_mode = S_IFDIR;
        e.attr.st_ino = kUnknownIno;
      }
      need = fuse_add_direntry_plus(req, at, left, n.c_str(), &e, next);
      if (need > left) {
        if (e.ino != 0) h->nodes().Forget(e.ino, 1);
        return false;
      }
      if (e.ino != 0) taken.push_back(e.ino);
    } else {
      struct stat dot;
      std::memset(&dot, 0, sizeof(dot));
      dot.st_mode = S_IFDIR;
      dot.st_ino = kUnknownIno;
      need = fuse_add_direntry(req, at, left, n.c_str(), st != nullptr ? st : &dot, next);
      if (need > left) return false;
    }
    used += need;
    return true;
  };
  int err = h->fs()->Readdir(PathOf(req, ino), fill, off, FhOf(fi));
  if (err != 0 && used == 0) {
    ReplyErr(req, err);
    return;
  }
  if (fuse_reply_buf(req, buf.data(), used) != 0) {
    for (uint64_t id : taken) h->nodes().Forget(id, 1);
  }
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  Readdir(req, ino, size, off, fi, false);
}

void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                   struct fuse_file_info* fi) {
  Readdir(req, ino, size, off, fi, true);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  ReplyErr(req, HostOf(req)->fs()->Releasedir(PathOf(req, ino), FhOf(fi)));
}

void OpFsyncdir(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*) {
  ReplyErr(req, HostOf(req)->fs()->Fsyncdir(PathOf(req, ino)));
}

void OpStatfs(fuse_req_t req, fuse_ino_t ino) {
  struct statvfs st;
  if (int err = HostOf(req)->fs()->Statfs(PathOf(req, ino), &st); err != 0) {
    ReplyErr(req, err);
    return;
  }
  fuse_reply_statfs(req, &st);
}

void OpSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int flags) {
  ReplyErr(req, HostOf(req)->fs()->Setxattr(PathOf(req, ino), name, std::string_view(value, size),
                                            flags));
}

void OpGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  std::string v;
  if (int err = HostOf(req)->fs()->Getxattr(PathOf(req, ino), name, &v); err != 0) {
    ReplyErr(req, err);
    return;
  }
  if (size == 0) {
    fuse_reply_xattr(req, v.size());  // a size probe
  } else if (v.size() > size) {
    ReplyErr(req, -ERANGE);
  } else {
    fuse_reply_buf(req, v.data(), v.size());
  }
}

void OpListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::string list;
  auto fill = [&](std::string_view name) {
    if (size != 0 && list.size() + name.size() + 1 > size) return false;
    list.append(name);
    list.push_back('\0');
    return true;
  };
  if (int err = HostOf(req)->fs()->Listxattr(PathOf(req, ino), fill); err != 0) {
    ReplyErr(req, err);
    return;
  }
  if (size == 0) {
    fuse_reply_xattr(req, list.size());
  } else {
    fuse_reply_buf(req, list.data(), list.size());
  }
}

void OpRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  ReplyErr(req, HostOf(req)->fs()->Removexattr(PathOf(req, ino), name));
}

void OpAccess(fuse_req_t req, fuse_ino_t ino, int mask) {
  ReplyErr(req, HostOf(req)->fs()->Access(PathOf(req, ino), mask));
}

struct fuse_lowlevel_ops MakeOps() {
  struct fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof(ops));
  ops.init = OpInit;
  ops.destroy = OpDestroy;
  ops.lookup = Timed<Op::kLookup, OpLookup>::Call;
  ops.forget = Timed<Op::kForget, OpForget>::Call;
  ops.forget_multi = Timed<Op::kForgetMulti, OpForgetMulti>::Call;
  ops.getattr = Timed<Op::kGetattr, OpGetattr>::Call;
  ops.setattr = Timed<Op::kSetattr, OpSetattr>::Call;
  ops.readlink = Timed<Op::kReadlink, OpReadlink>::Call;
  ops.mknod = Timed<Op::kMknod, OpMknod>::Call;
  ops.mkdir = Timed<Op::kMkdir, OpMkdir>::Call;
  ops.unlink = Timed<Op::kUnlink, OpUnlink>::Call;
  ops.rmdir = Timed<Op::kRmdir, OpRmdir>::Call;
  ops.symlink = Timed<Op::kSymlink, OpSymlink>::Call;
  ops.rename = Timed<Op::kRename, OpRename>::Call;
  ops.link = Timed<Op::kLink, OpLink>::Call;
  ops.open = Timed<Op::kOpen, OpOpen>::Call;
  ops.read = Timed<Op::kRead, OpRead>::Call;
  ops.write = Timed<Op::kWrite, OpWrite>::Call;
  ops.flush = Timed<Op::kFlush, OpFlush>::Call;
  ops.release = Timed<Op::kRelease, OpRelease>::Call;
  ops.fsync = Timed<Op::kFsync, OpFsync>::Call;
  ops.opendir = Timed<Op::kOpendir, OpOpendir>::Call;
  ops.readdir = Timed<Op::kReaddir, OpReaddir>::Call;
  ops.readdirplus = Timed<Op::kReaddirplus, OpReaddirplus>::Call;
  ops.releasedir = Timed<Op::kReleasedir, OpReleasedir>::Call;
  ops.fsyncdir = Timed<Op::kFsyncdir, OpFsyncdir>::Call;
  ops.statfs = Timed<Op::kStatfs, OpStatfs>::Call;
  ops.setxattr = Timed<Op::kSetxattr, OpSetxattr>::Call;
  ops.getxattr = Timed<Op::kGetxattr, OpGetxattr>::Call;
  ops.listxattr = Timed<Op::kListxattr, OpListxattr>::Call;
  ops.removexattr = Timed<Op::kRemovexattr, OpRemovexattr>::Call;
  ops.access = Timed<Op::kAccess, OpAccess>::Call;
  ops.create = Timed<Op::kCreate, OpCreate>::Call;
  return ops;
}
}  // namespace

const struct fuse_lowlevel_ops& LowlevelOps() {
  static const struct fuse_lowlevel_ops kOps = MakeOps();
  return kOps;
}

}  // namespace quorvel::fusefs
