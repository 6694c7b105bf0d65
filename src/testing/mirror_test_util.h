// A cache fixture that tells foreground service calls (made on threads that
// called MarkForeground) from the refresher's, counts both and holds every
// background call at a gate until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cache/mirror/refresher.h"
#include "cache/writeback/writeback.h"
#include "testing/cache_peer.h"
#include "testing/cache_test_util.h"
#include "testing/eventually.h"
#include "testing/latch.h"

namespace quorvel::cache {

inline thread_local bool tl_foreground = false;

class MirrorTest : public CacheTest {
 public:
  void SetUp() override {
    CacheTest::SetUp();
    MarkForeground();
    src_.SetHook([this](std::string_view op, std::string_view arg, const base::Context& ctx) {
      if (tl_foreground) {
        std::lock_guard<std::mutex> l(mu_);
        fg_[std::string(op)]++;
        return;
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        bg_.push_back(std::string(op) + " " + std::string(arg));
        cv_.notify_all();
      }
      // Held until the gate opens or the call is cancelled.
      (void)gate_.Wait(ctx);
    });
  }
  void TearDown() override {
    OpenGate();
    CacheTest::TearDown();
  }

  static void MarkForeground() { tl_foreground = true; }

  // Foreground calls of `op` so far.
  int Fg(const std::string& op) {
    std::lock_guard<std::mutex> l(mu_);
    return fg_[op];
  }
  // Background calls that have reached the service, as "Op arg".
  std::vector<std::string> Bg() {
    std::lock_guard<std::mutex> l(mu_);
    return bg_;
  }
  // Waits until `n` background calls have reached the service.
  void WaitBackground(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return bg_.size() >= n; }))
        << "background calls: " << bg_.size();
  }
  // Lets every held and later background call through.
  void OpenGate() { gate_.CountDown(); }
  // Waits until the refresher has finished the request with this key.
  void WaitHandled(const std::string& path, bool is_dir) {
    ASSERT_TRUE(testkit::Eventually([&] {
      return !PartsOf(*cache_).refresher->InFlight(path, is_dir);
    })) << path;
  }

  Result<Node> Lookup(const std::string& path) { return cache_->Lookup(ctx_, path); }

 public:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> fg_;  // guarded by mu_
  std::vector<std::string> bg_;    // guarded by mu_
  testkit::Latch gate_;
};

}  // namespace quorvel::cache
