/*
 * Wraps POSIX file calls so that open and close failures come back as errors naming the path,
 * while a failed stat or directory listing yields just -1 or an empty list.
 */
#include "cache/content/blob_file_ops.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string_view>

namespace quorvel::cache::blob_files {

base::Result<base::Fd> OpenReadOnly(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  return fd;
}

base::Status CloseFd(base::Fd& fd, const std::string& path) {
  // Ownership is given up first, so the descriptor is not closed a second time when `fd` goes
  // away, even if close fails.
  int raw = fd.Release();
  if (raw >= 0 && ::close(raw) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return {};
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    // This view points into readdir's entry, which the next call may overwrite; emplace_back
    // copies it.
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

int64_t MtimeNs(const struct stat& st) {
  // Widened before multiplying, so a 32-bit time_t cannot overflow; 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace quorvel::cache::blob_files
