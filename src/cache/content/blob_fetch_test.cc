#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>

#include "base/sha256.h"
#include "blobfmt/container.h"
#include "blobfmt/encode.h"
#include "cache/content/blob_store.h"
#include "cache/content/blob_test_util.h"
#include "testing/cache_peer.h"

namespace quorvel::cache {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Zstd(std::string_view plain, uint64_t declared) {
  std::string s = blobfmt::CompressZstd(plain);
  blobfmt::PutHeader(s.data(), blobfmt::Codec::kZstd, declared);
  return s;
}

class BlobFetchTest : public ContentTest {};

TEST_F(BlobFetchTest, FetchInstallsEachStoredForm) {
  const std::string plain = Content(5000);
  const std::string oid = base::Sha256Hex(plain);
  using blobfmt::Codec;
  using blobfmt::testing::Container;
  struct Case {
    const char* name;
    std::string stored;
    std::string cause;  // empty: installed
  } cases[] = {
      {"plain", plain, ""},
      {"stored container", Container(Codec::kStored, plain.size(), plain), ""},
      {"deflate container",
       Container(Codec::kDeflate, plain.size(), blobfmt::testing::DeflateRaw(plain)), ""},
      {"zstd container", Zstd(plain, plain.size()), ""},
      {"one byte longer than declared", Container(Codec::kStored, plain.size() - 1, plain),
       "plaintext length mismatch (header 4999, decoded 5000)"},
      {"one byte shorter than declared", Container(Codec::kStored, plain.size() + 1, plain),
       "plaintext length mismatch (header 5001, decoded 5000)"},
      {"other content", Container(Codec::kStored, 5000, Content(5000, 2)),
       "decoded plaintext hashes to "},
      {"over 1 GiB declared", Container(Codec::kStored, (uint64_t{1} << 30) + 1, plain),
       "declared plaintext length 1073741825 exceeds limit"},
      {"short and not the content", "tiny", "object is not a compressed container"},
      {"not a container", plain + "x", "blobfmt: not a QVZC container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Cache* cache = Open();
    ASSERT_NE(cache, nullptr);
    src_.PutBlob(oid, c.stored);
    auto fd = PartsOf(*cache).blobs->OpenBlob(ctx_, oid);
    if (c.cause.empty()) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      EXPECT_EQ(ReadAll(cache, oid), plain);
      EXPECT_EQ(SqlInt(cache, "SELECT size FROM blobs WHERE oid='" + oid + "'"), 5000);
    } else {
      ASSERT_FALSE(fd.has_value());
      EXPECT_THAT(fd.error().message(),
                  HasSubstr(fmt::format(
                      "cache: blob {} failed integrity check (stored bytes hash to {}, {} bytes): ",
                      oid, base::Sha256Hex(c.stored), c.stored.size())));
      EXPECT_THAT(fd.error().message(), HasSubstr(c.cause));
      // The reader sees EIO only: the log says which blob and why.
      EXPECT_THAT(
          Logs(),
          Contains(AllOf(HasSubstr("quorvel-fs: cache: blob " + oid + " failed integrity check"),
                         HasSubstr(c.cause))));
      EXPECT_FALSE(PartsOf(*cache).blobs->HasBlob(oid));
      EXPECT_EQ(SqlInt(cache, "SELECT COUNT(*) FROM blobs"), 0);
    }
    EXPECT_THAT(TmpFiles(), IsEmpty());
  }
}

// A fetch is limited by the size the mirror expects for the object: a longer
// reply, or a container declaring another length, is refused and logged, and
// nothing is kept.
TEST_F(BlobFetchTest, FetchRefusesMoreThanTheExpectedSize) {
  const std::string plain = Content(5000);
  const std::string oid = base::Sha256Hex(plain);
  using blobfmt::Codec;
  using blobfmt::testing::Container;
  struct Case {
    const char* name;
    std::string stored;
    int64_t expected;
    std::string cause;  // empty: installed
  } cases[] = {
      {"plain as expected", plain, 5000, ""},
      {"container as expected", Zstd(plain, plain.size()), 5000, ""},
      {"longer than the object can be", plain, 100, "more than 4212 bytes for an object of 100"},
      {"container declares more", Container(Codec::kStored, plain.size(), plain), 4000,
       "container declares 5000 bytes, expected 4000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Cache* cache = Open();
    ASSERT_NE(cache, nullptr);
    src_.PutBlob(oid, c.stored);
    auto fd = PartsOf(*cache).blobs->OpenBlob(ctx_, oid, c.expected);
    if (c.cause.empty()) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      EXPECT_EQ(ReadAll(cache, oid), plain);
    } else {
      ASSERT_FALSE(fd.has_value());
      const std::string want = "cache: blob " + oid + " refused: " + c.cause;
      EXPECT_EQ(fd.error().message(), want);
      EXPECT_THAT(Logs(), Contains("quorvel-fs: " + want));
      EXPECT_FALSE(PartsOf(*cache).blobs->HasBlob(oid));
    }
    EXPECT_THAT(TmpFiles(), IsEmpty());
  }
  // Opening a file's content expects the file's size.
  TearDown();
  SetUp();
  Cache* cache = Open();
  ASSERT_NE(cache, nullptr);
  src_.PutBlob(oid, plain);
  auto r = cache->OpenContent(ctx_, oid, "", 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("refused: more than"));
}

// An object of known size up to 256 KiB comes in one request (the batch
// download of its one id); a larger one, one of unknown size and one the
// batch answer leaves out come through a presigned download. The checks of
// what arrives are the same either way.
TEST_F(BlobFetchTest, SmallObjectOfKnownSizeTakesOneRequest) {
  struct Case {
    const char* name;
    size_t size;
    bool known;      // the caller passes the size
    bool left_out;   // the batch answer leaves the id out
    bool container;  // stored as a container
    int batches;
    int reads;
  } cases[] = {
      {"small", 100, true, false, false, 1, 0},
      {"at the limit", 262144, true, false, false, 1, 0},
      {"small container", 5000, true, false, true, 1, 0},
      {"above the limit", 262145, true, false, false, 0, 1},
      {"size unknown", 100, false, false, false, 0, 1},
      {"left out of the batch", 100, true, true, false, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    Cache* c = Open();
    ASSERT_NE(c, nullptr);
    const std::string plain = Content(k.size, 3);
    const std::string oid = base::Sha256Hex(plain);
    src_.PutBlob(oid, k.container ? Zstd(plain, plain.size()) : plain);
    if (k.left_out) src_.LeaveOutOfBatches(oid);
    // The fake service outlives each case's cache: its counts go on.
    const int batches = static_cast<int>(src_.Batches().size()), reads = src_.ReadBlobCalls();
    std::optional<int64_t> size;
    if (k.known) size = static_cast<int64_t>(k.size);
    auto fd = PartsOf(*c).blobs->OpenBlob(ctx_, oid, size);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    EXPECT_EQ(ReadAll(c, oid), plain);
    EXPECT_EQ(static_cast<int>(src_.Batches().size()) - batches, k.batches);
    EXPECT_EQ(src_.ReadBlobCalls() - reads, k.reads);
  }
  // Bytes that are not the object fail the one request's fetch as they
  // fail a download.
  TearDown();
  SetUp();
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string oid = base::Sha256Hex(Content(100, 7));
  src_.PutBlob(oid, Content(100, 8));
  const int reads = src_.ReadBlobCalls();
  auto fd = PartsOf(*c).blobs->OpenBlob(ctx_, oid, 100);
  ASSERT_FALSE(fd.has_value());
  EXPECT_THAT(fd.error().message(), HasSubstr("failed integrity check"));
  EXPECT_EQ(src_.ReadBlobCalls(), reads);
  EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(oid));
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

TEST_F(BlobFetchTest, ServiceErrorIsReturnedAndNothingIsLeft) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const base::Error boom("fake: boom");
  src_.SetBlobError(boom);
  auto fd = PartsOf(*c).blobs->OpenBlob(ctx_, std::string(64, 'b'));
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(fd.error().Is(boom));
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

// Two opens of the same missing blob, both downloading at once: each writes
// its own scratch file and both end with the content.
TEST_F(BlobFetchTest, ConcurrentFetchesOfOneBlob) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain = Content(3000, 5);
  const std::string id = src_.PutContent(plain);
  std::latch both_inside(2);
  src_.SetBlobHook([&](std::string_view op, const std::vector<std::string>&) {
    if (op == "ReadBlob") both_inside.arrive_and_wait();
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&] {
      auto fd = PartsOf(*c).blobs->OpenBlob(base::Context::Background(), id);
      if (fd) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(src_.ReadBlobCalls(), 2);
  EXPECT_EQ(ReadAll(c, id), plain);
  EXPECT_EQ(SqlInt(c, "SELECT COUNT(*) FROM blobs"), 1);
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

// A blob removed by an eviction elsewhere right after its fetch installed
// it is still served: the fetch hands over the file it opened before
// install. The test holds the connection so that the fetch waits between
// install and its bookkeeping, and removes the file meanwhile.
TEST_F(BlobFetchTest, ConcurrentEvictionBetweenInstallAndOpen) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain = Content(3000, 6);
  const std::string id = src_.PutContent(plain);
  const std::string path = PartsOf(*c).blobs->BlobPath(id);
  auto tx = PartsOf(*c).db->Begin();
  ASSERT_TRUE(tx.has_value());
  std::optional<Result<base::Fd>> got;
  std::thread reader([&] { got = PartsOf(*c).blobs->OpenBlob(base::Context::Background(), id); });
  const bool installed = Eventually([&] { return std::filesystem::exists(path); });
  if (installed) {
    EXPECT_EQ(unlink(path.c_str()), 0);
  }
  tx->Rollback();
  reader.join();
  ASSERT_TRUE(installed);
  ASSERT_TRUE(got->has_value()) << got->error().message();
  std::string bytes(plain.size() + 1, '\0');
  EXPECT_EQ(pread((*got)->get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(plain.size()));
  bytes.resize(plain.size());
  EXPECT_EQ(bytes, plain);
}

}  // namespace
}  // namespace quorvel::cache
