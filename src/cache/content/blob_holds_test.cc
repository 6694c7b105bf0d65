#include "cache/content/blob_holds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "base/sha256.h"
#include "cache/content/blob_store.h"
#include "cache/content/blob_test_util.h"
#include "testing/cache_peer.h"

namespace quorvel::cache {
namespace {

class BlobHoldsTest : public ContentTest {};

// A journal that names what the test says.
class FixedNeeds : public NeededIds {
 public:
  base::Result<std::vector<std::string>> NeededObjectIds() override { return ids; }
  std::vector<std::string> ids;
};

// What a commit stages is spared while any commit staging it runs, and once
// they all settled, by every journal read before the last settle: that read
// may have missed the row the commit enqueued. A read after it decides.
TEST_F(BlobHoldsTest, StagedContentIsSparedUntilAJournalReadAfterItsSettle) {
  FixedNeeds journal;
  BlobHolds holds(dir_ + "/blobs", &journal, Env{[] { return int64_t{0}; }, nullptr});
  ASSERT_TRUE(holds.Init(dir_ + "/meta.db").has_value());
  const std::string id = std::string(64, 'a');
  holds.BeginStaging(id);
  holds.BeginStaging(id);  // a second commit of the same content
  auto before = holds.Sync();
  ASSERT_TRUE(before.has_value());
  holds.Settle({id});
  EXPECT_TRUE(holds.Spared(id, *before)) << "one commit still stages it";
  holds.Settle({id});
  EXPECT_TRUE(holds.Spared(id, *before)) << "read before the last settle";
  auto after = holds.Sync();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(holds.Spared(id, *after));

  // The journal speaks for itself, and its ids are held.
  journal.ids = {id};
  auto named = holds.Sync();
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(holds.Spared(id, *named));
  EXPECT_TRUE(std::filesystem::exists(holds.dir() + "/" + id));
}

TEST_F(BlobHoldsTest, EvictionNeverRemovesAnotherMirrorsStagedContent) {
  OpenOptions oa = Options("o/a");
  oa.max_blob = 100;
  Cache* a = Open(oa);
  Cache* b = Open(Options("o/b"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Mirror b stages content for a change of its own; mirror a happens to
  // hold the same content, as its oldest blob.
  const std::string shared = Content(60, 7);
  const std::string id = src_.PutContent(shared);
  ASSERT_TRUE(PartsOf(*a).blobs->OpenBlob(ctx_, id).has_value());
  ASSERT_TRUE(PartsOf(*b).blobs->StageBlob(id, shared).has_value());
  auto later = FetchSized(*this, a, {50, 40}, 20);

  EXPECT_TRUE(PartsOf(*a).blobs->HasBlob(id));
  EXPECT_EQ(ReadAll(b, id), shared);
  EXPECT_FALSE(PartsOf(*a).blobs->HasBlob(later[0]));
  EXPECT_TRUE(PartsOf(*a).blobs->HasBlob(later[1]));
}

// Content a commit is staging has no journal row yet, and a large file can
// take longer to stage than any grace: eviction spares it until the commit
// settles, and after that whatever a journal read before the settle missed.
TEST_F(BlobHoldsTest, EvictionSparesWhatACommitIsStaging) {
  OpenOptions o = Options();
  o.max_blob = 100;
  Cache* c = Open(o);
  ASSERT_NE(c, nullptr);
  BlobStore& blobs = *PartsOf(*c).blobs;
  const std::string staged = Content(60, 3);
  const std::string id = base::Sha256Hex(staged);
  ASSERT_TRUE(blobs.StageBlob(id, staged).has_value());
  SetMtime(blobs.hold_dir() + "/" + id, BlobStore::kHoldGraceNs / 1'000'000'000 + 60);
  FetchSized(*this, c, {50, 40}, 4);  // over budget twice
  EXPECT_TRUE(blobs.HasBlob(id)) << "still staging";

  blobs.Settle({id});
  FetchSized(*this, c, {50}, 8);
  EXPECT_FALSE(blobs.HasBlob(id)) << "settled, and no journal row names it";
}

TEST_F(BlobHoldsTest, HoldsFollowTheJournal) {
  Cache* b = Open(Options("o/b"));
  ASSERT_NE(b, nullptr);
  const std::string named = src_.PutContent("named by b's journal");
  const std::string staged = Content(10, 3);
  const std::string staged_id = base::Sha256Hex(staged);
  ASSERT_TRUE(PartsOf(*b).blobs->OpenBlob(ctx_, named).has_value());
  ASSERT_TRUE(PartsOf(*b).blobs->StageBlob(staged_id, staged).has_value());
  Exec(b, "INSERT INTO journal(path,parent,kind,oid,payload,created_ns) VALUES('/f','/','file','" +
              named + "','{}',1)");
  const std::string holds = PartsOf(*b).blobs->hold_dir();
  EXPECT_FALSE(std::filesystem::exists(holds + "/" + named));
  EXPECT_TRUE(std::filesystem::exists(holds + "/" + staged_id));
  (void)b->Close();
  caches_.clear();

  // The next open pins what the journal names; the staging pin is young and
  // stays even though nothing names it.
  b = Open(Options("o/b"));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(std::filesystem::exists(holds + "/" + named));
  EXPECT_TRUE(std::filesystem::exists(holds + "/" + staged_id));
  (void)b->Close();
  caches_.clear();

  // Once past its grace period an unnamed pin is released.
  SetMtime(holds + "/" + staged_id, BlobStore::kHoldGraceNs / 1'000'000'000 + 60);
  b = Open(Options("o/b"));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(std::filesystem::exists(holds + "/" + named));
  EXPECT_FALSE(std::filesystem::exists(holds + "/" + staged_id));
}

TEST_F(BlobHoldsTest, HoldsOfAMirrorWhoseDatabaseIsGoneAreDropped) {
  OpenOptions oa = Options("o/a");
  oa.max_blob = 10;
  Cache* a = Open(oa);
  Cache* b = Open(Options("o/b"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string content = Content(20, 4);
  const std::string id = src_.PutContent(content);
  ASSERT_TRUE(PartsOf(*b).blobs->StageBlob(id, content).has_value());
  const std::string b_holds = PartsOf(*b).blobs->hold_dir();
  (void)b->Close();
  std::filesystem::remove_all(dir_ + "/repos/o/b");

  // Mirror a adopts the file, then a fetch takes it over budget.
  ASSERT_TRUE(PartsOf(*a).blobs->OpenBlob(ctx_, id).has_value());
  auto later = FetchSized(*this, a, {5}, 30);
  EXPECT_FALSE(std::filesystem::exists(b_holds));
  EXPECT_FALSE(PartsOf(*a).blobs->HasBlob(id));
  EXPECT_TRUE(PartsOf(*a).blobs->HasBlob(later[0]));
}

// Staging in one mirror while another evicts the same content: whatever the
// interleaving, the staged content survives.
TEST_F(BlobHoldsTest, ConcurrentStageAndEvictAcrossMirrors) {
  OpenOptions oa = Options("o/a");
  oa.max_blob = 1;
  Cache* a = Open(oa);
  Cache* b = Open(Options("o/b"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int round = 0; round < 20; round++) {
    const std::string content = Content(100, 100 + round);
    const std::string id = src_.PutContent(content);
    std::latch go(2);
    std::thread evictor([&] {
      go.arrive_and_wait();
      (void)PartsOf(*a).blobs->OpenBlob(base::Context::Background(),
                                        id);  // fetch, then evict over budget
    });
    std::thread stager([&] {
      go.arrive_and_wait();
      EXPECT_TRUE(PartsOf(*b).blobs->StageBlob(id, content).has_value());
    });
    evictor.join();
    stager.join();
    EXPECT_EQ(ReadAll(b, id), content) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvel::cache
