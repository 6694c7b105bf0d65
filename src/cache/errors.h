// Error values of the cache's local changes that callers compare against
// with Error::Is (ErrNotFound lives in cache.h with the lookups).
#pragma once

#include "base/error.h"

namespace quorvel::cache {

// "cache: directory not empty": removing a directory that has children.
extern const base::Error ErrNotEmpty;
// "cache: is a directory": opening a directory for writing.
extern const base::Error ErrIsDir;

}  // namespace quorvel::cache
