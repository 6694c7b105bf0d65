// Error values of the cache that callers compare against with Error::Is,
// anywhere in an error's chain.
#pragma once

#include "base/error.h"

namespace quorvel::cache {

// "cache: not found": the path does not exist.
extern const base::Error ErrNotFound;
// "cache: directory not empty": removing a directory that has children.
extern const base::Error ErrNotEmpty;
// "cache: is a directory": opening a directory for writing.
extern const base::Error ErrIsDir;

}  // namespace quorvel::cache
