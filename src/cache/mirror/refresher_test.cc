#include "cache/mirror/refresher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/cache_peer.h"
#include "testing/mirror_test_util.h"

namespace quorvel::cache {
namespace {

// Every test here runs the refresher's worker threads against request
// threads, so the suite's name puts all of them under ThreadSanitizer.
class RefresherConcurrencyTest : public MirrorTest {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    OpenCache();
  }
  Refresher& rf() { return *PartsOf(*cache_).refresher; }
  int64_t Size(const std::string& path) {
    return SqlInt("SELECT i.size FROM entries e JOIN inodes i USING(inode_id) WHERE e.path='" +
                  path + "'");
  }
};

// Many request threads meeting one stale row: all are served from the
// mirror at once and the service is asked once, in the background.
TEST_F(RefresherConcurrencyTest, ConcurrentStaleLookupsCostOneCall) {
  Store(FakeSource::File("/s", 1), kT0 - 40 * kSec);
  src_.Put(FakeSource::File("/s", 2));
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      MarkForeground();
      for (int i = 0; i < 50; i++) {
        auto n = Lookup("/s");
        if (n && n->size == 1) served++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(served.load(), 400);
  EXPECT_EQ(Fg("Entry"), 0);
  OpenGate();
  WaitHandled("/s", false);
  EXPECT_EQ(Bg(), (std::vector<std::string>{"Entry /s"}));
  EXPECT_EQ(Size("/s"), 2);
  auto n = Lookup("/s");  // fresh again
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->size, 2);
}

TEST_F(RefresherConcurrencyTest, OneRequestPerKey) {
  rf().Offer("/d", false);
  rf().Offer("/d", false);
  rf().Offer("/d", true);  // a listing request is another key
  WaitBackground(2);
  EXPECT_TRUE(rf().InFlight("/d", false));
  EXPECT_TRUE(rf().InFlight("/d", true));
  EXPECT_EQ(rf().Queued(), 0u);
  OpenGate();
  WaitHandled("/d", false);
  WaitHandled("/d", true);
  rf().Offer("/d", false);  // accepted again once the first has finished
  WaitBackground(3);
  WaitHandled("/d", false);
  std::vector<std::string> bg = Bg();
  std::sort(bg.begin(), bg.end());
  EXPECT_EQ(bg, (std::vector<std::string>{"Entry /d", "Entry /d", "List /d"}));
}

TEST_F(RefresherConcurrencyTest, LocalChangesHoldBackgroundWork) {
  // Four requests reach the service and wait there; a fifth waits in the queue.
  for (const char* p : {"/a", "/b", "/c", "/d"}) {
    Store(FakeSource::File(p, 1), kT0 - 40 * kSec);
    src_.Put(FakeSource::File(p, 2));
    rf().Offer(p, false);
  }
  WaitBackground(4);
  rf().Offer("/queued", false);
  EXPECT_EQ(rf().Queued(), 1u);

  PartsOf(*cache_).writeback->NoteMutation();  // a local change while they are in flight
  rf().Offer("/late", false);
  EXPECT_FALSE(rf().InFlight("/late", false));  // not idle: dropped

  OpenGate();
  for (const char* p : {"/a", "/b", "/c", "/d", "/queued"}) WaitHandled(p, false);
  EXPECT_EQ(Bg().size(), 4u);  // the queued request was skipped
  for (const char* p : {"/a", "/b", "/c", "/d"}) EXPECT_EQ(Size(p), 1) << p;  // answers dropped
}

TEST_F(RefresherConcurrencyTest, FullQueueDropsAndForgetsTheKey) {
  for (int i = 0; i < Refresher::kWorkers; i++) rf().Offer("/busy" + std::to_string(i), false);
  WaitBackground(Refresher::kWorkers);
  for (size_t i = 0; i < Refresher::kQueueCapacity; i++)
    rf().Offer("/q" + std::to_string(i), false);
  EXPECT_EQ(rf().Queued(), Refresher::kQueueCapacity);
  rf().Offer("/overflow", false);
  EXPECT_FALSE(rf().InFlight("/overflow", false));
  EXPECT_EQ(rf().Queued(), Refresher::kQueueCapacity);
}

// Stop cancels the request a worker is waiting on and returns once every
// worker has finished.
TEST_F(RefresherConcurrencyTest, ConcurrentStopCancelsRequestsInFlight) {
  for (int i = 0; i < Refresher::kWorkers; i++) rf().Offer("/w" + std::to_string(i), false);
  WaitBackground(Refresher::kWorkers);
  rf().Stop();  // returns only because the held calls see their cancellation
  for (int i = 0; i < Refresher::kWorkers; i++)
    EXPECT_FALSE(rf().InFlight("/w" + std::to_string(i), false));
  rf().Offer("/after", false);
  EXPECT_FALSE(rf().InFlight("/after", false));
}

}  // namespace
}  // namespace quorvel::cache
