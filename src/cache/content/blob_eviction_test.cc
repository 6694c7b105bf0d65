#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "base/sha256.h"
#include "cache/content/blob_store.h"
#include "cache/content/blob_test_util.h"
#include "cache/write/write_handle.h"
#include "testing/cache_peer.h"

namespace quorvel::cache {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class BlobEvictionTest : public ContentTest {};

TEST_F(BlobEvictionTest, EvictionSkipsJournalNamedBlobs) {
  for (const char* table : {"journal", "journal_blobs"}) {
    SCOPED_TRACE(table);
    TearDown();
    SetUp();
    OpenOptions o = Options();
    o.max_blob = 100;
    Cache* c = Open(o);
    ASSERT_NE(c, nullptr);
    // The budget is only exceeded by the third blob; the first is named.
    auto ids = FetchSized(*this, c, {60}, 1);
    if (std::string(table) == "journal") {
      Exec(c,
           "INSERT INTO journal(path,parent,kind,oid,payload,created_ns) VALUES('/f','/','file','" +
               ids[0] + "','{}',1)");
    } else {
      Exec(c, "INSERT INTO journal_blobs(seq,oid) VALUES(1,'" + ids[0] + "')");
    }
    auto more = FetchSized(*this, c, {50, 40}, 2);
    EXPECT_TRUE(PartsOf(*c).blobs->HasBlob(ids[0]));
    EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(more[0]));
    EXPECT_TRUE(PartsOf(*c).blobs->HasBlob(more[1]));
    EXPECT_EQ(SqlInt(c, "SELECT SUM(size) FROM blobs"), 100);
  }
}

TEST_F(BlobEvictionTest, EvictionRemovesOldestFirstUntilUnderBudget) {
  OpenOptions o = Options();
  o.max_blob = 100;
  Cache* c = Open(o);
  ASSERT_NE(c, nullptr);
  auto ids = FetchSized(*this, c, {30, 30, 30}, 1);
  now_ += BlobStore::kTouchIntervalNs;
  ASSERT_TRUE(PartsOf(*c).blobs->OpenBlob(ctx_, ids[0]).has_value());  // now the newest
  auto last = FetchSized(*this, c, {30}, 9);
  EXPECT_TRUE(PartsOf(*c).blobs->HasBlob(ids[0]));
  EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(ids[1]));
  EXPECT_TRUE(PartsOf(*c).blobs->HasBlob(ids[2]));
  EXPECT_TRUE(PartsOf(*c).blobs->HasBlob(last[0]));
  EXPECT_EQ(SqlInt(c, "SELECT COUNT(*) FROM blobs"), 3);
}

// The blob directory on a small file system of its own (a 2 MiB tmpfs),
// so that writes meet ENOSPC. Needs root; skipped otherwise.
class BlobStoreFullDiskTest : public BlobEvictionTest {
 protected:
  void SetUp() override {
    BlobEvictionTest::SetUp();
    ASSERT_TRUE(base::MakeDirs(dir_ + "/blobs", 0755).has_value());
    if (::mount("tmpfs", (dir_ + "/blobs").c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << base::ErrnoText(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    for (auto& c : caches_) (void)c->Close();
    caches_.clear();
    if (mounted_) {
      EXPECT_EQ(::umount2((dir_ + "/blobs").c_str(), MNT_DETACH), 0);
    }
    BlobEvictionTest::TearDown();
  }
  bool mounted_ = false;
};

// A disk filled with cached copies of what the service holds makes room for
// local content, removing the oldest copies first and only as many as
// needed, for staged content and for a write handle's working copy alike.
// Content not yet shipped is never removed: once only that is left, the
// writing call fails with ENOSPC.
TEST_F(BlobStoreFullDiskTest, LocalContentPushesOutCachedCopies) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  BlobStore& blobs = *PartsOf(*c).blobs;
  const std::vector<std::string> fetched =
      FetchSized(*this, c, {400000, 400000, 400000, 400000}, 10);

  const std::string local = Content(500000, 99);
  const std::string local_id = base::Sha256Hex(local);
  auto staged = blobs.StageBlob(local_id, local);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_FALSE(blobs.HasBlob(fetched[0]));
  EXPECT_TRUE(blobs.HasBlob(fetched[3])) << "only as much as needed goes";
  EXPECT_THAT(Logs(), Contains(HasSubstr("the cache's disk is full")));

  auto created = c->Create("/f", 0644);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  WriteHandle& h = *created->handle;
  auto wrote = h.WriteAt(Content(700000, 7), 0);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_EQ(*wrote, 700000u);
  EXPECT_FALSE(blobs.HasBlob(fetched[1]));
  EXPECT_TRUE(blobs.HasBlob(fetched[3]));

  // Only local content is left: the disk stays full.
  int64_t off = 700000;
  base::Status st;
  for (int i = 0; i < 20 && st; i++) {
    auto n = h.WriteAt(Content(200000, 8), off);
    if (!n) st = base::Fail(n.error());
    if (n) off += static_cast<int64_t>(*n);
  }
  ASSERT_FALSE(st.has_value()) << "the disk never filled";
  EXPECT_EQ(base::ErrnoOf(st.error()), ENOSPC) << st.error().message();
  EXPECT_EQ(ReadAll(c, local_id), local);
  (void)h.Close();
}

// This mirror holds what it staged for a while, shipped or not. On a full
// disk that hold gives way for content the service has: what a file of the
// mirror names, its manifest's chunks included, once no journal row needs
// it.
TEST_F(BlobStoreFullDiskTest, ShippedChunksGiveWayDespiteTheirHold) {
  ASSERT_EQ(::mount("tmpfs", (dir_ + "/blobs").c_str(), "tmpfs", MS_REMOUNT, "size=32m"), 0);
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  auto created = c->Create("/chunked", 0644);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_TRUE(created->handle->WriteAt(Content(12 << 20, 5), 0).has_value());
  ASSERT_TRUE(created->handle->Close().has_value());
  const std::string local = Content(22 << 20, 6);
  BlobStore& blobs = *PartsOf(*c).blobs;

  // Queued, the file's content stays whatever the disk.
  auto staged = blobs.StageBlob(base::Sha256Hex(local), local);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(base::ErrnoOf(staged.error()), ENOSPC) << staged.error().message();
  auto needed = PartsOf(*c).journal->NeededObjectIds();
  ASSERT_TRUE(needed.has_value());
  EXPECT_GT(needed->size(), 2u) << "a manifest and its chunks";
  for (const std::string& id : *needed) EXPECT_TRUE(blobs.HasBlob(id)) << id;

  // As a flush leaves it: the rows shipped.
  Exec(c, "DELETE FROM journal_blobs");
  Exec(c, "DELETE FROM journal");
  staged = blobs.StageBlob(base::Sha256Hex(local), local);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_THAT(Logs(), Contains(HasSubstr("the cache's disk is full")));
}

// A file rewritten before its first version shipped leaves that version to
// nobody: the journal's row names the last one. On a full disk it gives way
// although this mirror staged it a moment ago.
TEST_F(BlobStoreFullDiskTest, ContentReplacedBeforeItShippedGivesWay) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  BlobStore& blobs = *PartsOf(*c).blobs;
  auto created = c->Create("/f", 0644);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  WriteHandle& h = *created->handle;
  const std::string first = Content(600000, 1);
  ASSERT_TRUE(h.WriteAt(first, 0).has_value());
  ASSERT_TRUE(h.Commit(ctx_).has_value());
  const std::string second = Content(600000, 2);
  ASSERT_TRUE(h.WriteAt(second, 0).has_value());
  ASSERT_TRUE(h.Close().has_value());
  ASSERT_TRUE(blobs.HasBlob(base::Sha256Hex(first)));

  const std::string local = Content(1000000, 3);
  auto staged = blobs.StageBlob(base::Sha256Hex(local), local);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_FALSE(blobs.HasBlob(base::Sha256Hex(first)));
  EXPECT_TRUE(blobs.HasBlob(base::Sha256Hex(second))) << "the journal names it";
  EXPECT_THAT(Logs(), Contains(HasSubstr("the cache's disk is full")));
}

}  // namespace
}  // namespace quorvel::cache
