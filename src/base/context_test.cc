#include "base/context.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "testing/eventually.h"

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in the kernel: it has gone
// into a wait and nothing has woken it.
bool Asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');  // the state follows the command name
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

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
  std::atomic<pid_t> waiter{0};
  std::thread t([&] {
    waiter = ThisThread();
    ctx.Wait();
  });
  // Cancelled once the waiter is asleep in its wait.
  EXPECT_TRUE(testkit::Eventually([&] { return waiter != 0 && Asleep(waiter); }));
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
  const pid_t popper = ThisThread();
  std::thread t([&] {
    // Cancelled once the pop is asleep on the empty queue.
    EXPECT_TRUE(testkit::Eventually([&] { return Asleep(popper); }));
    ctx.Cancel();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  t.join();
}

// Holds the deadline timer thread for the scope, so a context can be past its
// deadline without having been ended by the timer.
class TimerPause {
 public:
  TimerPause() { internal::PauseDeadlineTimerForTest(true); }
  ~TimerPause() { internal::PauseDeadlineTimerForTest(false); }
};

TEST(ContextTest, ConcurrentQueueWaitsPastDeadlineBeforeTimerFires) {
  // The queue checks ctx.Done() under its lock, and its wake-up callback takes
  // that lock: asking must not end the context on the asking thread.
  BoundedQueue<int> empty(1), full(1);
  ASSERT_TRUE(full.TryPush(0));
  std::promise<std::thread::id> ran_on;
  std::optional<Context::Registration> reg;
  Context ctx = Context::Background();
  {
    TimerPause pause;
    // Long enough that a loaded machine still registers the callback before
    // the deadline (a context born past its deadline ends at once, on the
    // creating thread).
    ctx = Context::Background().WithTimeout(200ms);
    reg = ctx.OnDone([&] { ran_on.set_value(std::this_thread::get_id()); });
    std::this_thread::sleep_until(*ctx.Deadline());
    // The first to ask are the queues, holding their locks.
    EXPECT_EQ(empty.Pop(ctx), std::nullopt);
    EXPECT_FALSE(full.Push(ctx, 1));
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
    EXPECT_TRUE(ctx.WaitFor(1h));
    ctx.Wait();
    // A child sees its parent's passed deadline too.
    EXPECT_TRUE(ctx.WithCancel().Err()->Is(ErrDeadlineExceeded));
  }
  // The timer thread, not a caller of Err(), runs the callback.
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  // Once the deadline was reported, a cancel does not change the error.
  ctx.Cancel();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineTimerHoldsOnlyPendingContexts) {
  Context first = Context::Background().WithTimeout(1h);
  auto before = internal::DeadlineTimerStatsForTest();
  std::vector<Context> later;
  for (int i = 0; i < 100; i++) later.push_back(Context::Background().WithTimeout(2h + i * 1s));
  auto added = internal::DeadlineTimerStatsForTest();
  EXPECT_EQ(added.pending, before.pending + 100);
  // None of them is earlier than `first`: the timer need not look again.
  EXPECT_EQ(added.wakeups, before.wakeups);
  // Cancelled contexts leave the timer at once, dropped ones when destroyed.
  for (int i = 0; i < 50; i++) later[i].Cancel();
  EXPECT_EQ(internal::DeadlineTimerStatsForTest().pending, before.pending + 50);
  later.clear();
  EXPECT_EQ(internal::DeadlineTimerStatsForTest().pending, before.pending);
  // An earlier deadline does wake it, and still ends on time.
  Context soon = Context::Background().WithTimeout(10ms);
  EXPECT_EQ(internal::DeadlineTimerStatsForTest().wakeups, before.wakeups + 1);
  std::promise<void> ended;
  auto reg = soon.OnDone([&] { ended.set_value(); });
  ended.get_future().wait();
  EXPECT_TRUE(soon.Err()->Is(ErrDeadlineExceeded));
}

// The deadline timer's thread is joined when the process exits. The check
// runs in a fresh copy of this test program: its own exit handler, installed
// before the timer starts and so run after the timer's, finds the process
// down to its one thread again.
void CheckOneThreadLeft() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) _exit(std::atoi(line.c_str() + 8) == 1 ? 0 : 3);
  }
  _exit(4);
}

TEST(ContextTest, DeadlineTimerThreadJoinedAtExit) {
  if (getenv("QUORVEL_TIMER_EXIT_CHILD") != nullptr) {
    std::atexit(CheckOneThreadLeft);
    Context ctx = Context::Background().WithTimeout(1h);  // starts the timer thread
    std::exit(0);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QUORVEL_TIMER_EXIT_CHILD", "1", 1);
    execl("/proc/self/exe", "context_test",
          "--gtest_filter=ContextTest.DeadlineTimerThreadJoinedAtExit", nullptr);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel::base
