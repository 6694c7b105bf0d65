// The cache's lost+found: where local content that could not be committed
// goes instead of being thrown away. Two kinds arrive here:
//   * the staged bytes of a write handle whose final commit failed, named
//     after the repository and path ("o%2Fr%2Fd%2Ff@<stamp>");
//   * the staging file of a writer that never closed because its process
//     died, found when a cache opens the shared blob directory next
//     ("interrupted-<staging name>@<stamp>"; the path is not known).
// Nothing here is ever cleaned automatically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::cache {

// "o%2Fr%2Fd%2Ff": the repository and the path in one file name, "%" and
// "/" percent-encoded so the name is unambiguous and holds no "/". Very long
// names keep their start and end.
std::string LostFoundStem(std::string_view repo, std::string_view path);

// The start of the name of a working copy a crashed writer left behind.
inline constexpr std::string_view kInterruptedPrefix = "interrupted-";

// "20261215T165200.123456789Z": a UTC stamp for file names.
std::string FileStamp(int64_t ns);

// Moves the file `from` into `dir` (created 0700 when missing) as `stem`,
// or `stem`-2, -3 ... when that name is taken: a hard link then removal of
// `from`, or a synced copy when `dir` is on another file system. Returns
// the new path; on failure `from` stays where it was.
base::Result<std::string> MoveToLostFound(const std::string& from, const std::string& dir,
                                          const std::string& stem);

}  // namespace quorvel::cache
