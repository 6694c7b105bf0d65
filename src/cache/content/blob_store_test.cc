/*
 * Runs a blob store inside a real cache against a counting source, so each test can tell content
 * served from disk from content fetched again. The tests change blob files behind the store's
 * back, then check what the next open or staging does with file, row and scratch directory. Time
 * comes from the fixture's now_, which moves only when a test moves it.
 */
#include "cache/content/blob_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/sha256.h"
#include "cache/content/blob_test_util.h"
#include "testing/cache_peer.h"

namespace quorvel::cache {
namespace {

using ::testing::IsEmpty;

class BlobStoreTest : public ContentTest {};

TEST_F(BlobStoreTest, InvalidIdsNeverReachTheService) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string valid = std::string(64, 'a');
  std::string upper = valid;
  upper[0] = 'A';
  // One case per way to break the rule of 64 lower-case hex characters: wrong case, one character
  // short, a path, nothing.
  for (const std::string& bad :
       {upper, std::string(63, 'a'), std::string("../../etc/passwd"), std::string()}) {
    SCOPED_TRACE(bad);
    auto fd = PartsOf(*c).blobs->OpenBlob(ctx_, bad);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().message(), "cache: invalid oid \"" + bad + "\"");
    auto st = PartsOf(*c).blobs->StageBlob(bad, "x");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), fd.error().message());
    auto rd = PartsOf(*c).blobs->ReadStagedBlob(bad);
    ASSERT_FALSE(rd.has_value());
    EXPECT_EQ(rd.error().message(), fd.error().message());
    EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(bad));
    EXPECT_EQ(PartsOf(*c).blobs->StagedSize(bad), 0);
  }
  EXPECT_EQ(src_.ReadBlobCalls(), 0);
}

TEST_F(BlobStoreTest, OpenServesLocalFileAndAdoptsFilesWithoutRow) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain = "placed by hand";
  const std::string oid = base::Sha256Hex(plain);
  // Fan-out directories are made on demand, and WriteFile reports no failure, so the directory has
  // to exist first.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/blobs/" + oid.substr(0, 2), 0755).has_value());
  WriteFile(PartsOf(*c).blobs->BlobPath(oid), plain);
  ASSERT_TRUE(PartsOf(*c).blobs->OpenBlob(ctx_, oid).has_value());
  EXPECT_EQ(src_.ReadBlobCalls(), 0);
  EXPECT_EQ(SqlInt(c, "SELECT size FROM blobs WHERE oid='" + oid + "'"), 14);
  // Later opens refresh the access time, at most once per interval: reads
  // in between write nothing.
  const int64_t adopted = now_.load();
  const uint64_t writes = PartsOf(*c).db->WriteCount();
  // One nanosecond short of the interval: the memo still refuses, so neither the row nor the write
  // count moves.
  now_ += BlobStore::kTouchIntervalNs - 1;
  ASSERT_TRUE(PartsOf(*c).blobs->OpenBlob(ctx_, oid).has_value());
  EXPECT_EQ(SqlInt(c, "SELECT last_access_ns FROM blobs WHERE oid='" + oid + "'"), adopted);
  EXPECT_EQ(PartsOf(*c).db->WriteCount(), writes);
  // Now exactly the interval has passed, which already counts as due.
  now_ += 1;
  ASSERT_TRUE(PartsOf(*c).blobs->OpenBlob(ctx_, oid).has_value());
  EXPECT_EQ(SqlInt(c, "SELECT last_access_ns FROM blobs WHERE oid='" + oid + "'"), now_.load());
}

// A blob file cut short (a crash after its rename) is never served: open
// fetches it again, and staging the content writes it again.
TEST_F(BlobStoreTest, ShortFileIsReplaced) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain = Content(3000, 8);
  const std::string id = src_.PutContent(plain);
  ASSERT_TRUE(PartsOf(*c).blobs->OpenBlob(ctx_, id).has_value());
  const std::string path = PartsOf(*c).blobs->BlobPath(id);
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  auto fd = PartsOf(*c).blobs->OpenBlob(ctx_, id);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  // One call for the first open, one because 1000 bytes on disk differ from the 3000 recorded.
  EXPECT_EQ(src_.ReadBlobCalls(), 2);
  EXPECT_EQ(ReadAll(c, id), plain);

  const std::string local = "staged local content";
  const std::string local_id = base::Sha256Hex(local);
  ASSERT_TRUE(PartsOf(*c).blobs->StageBlob(local_id, local).has_value());
  // Staging keeps an existing file only when its size matches; 0 against 20 bytes forces a
  // rewrite.
  ASSERT_EQ(truncate(PartsOf(*c).blobs->BlobPath(local_id).c_str(), 0), 0);
  ASSERT_TRUE(PartsOf(*c).blobs->StageBlob(local_id, local).has_value());
  EXPECT_EQ(ReadAll(c, local_id), local);
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

}  // namespace
}  // namespace quorvel::cache
