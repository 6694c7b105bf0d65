// Context: the cancellation token passed first to every call that may wait
// on the network or on the flusher.
//
// A Context carries a deadline, a cancel signal and a parent. It is a cheap
// handle to shared state; copies observe the same token. A child is done when
// its parent is done, when it is cancelled itself or when its deadline passes.
// Once done, Err() is ErrCanceled or ErrDeadlineExceeded and never changes.
//
//   Context ctx = Context::Background().WithTimeout(30s);
//   auto reg = ctx.OnDone([&] { cv.notify_all(); });   // wake-up
//   if (ctx.WaitFor(200ms)) return Fail(ctx.Err());
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace quorvel::base {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never done, no deadline.
  static Context Background();

  // A child that is done when Cancel() is called on it (or its parent ends).
  Context WithCancel() const;
  // A child that also ends at `deadline` (or earlier if the parent does).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // Ends this context and its children with ErrCanceled. Harmless when done.
  void Cancel() const;

  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or an empty optional while not done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  // Blocks until done.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // already ended). Callbacks run on the thread that ends the context: the
  // one calling Cancel() (here or on an ancestor) or the deadline timer's.
  // Done(), Err() and the waits never run them, so those may be called while
  // holding a lock that a callback takes. The callback runs without any lock
  // of the context held.
  // Destroying the Registration unregisters it; it waits for a running
  // callback to finish, so `fn` may use objects that outlive the Registration.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // A child ending with this context; `own_deadline` when `deadline` is
  // earlier than this context's and needs its own timer entry.
  Context Child(std::optional<Clock::time_point> deadline, bool own_deadline) const;
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  Registration(std::shared_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

namespace internal {

// Test hooks for the one thread that ends contexts at their deadline.
struct DeadlineTimerStats {
  size_t pending;    // deadlines of live contexts not yet reached
  uint64_t wakeups;  // times the timer thread was signalled to look again
};
DeadlineTimerStats DeadlineTimerStatsForTest();
// While paused, the timer ends no context (the clock still does for Err()).
void PauseDeadlineTimerForTest(bool paused);

}  // namespace internal

}  // namespace quorvel::base
