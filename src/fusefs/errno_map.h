// The one translation of errors into the negated Linux error numbers that
// filesystem operations return. Every operation of the adapter that fails
// passes its error through Errno, so the mapping lives in exactly one place.
#pragma once

#include "base/error.h"

namespace quorvel::fusefs {

// 0 for no error, else a negated errno. Cache sentinels come first (a
// missing path is -ENOENT), then the service's error code, then its HTTP
// status; anything else (time-outs, cancellations, network, database and
// file errors) is -EIO.
int Errno(const base::Error& err);
int Errno(const base::Error* err);

// The same for the error of a Result or Status, 0 when it holds a value.
template <class R>
int ErrnoOf(const R& r) {
  return r.has_value() ? 0 : Errno(r.error());
}

}  // namespace quorvel::fusefs
