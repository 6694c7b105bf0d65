// Request metrics: how many FUSE requests of each operation the host
// answered, how many of them with an error, and how long each took, as the
// series quorvel_fuse_requests_total, quorvel_fuse_errors_total and
// quorvel_fuse_request_duration_seconds of base::Metrics::Global() with an
// "op" label.
//
// The host's callbacks are registered as Timed<Op::kX, OpX>::Call; every
// error reply of a request notes its errno with NoteReplyError on the
// request's own thread, so that Timed can tell an answered error from a
// success once the callback returns.
//
// Thread-safety: no locks. The series are looked up once and updated with
// relaxed atomics; the error of the current request is thread-local.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvel::base {
class Counter;
class Histogram;
}  // namespace quorvel::base

namespace quorvel::fusefs {

// The operations the host counts.
enum class Op {
  kLookup,
  kForget,
  kForgetMulti,
  kGetattr,
  kSetattr,
  kReadlink,
  kMknod,
  kMkdir,
  kUnlink,
  kRmdir,
  kSymlink,
  kRename,
  kLink,
  kOpen,
  kRead,
  kWrite,
  kFlush,
  kRelease,
  kFsync,
  kOpendir,
  kReaddir,
  kReaddirplus,
  kReleasedir,
  kFsyncdir,
  kStatfs,
  kSetxattr,
  kGetxattr,
  kListxattr,
  kRemovexattr,
  kAccess,
  kCreate,
  kEnd
};

// The name of `op` in the metrics' "op" label ("lookup", "forget_multi").
const char* OpName(Op op);

// The series of one operation, looked up once.
struct OpMetrics {
  base::Counter* requests;
  base::Counter* errors;
  base::Histogram* seconds;
};
const OpMetrics& MetricsOf(Op op);

// Notes that the current request of this thread is answered with the
// errno `err` (0 notes nothing).
void NoteReplyError(int err);

// Counts one request of `op` on this thread: from construction, which
// forgets any error noted before, to destruction, which records the
// request, its latency and whether an error was noted meanwhile.
class RequestTimer {
 public:
  explicit RequestTimer(Op op);
  ~RequestTimer();
  RequestTimer(const RequestTimer&) = delete;
  RequestTimer& operator=(const RequestTimer&) = delete;

 private:
  const OpMetrics& m_;
  std::chrono::steady_clock::time_point start_;
};

// The operation `Fn` as the session calls it, counted as `kOp`.
template <Op kOp, auto Fn>
struct Timed;
template <Op kOp, class Req, class... Args, void (*Fn)(Req, Args...)>
struct Timed<kOp, Fn> {
  static void Call(Req req, Args... args) {
    RequestTimer timer(kOp);
    Fn(req, args...);
  }
};

}  // namespace quorvel::fusefs
