#include "fusefs/invalidator.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <latch>
#include <map>
#include <string>
#include <vector>

namespace quorvel::fusefs {
namespace {

using testing::UnorderedElementsAreArray;

// The kernel's side: records every notification ("entry <parent> <name>",
// "inode <id> <off>") and can hold one call, as the kernel may.
class RecordingKernel : public KernelNotifier {
 public:
  // The next call counts `entered` down, then waits for `release`.
  void HoldNextCall(std::latch* entered, std::latch* release) {
    base::MutexLock l(&mu_);
    entered_ = entered;
    release_ = release;
  }
  void InvalEntry(uint64_t parent, const std::string& name) override {
    Record(fmt::format("entry {} {}", parent, name));
  }
  void InvalInode(uint64_t id, int64_t off) override {
    Record(fmt::format("inode {} {}", id, off));
  }
  // The calls so far once there are `n` (or what came within 30 s).
  std::vector<std::string> WaitForCalls(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    base::MutexLock l(&mu_);
    while (calls_.size() < n && cv_.WaitUntil(&mu_, deadline)) {
    }
    return calls_;
  }

 private:
  void Record(std::string call) {
    std::latch* entered;
    std::latch* release;
    {
      base::MutexLock l(&mu_);
      calls_.push_back(std::move(call));
      cv_.SignalAll();
      entered = std::exchange(entered_, nullptr);
      release = std::exchange(release_, nullptr);
    }
    if (entered != nullptr) {
      entered->count_down();
      release->wait();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::latch* entered_ GUARDED_BY(mu_) = nullptr;
  std::latch* release_ GUARDED_BY(mu_) = nullptr;
};

// The kernel holds /a (a directory), /a/f and /b; "/" and /a have a
// content id of "", the files their own.
class InvalidatorTest : public ::testing::Test {
 protected:
  static constexpr size_t kCapacity = 2;

  InvalidatorTest()
      : a_(nodes_.Lookup(NodeTable::kRootId, "a", S_IFDIR)),
        f_(nodes_.Lookup(a_, "f", S_IFREG)),
        b_(nodes_.Lookup(NodeTable::kRootId, "b", S_IFREG)),
        inv_(
            &nodes_,
            [this](std::string_view path, std::string* id) {
              auto it = content_.find(std::string(path));
              if (it == content_.end()) return -ENOENT;
              *id = it->second;
              return 0;
            },
            kCapacity) {}

  void SetUp() override { inv_.Start(&kernel_); }
  void TearDown() override { inv_.Stop(); }

  // Holds the thread in the notification of a notice for /b: the queue is
  // then empty and nothing is taken from it until `release`.
  void HoldThread(std::latch* release) {
    std::latch entered(1);
    kernel_.HoldNextCall(&entered, release);
    inv_.Notice("/b", false);
    entered.wait();
  }

  std::string Inode(uint64_t id, int off) { return fmt::format("inode {} {}", id, off); }

  const std::map<std::string, std::string> content_ = {
      {"/", ""}, {"/a", ""}, {"/a/f", "cf"}, {"/b", "cb"}};
  NodeTable nodes_;
  const uint64_t a_, f_, b_;
  RecordingKernel kernel_;
  Invalidator inv_;
};

// A notice already waiting is not queued again, and takes no room.
TEST_F(InvalidatorTest, DuplicatesCoalesce) {
  std::latch release(1);
  HoldThread(&release);
  for (int i = 0; i < 3; i++) inv_.Notice("/a/f", false);
  inv_.Notice("/gone", false);
  release.count_down();

  const std::vector<std::string> want = {Inode(b_, -1), Inode(f_, -1), "entry 1 gone"};
  EXPECT_EQ(kernel_.WaitForCalls(want.size()), want);
  inv_.Stop();
  EXPECT_EQ(kernel_.WaitForCalls(0), want);
}

// A full queue collapses into one sweep of every node the kernel holds:
// the notices waiting and those arriving before it begins are dropped (the
// sweep covers them); one arriving during the sweep is kept.
TEST_F(InvalidatorTest, FullQueueSweepsEverything) {
  std::latch release(1);
  HoldThread(&release);
  inv_.Notice("/a/f", false);
  inv_.Notice("/gone", false);  // the queue is full
  inv_.Notice("/a", true);      // overflows
  inv_.Notice("/b", true);      // dropped: the sweep is pending

  // Held again at the sweep's first notification, that of the root.
  std::latch in_sweep(1), release_sweep(1);
  kernel_.HoldNextCall(&in_sweep, &release_sweep);
  release.count_down();
  in_sweep.wait();
  inv_.Notice("/new", false);
  release_sweep.count_down();

  const std::vector<std::string> sweep = {Inode(b_, -1), Inode(1, -1), Inode(1, 0),
                                          Inode(a_, -1), Inode(a_, 0), Inode(f_, -1),
                                          Inode(b_, -1), "entry 1 new"};
  std::vector<std::string> got = kernel_.WaitForCalls(sweep.size());
  inv_.Stop();
  got = kernel_.WaitForCalls(0);
  ASSERT_EQ(got.size(), sweep.size()) << testing::PrintToString(got);
  // The held call, then the sweep starting at the root, then the notice
  // that came during it; the order within the sweep is not promised.
  EXPECT_EQ(got.front(), sweep.front());
  EXPECT_EQ(got[1], sweep[1]);
  EXPECT_EQ(got.back(), sweep.back());
  EXPECT_THAT(got, UnorderedElementsAreArray(sweep));
}

// A file whose content id changed since the kernel cached its pages has
// them dropped; a name the mirror no longer has is dropped.
TEST_F(InvalidatorTest, RechecksChildrenOfAListing) {
  ASSERT_FALSE(nodes_.KeepCache(f_, "old"));
  nodes_.Lookup(a_, "g", S_IFREG);  // not in content_: gone
  inv_.Notice("/a", true);
  const std::vector<std::string> want = {Inode(a_, -1), Inode(a_, 0), Inode(f_, 0),
                                         fmt::format("entry {} g", a_)};
  EXPECT_EQ(kernel_.WaitForCalls(want.size()), want);
}

}  // namespace
}  // namespace quorvel::fusefs
