// Latch: a count that some threads bring down to zero while others wait for
// it, so that a test orders events across threads instead of sleeping. Every
// wait is bounded and says whether the latch opened: a fault fails the test
// at that point instead of hanging it.
//
//   testkit::Latch inside, release;
//   hook = [&] { inside.CountDown(); EXPECT_TRUE(release.Wait()); };
//   ASSERT_TRUE(inside.Wait());  // the other thread is held in the hook
//   ...                          // act while it is held
//   release.CountDown();
//
// Thread-safe. mu_ guards count_; it is a leaf lock, and no callback runs
// under it.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/mutex.h"

namespace quorvel::testkit {

class Latch {
 public:
  // Long enough for any working interleaving on a loaded machine; a wait
  // that needs more has met a fault.
  static constexpr std::chrono::milliseconds kWaitBound{30'000};

  explicit Latch(int count = 1) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Brings the count down by `n` (not below zero); the waiters go on once
  // it reaches zero.
  void CountDown(int n = 1) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    count_ = count_ > n ? count_ - n : 0;
    if (count_ == 0) cv_.SignalAll();
  }

  // Waits until the count is zero, `bound` at most; true when it is.
  [[nodiscard]] bool Wait(std::chrono::milliseconds bound = kWaitBound) const EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    base::MutexLock l(&mu_);
    while (count_ > 0) {
      if (!cv_.WaitUntil(&mu_, deadline)) break;  // timed out
    }
    return count_ == 0;
  }

  // As Wait, ending early when `ctx` is done; true only when the latch
  // opened.
  [[nodiscard]] bool Wait(const base::Context& ctx,
                          std::chrono::milliseconds bound = kWaitBound) const EXCLUDES(mu_) {
    // Registered before mu_ is taken: the callback takes mu_, and runs at
    // once when ctx has already ended.
    auto wake = ctx.OnDone([this] {
      base::MutexLock l(&mu_);
      cv_.SignalAll();
    });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    base::MutexLock l(&mu_);
    while (count_ > 0 && !ctx.Done()) {
      if (!cv_.WaitUntil(&mu_, deadline)) break;  // timed out
    }
    return count_ == 0;
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  int count_ GUARDED_BY(mu_);
};

}  // namespace quorvel::testkit
