// FanOut: runs one call per index of a batch on a few threads at once and
// ends at the first failure, for a caller that sends a batch's requests
// side by side (the lookups of a rebase, the puts of an upload).
//
//   QV_TRY(base::FanOut(ctx, paths.size(), 32,
//                       [&](const base::Context& run, size_t i) -> base::Status {
//                         return Look(run, paths[i]);
//                       }));
//
// The calls run on a WorkerPool of at most k - 1 threads and on the calling
// thread, which takes items as well: at most k run at once. Every thread
// is joined before FanOut returns. Holds no lock while `fn` runs.
#pragma once

#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::base {

// Calls fn(run, i) once for each i in [0, n), at most `k` at once (1 when
// k is 0), in order of i as threads come free. `run` is a child of `ctx`
// that the first failing call cancels, so that running calls end and no
// further call starts; it ends as well when `ctx` does. Returns the error
// of the first call that failed, else the error of `ctx` when it ended,
// else success.
Status FanOut(const Context& ctx, size_t n, size_t k,
              const std::function<Status(const Context& run, size_t i)>& fn);

}  // namespace quorvel::base
