/*
 * Checks two rules of staging on an opened cache: content already stored under an id stays in
 * place and only its access time moves, and nothing is stored when the hold lock cannot be taken.
 * Both tests reach the blob store through PartsOf and judge the outcome by the blob files, the
 * `blobs` table and the scratch folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sha256.h"
#include "cache/content/blob_store.h"
#include "cache/content/blob_test_util.h"
#include "testing/cache_peer.h"

namespace quorvel::cache {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class BlobStagingTest : public ContentTest {};

TEST_F(BlobStagingTest, StagingKeepsAnExistingCopy) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain = "local content";
  const std::string oid = base::Sha256Hex(plain);
  ASSERT_TRUE(PartsOf(*c).blobs->StageBlob(oid, plain).has_value());
  EXPECT_EQ(ReadAll(c, oid), plain);
  EXPECT_EQ(PartsOf(*c).blobs->StagedSize(oid), 13);
  struct stat before;
  ASSERT_EQ(stat(PartsOf(*c).blobs->BlobPath(oid).c_str(), &before), 0);

  // The clock moves so that the renewed access time differs from the first. The second content is
  // also 13 bytes long, and Stage compares only sizes, so it must take the present file as good
  // and write nothing.
  now_ += 7;
  ASSERT_TRUE(PartsOf(*c).blobs->StageBlob(oid, "would differ!").has_value());
  struct stat after;
  ASSERT_EQ(stat(PartsOf(*c).blobs->BlobPath(oid).c_str(), &after), 0);
  // The same inode shows that no new file was renamed over the old one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadAll(c, oid), plain);
  EXPECT_EQ(SqlInt(c, "SELECT last_access_ns FROM blobs WHERE oid='" + oid + "'"), now_.load());
  EXPECT_THAT(TmpFiles(), IsEmpty());
  // Without a row the file's size answers.
  Exec(c, "DELETE FROM blobs");
  EXPECT_EQ(PartsOf(*c).blobs->StagedSize(oid), 13);
}

// Eviction removes nothing without the hold lock; staging follows the same
// rule and stores nothing unprotected.
TEST_F(BlobStagingTest, StagingRefusesToRunWithoutTheHoldLock) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  BlobStore& blobs = *PartsOf(*c).blobs;
  // A folder where the lock file belongs: the lock cannot be taken.
  const std::string lock = dir_ + "/blobs/pins/.lock";
  (void)unlink(lock.c_str());
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  const std::string plain = "local content";
  const std::string oid = base::Sha256Hex(plain);
  auto st = blobs.StageBlob(oid, plain);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("cache: hold lock "));
  // Fetched content gets no hold file, yet it too is stored only under the lock.
  auto fetched = blobs.StageFetched(oid, plain);
  ASSERT_FALSE(fetched.has_value());
  // StageBlobFile owns the scratch path from the call on and removes the file on failure as well,
  // which the empty scratch folder proves below.
  auto scratch = blobs.CreateScratch("stage-");
  ASSERT_TRUE(scratch.has_value());
  ASSERT_EQ(write(scratch->fd.get(), plain.data(), plain.size()), 13);
  EXPECT_FALSE(blobs.StageBlobFile(oid, scratch->path, 13).has_value());
  EXPECT_FALSE(blobs.HasBlob(oid));
  EXPECT_EQ(SqlInt(c, "SELECT COUNT(*) FROM blobs"), 0);
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

}  // namespace
}  // namespace quorvel::cache
