// Small file helpers over POSIX calls, with errors as values.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::base {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns 0,
// or the errno of the failed write.
int WriteAll(int fd, std::string_view data);

// The whole file. A missing file is an error carrying ENOENT
// ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` atomically: writes a scratch file beside it with `mode`,
// fsyncs it and renames it into place.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// mkdir -p with `mode` for every created directory (before the umask).
Status MakeDirs(const std::string& path, mode_t mode);

// Lexical path join: non-empty elements joined with "/", then cleaned.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Lexical clean: repeated "/" collapsed, "." dropped, ".." resolved, no
// trailing "/"; "" becomes ".".
std::string CleanLexically(std::string_view p);

}  // namespace quorvel::base
