/*
 * Defines the sentinel errors that let callers tell these path failures apart from any other
 * error.
 */
#include "cache/db/errors.h"

namespace quorvel::cache {

const base::Error ErrNotFound = base::Error::Sentinel("cache: not found");
const base::Error ErrNotEmpty = base::Error::Sentinel("cache: directory not empty");
const base::Error ErrIsDir = base::Error::Sentinel("cache: is a directory");

}  // namespace quorvel::cache
