#include "base/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

// The calls of one FanOut: which indexes ran, on which threads, and how
// many ran at once at most.
class Calls {
 public:
  explicit Calls(size_t n) : ran_(n) {}

  void Enter(size_t i) {
    ran_[i]++;
    const int now = ++running_;
    int peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    std::lock_guard<std::mutex> l(mu_);
    threads_.insert(std::this_thread::get_id());
  }
  void Leave() { --running_; }

  std::vector<size_t> Ran() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < ran_.size(); i++) {
      for (int k = 0; k < ran_[i].load(); k++) out.push_back(i);
    }
    return out;
  }
  int running() const { return running_.load(); }
  int peak() const { return peak_.load(); }
  size_t threads() {
    std::lock_guard<std::mutex> l(mu_);
    return threads_.size();
  }

 private:
  std::vector<std::atomic<int>> ran_;
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
  std::mutex mu_;
  std::set<std::thread::id> threads_;  // guarded by mu_
};

std::vector<size_t> Range(size_t from, size_t to) {
  std::vector<size_t> out;
  for (size_t i = from; i < to; i++) out.push_back(i);
  return out;
}

TEST(FanOutTest, EveryIndexRunsOnceOnAtMostKThreads) {
  struct Case {
    size_t n, k;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {5, 1}, {5, 0}, {100, 4}, {3, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " k=" << c.k);
    Calls calls(c.n);
    Status st = FanOut(Context::Background(), c.n, c.k, [&](const Context&, size_t i) -> Status {
      calls.Enter(i);
      calls.Leave();
      return {};
    });
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(calls.Ran(), Range(0, c.n));
    EXPECT_LE(calls.threads(), std::max<size_t>(c.k, 1));
  }
}

// Every call waits until k run at once, so that k threads must be there;
// a (k+1)th thread would show in the peak or in the threads that ran calls.
TEST(FanOutTest, ConcurrentCallsRunKAtOnce) {
  constexpr size_t kN = 24, kK = 4;
  Calls calls(kN);
  std::atomic<size_t> arrivals{0};
  std::latch k_in(kK);
  Status st = FanOut(Context::Background(), kN, kK, [&](const Context&, size_t i) -> Status {
    calls.Enter(i);
    if (arrivals++ < kK) k_in.count_down();
    k_in.wait();
    calls.Leave();
    return {};
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(calls.peak(), static_cast<int>(kK));
  EXPECT_EQ(calls.threads(), kK);
  EXPECT_EQ(calls.Ran(), Range(0, kN));
}

// The first failure cancels the calls running (their cancellation is not
// what is returned) and no later call starts.
TEST(FanOutTest, ConcurrentFirstErrorStopsTheRest) {
  const Error boom("boom");
  {
    SCOPED_TRACE("one at a time, in order");
    Calls calls(10);
    Status st = FanOut(Context::Background(), 10, 1, [&](const Context&, size_t i) -> Status {
      calls.Enter(i);
      calls.Leave();
      if (i == 2) return Fail(boom);
      return {};
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(boom));
    EXPECT_EQ(calls.Ran(), Range(0, 3));
  }
  {
    SCOPED_TRACE("three at once; the others wait for the cancellation");
    constexpr size_t kK = 3;
    Calls calls(20);
    std::latch all_in(kK);
    Status st = FanOut(Context::Background(), 20, kK, [&](const Context& run, size_t i) -> Status {
      calls.Enter(i);
      if (i < kK) all_in.count_down();
      all_in.wait();
      Status out;
      if (i == 1) {
        out = Fail(boom);
      } else {
        run.Wait();
        out = Fail(*run.Err());
      }
      calls.Leave();
      return out;
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(boom)) << st.error().message();
    EXPECT_EQ(calls.Ran(), Range(0, kK));
    EXPECT_EQ(calls.running(), 0);  // every call ended before FanOut returned
  }
}

// A context that ends stops the calls not yet started, and its error is
// returned even when the calls running give up without one.
TEST(FanOutTest, ConcurrentCancellationStopsTheRest) {
  {
    SCOPED_TRACE("cancelled before");
    Context ctx = Context::Background().WithCancel();
    ctx.Cancel();
    Calls calls(5);
    Status st = FanOut(ctx, 5, 2, [&](const Context&, size_t i) -> Status {
      calls.Enter(i);
      calls.Leave();
      return {};
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrCanceled));
    EXPECT_TRUE(calls.Ran().empty());
  }
  {
    SCOPED_TRACE("cancelled while three run");
    constexpr size_t kK = 3;
    Context ctx = Context::Background().WithCancel();
    Calls calls(20);
    std::latch all_in(kK);
    Status st = FanOut(ctx, 20, kK, [&](const Context& run, size_t i) -> Status {
      calls.Enter(i);
      if (i < kK) all_in.count_down();
      all_in.wait();
      if (i == 0) ctx.Cancel();
      run.Wait();
      calls.Leave();
      return {};
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrCanceled));
    EXPECT_EQ(calls.Ran(), Range(0, kK));
  }
}

}  // namespace
}  // namespace quorvel::base
