// Tests of the queue reports: what a mirror still holds for the service,
// read while a cache has it open (as a running mount does) and after, the
// mount lock and lost+found beside it, and the flusher's error note.
#include "cache/status/queue_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cache/content/lost_found.h"
#include "cache/writeback/writeback.h"
#include "testing/cache_peer.h"
#include "testing/cache_test_util.h"

namespace quorvel::cache {
namespace {

class QueueReportTest : public CacheTest {
 public:
  void SetUp() override {
    CacheTest::SetUp();
    OpenCache();
  }

  void Enqueue(const std::string& kind, const std::string& path, int64_t size = 0) {
    api::SnapshotEntry e;
    e.kind = kind;
    e.path = path;
    if (kind == "file") e.oid = std::string(64, 'a');
    auto st = PartsOf(*cache_).writeback->Enqueue(ctx_, e, size, nullptr);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  void Touch(const std::string& path) { std::ofstream(path) << "x"; }

  // The report of the mirror file `file` of o/r.
  QueueReport Report(const std::string& file = "meta.db") {
    for (QueueReport& r : ReadQueueReports(dir_)) {
      if (r.owner == "o" && r.repo == "r" && r.file == file) return r;
    }
    ADD_FAILURE() << "no report of " << file;
    return {};
  }
};

TEST_F(QueueReportTest, CountsWhatAMirrorHoldsWhileItIsInUseAndAfter) {
  auto lock = MountLock::Acquire(dir_ + "/repos/o/r/meta.db", "/mnt/m");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  Enqueue("dir", "/a");
  Advance(5 * kSec);
  Enqueue("file", "/a/f", 1200);
  Enqueue("file", "/g", 34);
  Exec(
      "INSERT INTO journal_rejected(seq,path,payload,reason,rejected_ns) "
      "VALUES(99,'/x','{}','unparsable',1)");
  // A quiet mirror of another snapshot beside it.
  {
    OpenOptions o = Options();
    o.db_path = dir_ + "/repos/o/r/meta@n.db";
    auto other = Cache::Open(&src_, std::move(o));
    ASSERT_TRUE(other.has_value()) << other.error().message();
  }
  ASSERT_EQ(::mkdir((dir_ + "/lost+found").c_str(), 0700), 0);
  Touch(dir_ + "/lost+found/" + LostFoundStem("o/r", "/a/f") + "@1");
  Touch(dir_ + "/lost+found/" + LostFoundStem("o/rx", "/a/f") + "@1");  // another repository
  Touch(dir_ + "/lost+found/interrupted-abc@1");

  std::vector<QueueReport> all = ReadQueueReports(dir_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].file, "meta.db");
  EXPECT_EQ(all[1].file, "meta@n.db");
  EXPECT_FALSE(all[1].mounted.has_value());
  EXPECT_EQ(all[1].queued, 0);
  EXPECT_EQ(all[1].lost_found, 1) << "lost+found is the repository's, whatever the snapshot";

  QueueReport r = all[0];
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  ASSERT_TRUE(r.mounted.has_value());
  EXPECT_EQ(r.mounted->mountpoint, "/mnt/m");
  EXPECT_EQ(r.queued, 3);
  EXPECT_EQ(r.queued_bytes, 1234);
  EXPECT_EQ(r.oldest_ns, kT0);
  EXPECT_EQ(r.rejected, 1);
  EXPECT_EQ(r.lost_found, 1);
  EXPECT_FALSE(r.flush_error.has_value());
  EXPECT_EQ(CountInterruptedInLostFound(dir_ + "/lost+found"), 1);

  // The reading disturbed nothing: the cache goes on queueing, and the
  // next report sees it.
  Enqueue("dir", "/b");
  EXPECT_EQ(Report().queued, 4);

  // Closed and unlocked, as after an unmount that left changes queued.
  ASSERT_TRUE(cache_->Close().has_value());
  lock->Release();
  r = Report();
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  EXPECT_FALSE(r.mounted.has_value());
  EXPECT_EQ(r.queued, 4);
  EXPECT_EQ(r.queued_bytes, 1234);
  // A mirror at rest is read without leaving log files behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/repos/o/r/meta.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/repos/o/r/meta.db-shm"));
}

TEST_F(QueueReportTest, FlushErrorStandsUntilADrainShipsEverything) {
  Enqueue("dir", "/a");
  src_.SetError(base::Error("fake: outage"));
  cache_->StartWriteback();
  ASSERT_FALSE(cache_->FlushAll(ctx_).has_value());
  QueueReport r = Report();
  ASSERT_TRUE(r.flush_error.has_value());
  EXPECT_NE(r.flush_error->message.find("fake: outage"), std::string::npos)
      << r.flush_error->message;
  EXPECT_GT(r.flush_error->at_ns, 0);
  EXPECT_EQ(r.queued, 1);

  src_.SetError(std::nullopt);
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());
  r = Report();
  EXPECT_FALSE(r.flush_error.has_value());
  EXPECT_TRUE(r.Quiet());
}

TEST_F(QueueReportTest, ErrorNoteLeftByAnEarlierRunGoesWithTheFirstSuccess) {
  ASSERT_TRUE(cache_->Close().has_value());
  std::ofstream(FlushErrorPath(dir_ + "/repos/o/r/meta.db")) << "7\nold: outage\nsecond line";
  auto note = ReadFlushError(dir_ + "/repos/o/r/meta.db");
  ASSERT_TRUE(note.has_value() && note->has_value());
  EXPECT_EQ((*note)->at_ns, 7);
  EXPECT_EQ((*note)->message, "old: outage\nsecond line");

  OpenCache();
  Enqueue("dir", "/a");
  cache_->StartWriteback();
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());
  EXPECT_FALSE(Report().flush_error.has_value());
}

}  // namespace
}  // namespace quorvel::cache
