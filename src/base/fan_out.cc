#include "base/fan_out.h"

#include <algorithm>
#include <optional>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"

namespace quorvel::base {

namespace {

// The error of the first call that failed, noted from any thread. mu_ is a
// leaf lock guarding it.
class FirstError {
 public:
  void Note(const Error& e) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (!first_) first_ = e;
  }
  std::optional<Error> Get() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return first_;
  }

 private:
  mutable Mutex mu_;
  std::optional<Error> first_ GUARDED_BY(mu_);
};

}  // namespace

Status FanOut(const Context& ctx, size_t n, size_t k,
              const std::function<Status(const Context& run, size_t i)>& fn) {
  if (n == 0) return {};
  const size_t threads = std::clamp<size_t>(k, 1, n);
  const Context run = ctx.WithCancel();
  FirstError first;
  auto one = [&](size_t i) {
    if (run.Done()) return;
    Status st = fn(run, i);
    if (st) return;
    // Noted before the others are cancelled: their cancellation never wins.
    first.Note(st.error());
    run.Cancel();
  };
  // Every index is queued before a worker starts, so that the queue,
  // bounded by the batch, never refuses one and the calling thread finds
  // it empty only once every call has been taken: Stop then drops nothing
  // and joins the workers when their last calls have returned (the calls
  // use `run`, which the pool's own context does not end).
  WorkerPool<size_t> pool(static_cast<int>(threads - 1), n);
  for (size_t i = 0; i < n; i++) (void)pool.TryPush(i);
  pool.Start([&](size_t& i) { one(i); });
  while (std::optional<size_t> i = pool.TryPop()) one(*i);
  pool.Stop();
  run.Cancel();
  if (std::optional<Error> e = first.Get()) return Fail(*e);
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  return {};
}

}  // namespace quorvel::base
