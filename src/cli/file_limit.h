// The process's limit on open descriptors. A mount keeps chunk files,
// blob files and the database open for many readers at once; the usual soft
// limit (1024) is far below what the system allows, and running out shows
// up as EIO to the reader. The program raises it once at start.
#pragma once

#include "base/error.h"

namespace quorvel::cli {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's
// per-process ceiling when the hard limit is unlimited). Never lowers it.
base::Status RaiseOpenFileLimit();

}  // namespace quorvel::cli
