// Eventually: polls a condition that other threads or processes make true
// until it holds or a deadline passes. The pause between two polls only
// spaces them out; no outcome depends on its length, since the answer is
// the condition itself, read once more at the deadline.
//
//   ASSERT_TRUE(testkit::Eventually([&] { return c->Pending() == 0; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::testkit {

inline constexpr std::chrono::milliseconds kEventuallyBound{30'000};
inline constexpr std::chrono::milliseconds kEventuallyPoll{5};

// True as soon as `cond` holds; false when it still does not at `bound`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = kEventuallyBound,
                       std::chrono::milliseconds poll = kEventuallyPoll) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace quorvel::testkit
