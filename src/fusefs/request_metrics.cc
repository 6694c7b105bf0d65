/*
 * Turns each timed request into updates of three metric series chosen by operation. RequestTimer
 * clears the thread's noted errno and starts a steady clock; NoteReplyError may set the errno
 * while the operation runs, and the destructor reads it afterwards. The error count therefore
 * depends on the reply being noted on the thread that holds the timer.
 */
#include "fusefs/request_metrics.h"

#include <array>
#include <iterator>

#include "base/metrics.h"

namespace quorvel::fusefs {

namespace {

// Indexed by the value of Op, so the order must follow the enum. The assertion catches a differing
// count, but not two names swapped.
constexpr const char* kOpNames[] = {
    "lookup",      "forget",     "forget_multi", "getattr", "setattr",  "readlink", "mknod",
    "mkdir",       "unlink",     "rmdir",        "symlink", "rename",   "link",     "open",
    "read",        "write",      "flush",        "release", "fsync",    "opendir",  "readdir",
    "readdirplus", "releasedir", "fsyncdir",     "statfs",  "setxattr", "getxattr", "listxattr",
    "removexattr", "access",     "create"};
static_assert(std::size(kOpNames) == static_cast<size_t>(Op::kEnd));

// The error the current request of this thread was answered with (0 for
// none), read by RequestTimer once the operation returns.
thread_local int t_reply_errno = 0;

}  // namespace

const char* OpName(Op op) { return kOpNames[static_cast<size_t>(op)]; }

// The table is built on the first call, which C++ makes safe against concurrent first calls; later
// calls only index it. Op::kEnd is not a valid argument, as it lies one past the last entry.
const OpMetrics& MetricsOf(Op op) {
  static const auto kAll = [] {
    std::array<OpMetrics, static_cast<size_t>(Op::kEnd)> all;
    base::Metrics& m = base::Metrics::Global();
    for (size_t i = 0; i < all.size(); i++) {
      const base::Labels labels = {{"op", kOpNames[i]}};
      all[i].requests = &m.GetCounter("quorvel_fuse_requests_total",
                                      "FUSE requests answered, by operation.", labels);
      all[i].errors = &m.GetCounter("quorvel_fuse_errors_total",
                                    "FUSE requests answered with an error, by operation.", labels);
      all[i].seconds = &m.GetHistogram(
          "quorvel_fuse_request_duration_seconds",
          "Time from a FUSE request's arrival to its answer, by operation.", labels);
    }
    return all;
  }();
  return kAll[static_cast<size_t>(op)];
}

void NoteReplyError(int err) {
  // A zero does not erase an error noted earlier in the same request; of several nonzero ones the
  // last stays.
  if (err != 0) t_reply_errno = err;
}

RequestTimer::RequestTimer(Op op) : m_(MetricsOf(op)) {
  // The thread may still hold an errno from before, which would be counted against this request.
  t_reply_errno = 0;
  start_ = std::chrono::steady_clock::now();
}

RequestTimer::~RequestTimer() {
  m_.seconds->Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  m_.requests->Inc();
  if (t_reply_errno != 0) m_.errors->Inc();
}

}  // namespace quorvel::fusefs
