/*
 * Loads a local tree into a snapshot and writes a snapshot back as a tree. On import, ImportTree
 * opens the root and hands it to a Walker, whose VisitDir and Visit call each other down the tree,
 * put content into the blob store as they go and collect the changes, blob ids and counts. A
 * single ApplyBatch after the walk makes them part of the snapshot. On export, ExportTree creates
 * entries in the order ForEachEntry yields them and finishes the folders after everything else.
 * Both directions recognise hard links through a map from an inode to the first path seen for it.
 */
#include "server/import_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/file.h"
#include "base/io.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "chunk/manifest.h"
#include "chunk/split.h"
#include "server/http_error.h"

namespace quorvel::server {

using base::ErrnoError;
using base::Fail;

namespace {

// Names in other namespaces, such as system.posix_acl_access, are left out of the import.
bool KeptXattr(std::string_view name) {
  return name.starts_with("user.") || name.starts_with("trusted.") || name.starts_with("security.");
}

// The part of the KeptXattr names that WriteXattrs skips unless privileges are to be preserved;
// "user." names are always tried.
bool PrivilegedXattr(std::string_view name) {
  return name.starts_with("trusted.") || name.starts_with("security.");
}

// Extended attributes through an open descriptor (fd >= 0), else of `path`
// itself without following a link. `local` names the file in errors.
base::Result<std::map<std::string, std::string>> ReadXattrs(int fd, const std::string& path,
                                                            const std::string& local) {
  auto list = [&](char* buf, size_t n) {
    return fd >= 0 ? flistxattr(fd, buf, n) : llistxattr(path.c_str(), buf, n);
  };
  auto get = [&](const char* name, void* buf, size_t n) {
    return fd >= 0 ? fgetxattr(fd, name, buf, n) : lgetxattr(path.c_str(), name, buf, n);
  };
  std::map<std::string, std::string> out;
  // A size of zero asks only for the length, and the second call fills the buffer. If the list
  // grows in between, that call fails with ERANGE and so does the import.
  ssize_t n = list(nullptr, 0);
  if (n < 0) {
    // A file system without extended attributes counts as a file that has none.
    if (errno == ENOTSUP || errno == EPERM) return out;
    return Fail(ErrnoError("listxattr", local, errno));
  }
  std::string names(static_cast<size_t>(n), '\0');
  n = list(names.data(), names.size());
  if (n < 0) return Fail(ErrnoError("listxattr", local, errno));
  names.resize(static_cast<size_t>(n));
  // The names come back to back, each ended by a NUL. For "user.a\0user.b\0", i goes from 0 to 7
  // to 14, which is the size and ends the loop.
  for (size_t i = 0; i < names.size();) {
    std::string name(names.c_str() + i);
    i += name.size() + 1;
    if (!KeptXattr(name)) continue;
    ssize_t vn = get(name.c_str(), nullptr, 0);
    // An attribute that cannot be read, for instance because it was removed after the listing, is
    // left out and does not fail the import.
    if (vn < 0) continue;
    std::string v(static_cast<size_t>(vn), '\0');
    vn = get(name.c_str(), v.data(), v.size());
    if (vn < 0) continue;
    // The value may have become shorter since its length was asked for.
    v.resize(static_cast<size_t>(vn));
    out[name] = std::move(v);
  }
  return out;
}

// A time before 1970 has negative seconds and a positive nanosecond part: -1 s and 500000000 ns
// give -500000000, which SetTimes splits back into the same pair.
int64_t Ns(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reads `fd` to its end.
base::Result<std::string> ReadToEnd(int fd, const std::string& local) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    // A short read is no sign of the end; only a return of 0 is.
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", local, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The state of one import, shared by all levels of the recursion. The references must outlive it,
// and ImportTree fills the fields by position, so their order matters there.
struct Walker {
  Store& store;
  const RepoRef& repo;
  const ImportOptions& opts;
  std::vector<Change> changes;
  std::vector<Change> dir_times;  // applied last: adding children moves mtimes
  std::map<std::pair<dev_t, ino_t>, std::string> seen;  // hard links
  Store::BlobList blobs;                                // attached with the batch
  ImportStats stats;

  // Writes the bytes to the blob store at once, but only notes the id for the repository;
  // ApplyBatch attaches the noted ids later. Content met twice is noted twice.
  base::Status StoreBlob(std::string_view oid, std::string_view bytes) {
    QV_TRY(store.blobs().Put(oid, bytes));
    blobs.emplace_back(std::string(oid), static_cast<int64_t>(bytes.size()));
    return {};
  }

  // Opens `name` in the folder `dir_fd` without following a link, and
  // checks that it is still the object the walk saw as `st`.
  static base::Result<base::Fd> OpenSame(int dir_fd, const std::string& name,
                                         const std::string& local, const struct stat& st, int flags,
                                         struct stat* now) {
    // With O_NOFOLLOW the open fails if the last component has become a link, and O_NOCTTY keeps a
    // terminal put there from becoming the controlling one.
    base::Fd fd(openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return Fail(ErrnoError("open", local, errno));
    if (fstat(fd.get(), now) != 0) return Fail(ErrnoError("fstat", local, errno));
    // Device and inode number together identify an object. The type is compared too, because the
    // number of a deleted file can be given to a new object of another type.
    if (now->st_dev != st.st_dev || now->st_ino != st.st_ino ||
        (now->st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
      return Fail(base::Errorf("{}: replaced while it was being imported", base::Quote(local)));
    }
    return fd;
  }

  // Fills what all kinds have in common and leaves kind to the caller. The file type is masked out
  // of the mode, so 0100644 becomes 0644.
  static Change Meta(const struct stat& st, const std::string& repo_path) {
    Change c;
    c.path = repo_path;
    c.mode = st.st_mode & 07777;
    c.uid = st.st_uid;
    c.gid = st.st_gid;
    c.mtime_ns = Ns(st.st_mtim);
    c.atime_ns = Ns(st.st_atim);
    return c;
  }

  // Sets the blob id, size and encoding of c from the open file. A small file's id is the hash of
  // its bytes; a large file's id is the hash of its manifest, while the size and stats.bytes still
  // count the file's own bytes.
  base::Status FileContent(int fd, const std::string& local, const struct stat& st, Change& c) {
    // The size seen by fstat only picks the branch: 8388608 bytes are still read whole, 8388609
    // are split. The size recorded comes from what was actually read.
    if (st.st_size <= kChunkThreshold) {
      QV_ASSIGN_OR_RETURN(std::string data, ReadToEnd(fd, local));
      // An empty file stores no blob and leaves oid and size at their defaults.
      if (data.empty()) return {};
      c.oid = base::Sha256Hex(data);
      QV_TRY(StoreBlob(c.oid, data));
      c.size = static_cast<int64_t>(data.size());
      stats.bytes += c.size;
      return {};
    }
    base::FdReader reader(fd, local);
    QV_ASSIGN_OR_RETURN(chunk::Manifest m,
                        chunk::Split(reader, [&](std::string_view oid, std::string_view bytes) {
                          return StoreBlob(oid, bytes);
                        }));
    std::string encoded = m.Encode();
    c.oid = base::Sha256Hex(encoded);
    QV_TRY(StoreBlob(c.oid, encoded));
    // Tells WriteContent that the blob is a manifest and not the content itself.
    c.encoding = "chunked";
    c.size = m.size;
    stats.bytes += m.size;
    return {};
  }

  // A folder opened as `dir` (seen as `st`) and everything below it.
  base::Status VisitDir(const base::Fd& dir, const struct stat& st, const std::string& local,
                        const std::string& repo_path) {
    Change c = Meta(st, repo_path);
    QV_ASSIGN_OR_RETURN(auto x, ReadXattrs(dir.get(), "", local));
    c.xattrs = std::move(x);
    ++stats.entries;
    c.kind = repo_path == "/" ? "meta" : "dir";
    // A second record for the same folder that carries only its times; ImportTree appends these
    // after all other changes.
    Change times;
    times.path = repo_path;
    times.kind = "meta";
    times.mtime_ns = c.mtime_ns;
    times.atime_ns = c.atime_ns;
    dir_times.push_back(times);
    // The folder's record goes in before those of its children, so a parent precedes its content
    // in the batch.
    changes.push_back(std::move(c));
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
    // used up that way, while dir stays open for visiting the children.
    int listing = dup(dir.get());
    if (listing < 0) return Fail(ErrnoError("dup", local, errno));
    DIR* d = fdopendir(listing);
    if (!d) {
      // close may overwrite errno, so it is saved first.
      int e = errno;
      close(listing);
      return Fail(ErrnoError("opendir", local, e));
    }
    // The names are collected before any child is visited, so the listing is closed again and each
    // level of the recursion holds only one folder descriptor.
    std::vector<std::string> names;
    std::string bad;  // a name that is not valid UTF-8
    while (dirent* ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n == "." || n == "..") continue;
      if (!IsValidUtf8(n)) {
        bad = std::move(n);
        // Leaves the loop instead of returning, so that closedir still runs.
        break;
      }
      names.push_back(n);
    }
    closedir(d);
    // Names travel in JSON, which holds only UTF-8.
    if (!bad.empty()) {
      return Fail(base::Errorf("{}: the name is not valid UTF-8", base::Quote(local + "/" + bad)));
    }
    // Makes the batch independent of the order readdir happens to give. It also decides which name
    // of a hard-linked file carries the content: "/dir/hard" is visited before "/small.txt", so
    // the latter becomes the link.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      // The root is joined apart from the rest to give "/a" and not "//a".
      QV_TRY(
          Visit(dir.get(), n, local + "/" + n, repo_path == "/" ? "/" + n : repo_path + "/" + n));
    }
    return {};
  }

  // The entry `name` of the folder `dir_fd`.
  base::Status Visit(int dir_fd, const std::string& name, const std::string& local,
                     const std::string& repo_path) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(ErrnoError("lstat", local, errno));
    }
    // Folders leave before the link count is looked at, since theirs is often above one merely
    // because of subfolders.
    if (S_ISDIR(st.st_mode)) {
      struct stat now;
      QV_ASSIGN_OR_RETURN(base::Fd dir,
                          OpenSame(dir_fd, name, local, st, O_RDONLY | O_DIRECTORY, &now));
      return VisitDir(dir, now, local, repo_path);
    }
    Change c = Meta(st, repo_path);
    ++stats.entries;
    // Inode numbers are unique only within a device, so the key holds both. The first name is
    // recorded as a normal entry, and later ones only point to its repository path. They count in
    // stats.entries, but their content is neither read nor counted again. If the other names lie
    // outside the tree, the file stays an ordinary one.
    if (st.st_nlink > 1) {
      auto key = std::make_pair(st.st_dev, st.st_ino);
      if (auto it = seen.find(key); it != seen.end()) {
        Change link;
        link.path = repo_path;
        link.kind = "link";
        link.target = it->second;
        changes.push_back(std::move(link));
        return {};
      }
      seen[key] = repo_path;
    }
    if (S_ISREG(st.st_mode)) {
      c.kind = "file";
      if (opts.on_file) opts.on_file(repo_path, false);
      // O_NONBLOCK: a fifo put in the file's place must not stall the walk
      // before the check finds it.
      struct stat now;
      QV_ASSIGN_OR_RETURN(base::Fd fd,
                          OpenSame(dir_fd, name, local, st, O_RDONLY | O_NONBLOCK, &now));
      if (opts.on_file) opts.on_file(repo_path, true);
      QV_ASSIGN_OR_RETURN(auto x, ReadXattrs(fd.get(), "", local));
      c.xattrs = std::move(x);
      QV_TRY(FileContent(fd.get(), local, now, c));
      changes.push_back(std::move(c));
      return {};
    }
    // Other kinds are never opened; their attributes are read through the
    // folder's descriptor, without following the last component.
    QV_ASSIGN_OR_RETURN(auto x,
                        ReadXattrs(-1, fmt::format("/proc/self/fd/{}/{}", dir_fd, name), local));
    c.xattrs = std::move(x);
    if (S_ISLNK(st.st_mode)) {
      c.kind = "symlink";
      // readlinkat adds no NUL and returns the length, to which the buffer is cut: "../small.txt"
      // gets 13 bytes and ends with 12. Some links, such as those in /proc, report a size of 0 and
      // get room for 4096.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = readlinkat(dir_fd, name.c_str(), target.data(), target.size());
      if (n < 0) return Fail(ErrnoError("readlink", local, errno));
      target.resize(static_cast<size_t>(n));
      c.target = target;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      c.kind = S_ISCHR(st.st_mode) ? "char" : "block";
      c.dev_major = major(st.st_rdev);
      c.dev_minor = minor(st.st_rdev);
    } else if (S_ISFIFO(st.st_mode)) {
      c.kind = "fifo";
    } else if (S_ISSOCK(st.st_mode)) {
      c.kind = "socket";
    } else {
      return Fail(base::Errorf("{}: unsupported file type", local));
    }
    changes.push_back(std::move(c));
    return {};
  }
};

// Takes the result of a chown just made, while errno still belongs to it. An ordinary user may not
// give files away, so a failure counts only for root.
base::Status CheckedChown(int rc, const std::string& path) {
  if (rc != 0 && geteuid() == 0) return Fail(ErrnoError("chown", path, errno));
  return {};
}

// Must run after the owner is set, because Linux removes security.capability when a file changes
// owner. Only a "user." attribute on something other than a symbolic link can fail the export;
// Linux does not allow those on links.
base::Status WriteXattrs(const std::string& path, const Inode& ino, bool privileged) {
  for (const auto& [name, value] : ino.xattrs) {
    if (!privileged && PrivilegedXattr(name)) continue;
    if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      if (!name.starts_with("user.") || ino.kind == "symlink") continue;  // best effort
      return Fail(ErrnoError("setxattr " + name, path, errno));
    }
  }
  return {};
}

base::Status SetTimes(const std::string& path, const Inode& ino) {
  struct timespec ts[2];
  ts[0].tv_sec = ino.atime_ns / 1'000'000'000;
  ts[0].tv_nsec = ino.atime_ns % 1'000'000'000;
  ts[1].tv_sec = ino.mtime_ns / 1'000'000'000;
  ts[1].tv_nsec = ino.mtime_ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder, which
  // utimensat rejects. -500000000 gives 0 s and -500000000 ns, corrected here to -1 s and
  // 500000000 ns.
  for (auto& t : ts) {
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1'000'000'000;
      t.tv_sec -= 1;
    }
  }
  if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("utimensat", path, errno));
  }
  return {};
}

// write may take less than it was offered: if 4 of 10 bytes go out, the next call starts at offset
// 4.
base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(ErrnoError("write", path, errno));
    off += static_cast<size_t>(w);
  }
  return {};
}

// O_EXCL makes the call fail if anything already has this name. The file stays at 0600 while it is
// filled and gets its real mode at the end. Without a blob id it stays empty.
base::Status WriteContent(Store& store, const std::string& path, const Inode& ino, mode_t perm) {
  base::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(ErrnoError("create", path, errno));
  if (ino.blob_oid) {
    QV_ASSIGN_OR_RETURN(std::string data, store.blobs().Read(*ino.blob_oid));
    if (ino.encoding == "chunked") {
      QV_ASSIGN_OR_RETURN(chunk::Manifest m, chunk::DecodeManifest(data));
      // Chunks are written in manifest order, with one held in memory at a time.
      for (const auto& c : m.chunks) {
        QV_ASSIGN_OR_RETURN(std::string part, store.blobs().Read(c.oid));
        QV_TRY(WriteAll(fd.get(), part, path));
      }
    } else {
      QV_TRY(WriteAll(fd.get(), data, path));
    }
  }
  // The owner comes before the mode, because a chown can clear the set-user-ID and set-group-ID
  // bits.
  QV_TRY(CheckedChown(fchown(fd.get(), static_cast<uid_t>(ino.uid), static_cast<gid_t>(ino.gid)),
                      path));
  if (fchmod(fd.get(), perm) != 0) return Fail(ErrnoError("chmod", path, errno));
  return {};
}

}  // namespace

base::Result<ImportStats> ImportTree(Store& store, const RepoRef& repo, int64_t snap,
                                     const std::string& src_dir, const ImportOptions& opts) {
  // A symbolic link naming the tree is followed once, for the root only.
  base::Fd root(open(src_dir.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!root.valid()) return Fail(ErrnoError("open", src_dir, errno));
  struct stat st;
  if (fstat(root.get(), &st) != 0) return Fail(ErrnoError("stat", src_dir, errno));
  // O_NONBLOCK above lets the open return even for a fifo, and this check then turns away whatever
  // is not a folder.
  if (!S_ISDIR(st.st_mode)) return Fail(base::Errorf("{}: not a directory", src_dir));
  Walker w{store, repo, opts, {}, {}, {}, {}, {}};
  QV_TRY(w.VisitDir(root, st, src_dir, "/"));
  for (auto& t : w.dir_times) w.changes.push_back(std::move(t));
  QV_TRY(store.ApplyBatch(repo.id, snap, w.changes, {"import", repo.owner}, w.blobs));
  return w.stats;
}

// An error ends the export at once and leaves what was already written in dest_dir.
base::Result<ExportStats> ExportTree(Store& store, int64_t snap, const std::string& dest_dir,
                                     const ExportOptions& opts) {
  // An existing path is accepted here; if it is not a folder, the opendir below fails.
  if (mkdir(dest_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", dest_dir, errno));
  }
  {
    DIR* d = opendir(dest_dir.c_str());
    if (!d) return Fail(ErrnoError("opendir", dest_dir, errno));
    bool empty = true;
    while (dirent* ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") empty = false;
    }
    closedir(d);
    if (!empty) return Fail(base::Errorf("export: {} is not empty", dest_dir));
  }
  const bool privileged = opts.preserve_privileges;
  // Without privileges, set-user-ID and set-group-ID bits are dropped.
  auto perm_of = [&](const Inode& ino) {
    // The sticky bit survives either way: 06755 becomes 0755, while 01777 stays as it is.
    return static_cast<mode_t>(ino.mode & (privileged ? 07777 : 01777));
  };
  ExportStats stats;
  std::map<std::string, std::string> first_name;  // inode id -> exported path
  std::vector<std::pair<std::string, Inode>> dirs;
  QV_TRY(store.ForEachEntry(snap, [&](const EntryRow& e) -> base::Status {
    // Entry paths are clean repository paths (no "." or ".." parts), so
    // they stay inside dest_dir.
    std::string p = e.path == "/" ? dest_dir : dest_dir + e.path;
    const Inode& ino = e.inode;
    if (ino.kind == "dir") {
      // mkdir makes one level only, so ForEachEntry has to yield a folder before its content. With
      // 0700 the folder can be filled even if its final mode is read-only.
      if (e.path != "/" && mkdir(p.c_str(), 0700) != 0) return Fail(ErrnoError("mkdir", p, errno));
      // The destination folder keeps its own mode, owner and attributes.
      if (e.path != "/" || privileged) dirs.emplace_back(p, ino);
      return {};
    }
    // This comes before the hard link lookup, so each name of a skipped device counts.
    if ((ino.kind == "char" || ino.kind == "block") && !privileged) {
      if (stats.skipped_devices++ == 0) stats.first_skipped = e.path;
      return {};
    }
    // Owner, mode, times and attributes belong to the inode and were set with its first name, so a
    // further name needs only the link.
    if (auto it = first_name.find(ino.inode_id); it != first_name.end()) {
      if (link(it->second.c_str(), p.c_str()) != 0) return Fail(ErrnoError("link", p, errno));
      return {};
    }
    first_name[ino.inode_id] = p;
    mode_t perm = perm_of(ino);
    if (ino.kind == "file") {
      QV_TRY(WriteContent(store, p, ino, perm));
    } else if (ino.kind == "symlink") {
      if (symlink(ino.target.value_or("").c_str(), p.c_str()) != 0) {
        return Fail(ErrnoError("symlink", p, errno));
      }
      QV_TRY(CheckedChown(
          lchown(p.c_str(), static_cast<uid_t>(ino.uid), static_cast<gid_t>(ino.gid)), p));
    } else {
      // A kind that matches none of these is created as a socket. The device number matters only
      // for "char" and "block".
      mode_t type = ino.kind == "fifo"    ? S_IFIFO
                    : ino.kind == "char"  ? S_IFCHR
                    : ino.kind == "block" ? S_IFBLK
                                          : S_IFSOCK;
      dev_t dev = makedev(static_cast<unsigned>(ino.dev_major.value_or(0)),
                          static_cast<unsigned>(ino.dev_minor.value_or(0)));
      if (mknod(p.c_str(), type | perm, dev) != 0) return Fail(ErrnoError("mknod", p, errno));
      QV_TRY(CheckedChown(
          lchown(p.c_str(), static_cast<uid_t>(ino.uid), static_cast<gid_t>(ino.gid)), p));
      // mknod applies the umask, which at 022 would turn 0666 into 0644, and the chown can clear
      // bits too, so the mode is set once more.
      if (chmod(p.c_str(), perm) != 0) return Fail(ErrnoError("chmod", p, errno));
    }
    QV_TRY(WriteXattrs(p, ino, privileged));
    return SetTimes(p, ino);
  }));
  // Directories last and deepest first, so adding entries does not move
  // their times again.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const auto& [p, ino] = *it;
    QV_TRY(CheckedChown(lchown(p.c_str(), static_cast<uid_t>(ino.uid), static_cast<gid_t>(ino.gid)),
                        p));
    if (chmod(p.c_str(), perm_of(ino)) != 0) return Fail(ErrnoError("chmod", p, errno));
    QV_TRY(WriteXattrs(p, ino, privileged));
    QV_TRY(SetTimes(p, ino));
  }
  return stats;
}

}  // namespace quorvel::server
