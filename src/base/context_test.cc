#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_queue.h"

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParent) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(1h);
  Context other = Context::Background().WithCancel();
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_FALSE(other.Done());
  EXPECT_FALSE(Context::Background().Done());
  child.Cancel();  // harmless
  EXPECT_TRUE(parent.Err()->Is(ErrCanceled));
}

TEST(ContextTest, DeadlineEndsWithItsOwnError) {
  Context ctx = Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // A child cannot extend its parent's deadline.
  Context child = ctx.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
  Context expired = Context::Background().WithTimeout(-1s);
  EXPECT_TRUE(expired.Done());
}

TEST(ContextTest, ConcurrentOnDoneWakesWaiter) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  auto reg = ctx.OnDone([&] { calls++; });
  auto dropped = ctx.OnDone([&] { calls += 100; });
  dropped.Reset();
  std::thread t([&] { ctx.Wait(); });
  std::this_thread::sleep_for(10ms);
  ctx.Cancel();
  t.join();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a finished context runs the callback at once.
  auto late = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, ConcurrentQueuePopEndsOnCancel) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  Context ctx = Context::Background().WithCancel();
  EXPECT_EQ(q.Pop(ctx), 1);
  EXPECT_EQ(q.Pop(ctx), 2);
  std::thread t([&] { std::this_thread::sleep_for(10ms); ctx.Cancel(); });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  t.join();
}

}  // namespace
}  // namespace quorvel::base
