#define FUSE_USE_VERSION 35

#include "fusefs/host.h"

#include <fcntl.h>
#include <fuse_log.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/cleanup.h"
#include "base/log.h"
#include "base/metrics.h"

namespace quorvel::fusefs {

namespace {

// The kernel reads ahead at most its device's read_ahead_kb (128 KiB for
// a new FUSE mount, and the connection's start resets it), whatever
// max_read allows; widening it to 1 MiB lets sequential reads come in
// requests of 1 MiB. The device is found in the mount table, not by asking
// the mount. Best effort: only root may write the setting.
void WidenReadahead(const std::string& mountpoint) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point) || point != mountpoint) continue;
    std::ofstream(fmt::format("/sys/class/bdi/{}/read_ahead_kb", dev)) << Host::kMaxIo / 1024;
  }
}

// The inode number listings show for "." and "..".
constexpr ino_t kUnknownIno = 0xffffffff;

Host* HostOf(fuse_req_t req) { return static_cast<Host*>(fuse_req_userdata(req)); }

uint64_t FhOf(const struct fuse_file_info* fi) { return fi ? fi->fh : FS::kNoHandle; }

// The path of a node; "" for a node whose name is gone (the adapter then
// answers from the handle, if any) and for an id the table does not know.
std::string PathOf(fuse_req_t req, fuse_ino_t ino) {
  return HostOf(req)->nodes().Path(ino).value_or("");
}

// The error the current request of this thread was answered with (0 for
// none), read by Timed once the operation returns.
thread_local int t_reply_errno = 0;

// Every error reply goes through here, so that it is counted.
void ReplyErr(fuse_req_t req, int neg_errno) {
  if (neg_errno != 0) t_reply_errno = -neg_errno;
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
  e.ino = h->nodes().Lookup(parent, name, e.attr.st_mode & S_IFMT);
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
    err = fs->Chown(path, uid, gid);
  }
  if (err == 0 && (to_set & FUSE_SET_ATTR_SIZE)) err = fs->Truncate(path, attr->st_size, fh);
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
  if (int err = HostOf(req)->fs()->Mknod(*path, mode, rdev); err != 0) {
    ReplyErr(req, err);
    return;
  }
  ReplyEntry(req, parent, name, *path);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  std::optional<std::string> path = ChildPathOr(req, parent, name);
  if (!path) return;
  if (int err = HostOf(req)->fs()->Mkdir(*path, mode); err != 0) {
    ReplyErr(req, err);
    return;
  }
  ReplyEntry(req, parent, name, *path);
}

void OpSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  std::optional<std::string> path = ChildPathOr(req, parent, name);
  if (!path) return;
  if (int err = HostOf(req)->fs()->Symlink(target, *path); err != 0) {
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
  FS::OpenResult r = h->fs()->Open(path, fi->flags);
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
  FS::OpenResult r = h->fs()->Create(*path, fi->flags, mode);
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
  e.ino = h->nodes().Lookup(parent, name, e.attr.st_mode & S_IFMT);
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
  int n = HostOf(req)->fs()->Write(PathOf(req, ino), std::string_view(buf, size), off, FhOf(fi));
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
        e.ino = h->nodes().Lookup(ino, n, st->st_mode & S_IFMT);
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

// The operations the host counts, and their names in the metrics' "op"
// label.
enum class Op {
  kLookup,
  kForget,
  kForgetMulti,
  kGetattr,
  kSetattr,
  kReadlink,
  kMknod,
  kMkdir,
  kUnlink,
  kRmdir,
  kSymlink,
  kRename,
  kLink,
  kOpen,
  kRead,
  kWrite,
  kFlush,
  kRelease,
  kFsync,
  kOpendir,
  kReaddir,
  kReaddirplus,
  kReleasedir,
  kFsyncdir,
  kStatfs,
  kSetxattr,
  kGetxattr,
  kListxattr,
  kRemovexattr,
  kAccess,
  kCreate,
  kEnd
};
constexpr const char* kOpNames[] = {
    "lookup",      "forget",     "forget_multi", "getattr", "setattr",  "readlink", "mknod",
    "mkdir",       "unlink",     "rmdir",        "symlink", "rename",   "link",     "open",
    "read",        "write",      "flush",        "release", "fsync",    "opendir",  "readdir",
    "readdirplus", "releasedir", "fsyncdir",     "statfs",  "setxattr", "getxattr", "listxattr",
    "removexattr", "access",     "create"};
static_assert(std::size(kOpNames) == static_cast<size_t>(Op::kEnd));

// The series of one operation, looked up once.
struct OpMetrics {
  base::Counter* requests;
  base::Counter* errors;
  base::Histogram* seconds;
};

const OpMetrics& MetricsOf(Op op) {
  static const auto kAll = [] {
    std::array<OpMetrics, static_cast<size_t>(Op::kEnd)> all;
    base::Metrics& m = base::Metrics::Global();
    for (size_t i = 0; i < all.size(); i++) {
      const base::Labels labels = {{"op", kOpNames[i]}};
      all[i].requests = &m.GetCounter("quorvel_fuse_requests_total",
                                      "FUSE requests answered, by operation.", labels);
      all[i].errors = &m.GetCounter("quorvel_fuse_errors_total",
                                    "FUSE requests answered with an error, by operation.", labels);
      all[i].seconds = &m.GetHistogram(
          "quorvel_fuse_request_duration_seconds",
          "Time from a FUSE request's arrival to its answer, by operation.", labels);
    }
    return all;
  }();
  return kAll[static_cast<size_t>(op)];
}

// The operation `Fn` as the session calls it, counted as `kOp`: its
// request, its latency and whether it was answered with an error.
template <Op kOp, auto Fn>
struct Timed;
template <Op kOp, class... Args, void (*Fn)(fuse_req_t, Args...)>
struct Timed<kOp, Fn> {
  static void Call(fuse_req_t req, Args... args) {
    const OpMetrics& m = MetricsOf(kOp);
    t_reply_errno = 0;
    const auto start = std::chrono::steady_clock::now();
    Fn(req, args...);
    m.seconds->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    m.requests->Inc();
    if (t_reply_errno != 0) m.errors->Inc();
  }
};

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

// The option texts of "-o" split at the commas the option parser splits
// at (a comma after a backslash is part of the text).
std::vector<std::string> SplitOptText(std::string_view text) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.back().push_back(text[i]);
      out.back().push_back(text[++i]);
    } else if (text[i] == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

Host::Host(FS* fs) : fs_(fs) {
  static std::once_flag once;
  std::call_once(once, [] { fuse_set_log_func(LibLog); });
}

bool Host::Mount(const std::string& mountpoint, const std::vector<std::string>& options) {
  // The cache timeouts are the host's to put into its replies; every other
  // option goes to the session and the mount.
  std::vector<std::string> argv_text = {"quorvel"};
  for (size_t i = 0; i < options.size(); i++) {
    if (options[i] != "-o" || i + 1 == options.size()) {
      argv_text.push_back(options[i]);
      continue;
    }
    std::string kept;
    for (const std::string& opt : SplitOptText(options[++i])) {
      auto value = [&opt](std::string_view key) -> std::optional<double> {
        if (!opt.starts_with(key)) return std::nullopt;
        return std::strtod(opt.c_str() + key.size(), nullptr);
      };
      if (auto v = value("attr_timeout=")) {
        attr_ttl_ = *v;
      } else if (auto v = value("entry_timeout=")) {
        entry_ttl_ = *v;
      } else if (auto v = value("negative_timeout=")) {
        negative_ttl_ = *v;
      } else if (!opt.empty()) {
        if (!kept.empty()) kept.push_back(',');
        kept.append(opt);
      }
    }
    if (!kept.empty()) {
      argv_text.push_back("-o");
      argv_text.push_back(std::move(kept));
    }
  }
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

  static const struct fuse_lowlevel_ops kOps = MakeOps();
  struct fuse_session* se = nullptr;
  {
    // Held across mounting so that an Unmount in between waits for the
    // mount to exist and then ends it, rather than missing it.
    base::MutexLock l(&mu_);
    if (state_ != State::kIdle) return false;  // Unmount came first
    se = fuse_session_new(&args, &kOps, sizeof(kOps), this);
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

  {
    base::MutexLock l(&inval_mu_);
    inval_stop_ = false;
  }
  std::thread invalidator([this, se] { RunInvalidator(se); });
  fs_->SetMirrorObserver([this](std::string_view path, bool listing) { Notice(path, listing); });

  struct fuse_loop_config cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.clone_fd = 0;
  cfg.max_idle_threads = 10;
  (void)fuse_session_loop_mt(se, &cfg);

  fs_->SetMirrorObserver(nullptr);
  {
    base::MutexLock l(&inval_mu_);
    inval_stop_ = true;
    inval_cv_.SignalAll();
  }
  invalidator.join();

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
    WidenReadahead(mp);
  });
}

void Host::Notice(std::string_view path, bool listing) {
  base::MutexLock l(&inval_mu_);
  if (inval_stop_) return;
  auto key = std::make_pair(std::string(path), listing);
  if (!inval_queued_.insert(key).second) return;  // already waiting
  inval_queue_.push_back(std::move(key));
  inval_cv_.Signal();
}

void Host::RunInvalidator(struct fuse_session* se) {
  while (true) {
    std::pair<std::string, bool> next;
    {
      base::MutexLock l(&inval_mu_);
      while (!inval_stop_ && inval_queue_.empty()) inval_cv_.Wait(&inval_mu_);
      if (inval_stop_) {
        inval_queue_.clear();
        inval_queued_.clear();
        return;
      }
      next = std::move(inval_queue_.front());
      inval_queue_.pop_front();
      inval_queued_.erase(next);
    }
    Invalidate(se, next.first, next.second);
  }
}

void Host::Invalidate(struct fuse_session* se, const std::string& path, bool listing) {
  std::optional<uint64_t> id = nodes_.FindPath(path);
  if (!id) {
    // The kernel holds no node of the path, but may hold the listing its
    // parent had without it, or its absence.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return;
    std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    if (std::optional<uint64_t> parent = nodes_.FindPath(parent_path)) {
      (void)fuse_lowlevel_notify_inval_entry(se, *parent, name.c_str(), name.size());
    }
    return;
  }
  size_t slash = path.rfind('/');
  std::optional<uint64_t> parent;
  std::string name;
  if (path != "/" && slash != std::string::npos) {
    parent = nodes_.FindPath(slash == 0 ? "/" : path.substr(0, slash));
    name = path.substr(slash + 1);
  }
  Recheck(se, *id, path, parent.value_or(0), name);
  if (!listing) return;
  // The listing itself, and every child the kernel holds.
  (void)fuse_lowlevel_notify_inval_inode(se, *id, 0, 0);
  for (const auto& [child_name, child] : nodes_.Children(*id)) {
    Recheck(se, child, path == "/" ? "/" + child_name : path + "/" + child_name, *id, child_name);
  }
}

void Host::Recheck(struct fuse_session* se, uint64_t id, const std::string& path, uint64_t parent,
                   std::string_view name) {
  std::string content;
  int err = fs_->ContentId(path, &content);
  if (err == -ENOENT) {
    if (parent != 0) {
      (void)fuse_lowlevel_notify_inval_entry(se, parent, std::string(name).c_str(), name.size());
    }
    return;
  }
  if (err != 0) return;
  // Attributes only (a negative offset), unless the pages hold content the
  // path no longer has.
  off_t off = nodes_.ContentChanged(id, content) ? 0 : -1;
  (void)fuse_lowlevel_notify_inval_inode(se, id, off, 0);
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
