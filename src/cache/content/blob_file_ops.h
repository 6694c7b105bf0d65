// The small file operations the blob store's parts share (blob_store.h):
// scratch files removed on every way out, read-only opens, closes that
// report their error, directory listings and modification times. Plain
// functions on paths and descriptors; no state, no locks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "base/error.h"
#include "base/file.h"

namespace quorvel::cache::blob_files {

// A guard that removes a scratch file on every way out unless cancelled
// (the file took its name). `path` must outlive the guard.
inline auto RemoveOnExit(const std::string& path) {
  return base::Cleanup([&path] { ::unlink(path.c_str()); });
}

// The file at `path` open for reading; "open <path>: <reason>".
base::Result<base::Fd> OpenReadOnly(const std::string& path);

// Closes a descriptor and reports the close error.
base::Status CloseFd(base::Fd& fd, const std::string& path);

// The size of the file at `path`, or -1 when it cannot be read.
int64_t FileSize(const std::string& path);

// The names in `dir` but "." and ".."; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

// A file's modification time as Unix nanoseconds.
int64_t MtimeNs(const struct stat& st);

}  // namespace quorvel::cache::blob_files
