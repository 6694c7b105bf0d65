// Paths inside a repository: absolute, "/"-separated, "/" being the root.
// Request paths are normalised here once; everything behind this point may
// assume a clean path.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvel::server {

// The longest name a mount can hold (NAME_MAX), and a bound on a whole
// path: a mount makes trees of any depth one name at a time, so the bound
// only keeps a request of reasonable size. A path inside a request's URL is
// bounded sooner, by the 8 KiB request line the HTTP server reads.
inline constexpr size_t kMaxNameLen = 255;
inline constexpr size_t kMaxPathLen = 64 * 1024;
// The longest link target (PATH_MAX): what readlink can hand back.
inline constexpr size_t kMaxTargetLen = 4096;

// "" and "/" give "/"; a missing leading "/" is added, repeated and trailing
// "/" are dropped. "." and ".." components and NUL bytes are refused (400
// EINVAL): a repository path never walks upwards. So are names longer than
// kMaxNameLen bytes and paths longer than kMaxPathLen bytes.
base::Result<std::string> NormalizePath(std::string_view raw);

// Parent and last component of a clean path; the root's parent is "".
std::pair<std::string, std::string> SplitPath(const std::string& path);

// Bounds of the byte-ordered open interval (lo, hi) that holds exactly the
// strict descendants of `path` (query with path > lo AND path < hi).
std::pair<std::string, std::string> DescendantRange(const std::string& path);

// True when `path` equals `root` or lies below it.
bool IsWithin(const std::string& path, const std::string& root);

}  // namespace quorvel::server
