/*
 * Wraps POSIX file calls in owned descriptors and error values, and tidies paths as plain text.
 * Failed system calls are reported with the path and errno, except in WriteAll, which returns the
 * bare errno for its caller to name. The path functions at the end never touch the file system, so
 * they take no account of symbolic links.
 */
#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/cleanup.h"
#include "base/encoding.h"
#include "base/random.h"

namespace quorvel::base {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Release empties the source before Reset stores the descriptor, so the two objects never both
  // own it.
  if (this != &o) Reset(o.Release());
  return *this;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto rnd = RandomBytes(6);
  if (!rnd) return Fail(rnd.error());
  // The scratch file sits in the target's directory because rename cannot cross file systems.
  std::string tmp = path + ".tmp-" + HexEncode(*rnd);
  // O_EXCL makes the open fail if the name is already there, so another writer's scratch file is
  // not overwritten.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(ErrnoError("open", tmp, errno));
  // The temporary file goes on every way out but the one where it took its name.
  Cleanup remove_tmp([&] { ::unlink(tmp.c_str()); });
  // open applies the umask to mode; fchmod then sets the exact bits.
  if (::fchmod(fd.get(), mode) != 0) return Fail(ErrnoError("chmod", tmp, errno));
  if (int err = WriteAll(fd.get(), data); err != 0) return Fail(ErrnoError("write", tmp, err));
  // Must come before the rename, or a crash could leave path naming a file whose data never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", tmp, errno));
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(ErrnoError("rename", path, errno));
  remove_tmp.Cancel();
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // A slash at index 0 means the parent is the root, which needs no creating.
  if (slash != std::string::npos && slash > 0) {
    QV_TRY(MakeDirs(path.substr(0, slash), mode));
  }
  // EEXIST is accepted because another process may have made the directory since the stat, or
  // because path ends in a slash: for "a/b/" the recursion has just made "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", path, errno));
  }
  return {};
}

std::string CleanLexically(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." cancels the last kept name. With none left, a rooted path drops it and a relative one
      // keeps it, so "/../a" becomes "/a" and "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Without this, a join of nothing would come back from CleanLexically as ".".
  if (joined.empty()) return "";
  return CleanLexically(joined);
}

}  // namespace quorvel::base
