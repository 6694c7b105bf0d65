#include "cache/content/blob_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/sha256.h"
#include "blobfmt/container.h"
#include "blobfmt/encode.h"
#include "blobfmt/test_util.h"
#include "cache/content/content_reader.h"
#include "cache/write/write_handle.h"
#include "testing/content_test_util.h"

namespace quorvel::cache {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Content(size_t n, uint64_t seed = 1) { return blobfmt::testing::RandomBytes(n, seed); }

std::string Zstd(std::string_view plain, uint64_t declared) {
  std::string s = blobfmt::CompressZstd(plain);
  blobfmt::PutHeader(s.data(), blobfmt::Codec::kZstd, declared);
  return s;
}

void SetMtime(const std::string& path, int64_t age_s) {
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= age_s;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Fetches plain blobs of the given sizes, one clock tick apart; returns ids.
std::vector<std::string> FetchSized(ContentTest& t, Cache* c, const std::vector<size_t>& sizes,
                                    uint64_t seed) {
  std::vector<std::string> ids;
  for (size_t n : sizes) {
    std::string id = t.src_.PutContent(Content(n, seed++));
    t.now_ += 1;
    EXPECT_TRUE(c->parts().blobs->OpenBlob(t.ctx_, id).has_value());
    ids.push_back(id);
  }
  return ids;
}

class BlobStoreTest : public ContentTest {};

TEST_F(BlobStoreTest, FetchInstallsEachStoredForm) {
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
    auto fd = cache->parts().blobs->OpenBlob(ctx_, oid);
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
      EXPECT_FALSE(cache->parts().blobs->HasBlob(oid));
      EXPECT_EQ(SqlInt(cache, "SELECT COUNT(*) FROM blobs"), 0);
    }
    EXPECT_THAT(TmpFiles(), IsEmpty());
  }
}

// A fetch is limited by the size the mirror expects for the object: a longer
// reply, or a container declaring another length, is refused and logged, and
// nothing is kept.
TEST_F(BlobStoreTest, FetchRefusesMoreThanTheExpectedSize) {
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
    auto fd = cache->parts().blobs->OpenBlob(ctx_, oid, c.expected);
    if (c.cause.empty()) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      EXPECT_EQ(ReadAll(cache, oid), plain);
    } else {
      ASSERT_FALSE(fd.has_value());
      const std::string want = "cache: blob " + oid + " refused: " + c.cause;
      EXPECT_EQ(fd.error().message(), want);
      EXPECT_THAT(Logs(), Contains("quorvel-fs: " + want));
      EXPECT_FALSE(cache->parts().blobs->HasBlob(oid));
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
TEST_F(BlobStoreTest, SmallObjectOfKnownSizeTakesOneRequest) {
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
    auto fd = c->parts().blobs->OpenBlob(ctx_, oid, size);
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
  auto fd = c->parts().blobs->OpenBlob(ctx_, oid, 100);
  ASSERT_FALSE(fd.has_value());
  EXPECT_THAT(fd.error().message(), HasSubstr("failed integrity check"));
  EXPECT_EQ(src_.ReadBlobCalls(), reads);
  EXPECT_FALSE(c->parts().blobs->HasBlob(oid));
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

TEST_F(BlobStoreTest, InvalidIdsNeverReachTheService) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string valid = std::string(64, 'a');
  std::string upper = valid;
  upper[0] = 'A';
  for (const std::string& bad :
       {upper, std::string(63, 'a'), std::string("../../etc/passwd"), std::string()}) {
    SCOPED_TRACE(bad);
    auto fd = c->parts().blobs->OpenBlob(ctx_, bad);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().message(), "cache: invalid oid \"" + bad + "\"");
    auto st = c->parts().blobs->StageBlob(bad, "x");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), fd.error().message());
    auto rd = c->parts().blobs->ReadStagedBlob(bad);
    ASSERT_FALSE(rd.has_value());
    EXPECT_EQ(rd.error().message(), fd.error().message());
    EXPECT_FALSE(c->parts().blobs->HasBlob(bad));
    EXPECT_EQ(c->parts().blobs->StagedSize(bad), 0);
  }
  EXPECT_EQ(src_.ReadBlobCalls(), 0);
}

TEST_F(BlobStoreTest, ServiceErrorIsReturnedAndNothingIsLeft) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const base::Error boom("fake: boom");
  src_.SetBlobError(boom);
  auto fd = c->parts().blobs->OpenBlob(ctx_, std::string(64, 'b'));
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(fd.error().Is(boom));
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

TEST_F(BlobStoreTest, OpenServesLocalFileAndAdoptsFilesWithoutRow) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain = "placed by hand";
  const std::string oid = base::Sha256Hex(plain);
  ASSERT_TRUE(base::MakeDirs(dir_ + "/blobs/" + oid.substr(0, 2), 0755).has_value());
  WriteFile(c->parts().blobs->BlobPath(oid), plain);
  ASSERT_TRUE(c->parts().blobs->OpenBlob(ctx_, oid).has_value());
  EXPECT_EQ(src_.ReadBlobCalls(), 0);
  EXPECT_EQ(SqlInt(c, "SELECT size FROM blobs WHERE oid='" + oid + "'"), 14);
  // Later opens refresh the access time, at most once per interval: reads
  // in between write nothing.
  const int64_t adopted = now_.load();
  const uint64_t writes = c->parts().db->WriteCount();
  now_ += BlobStore::kTouchIntervalNs - 1;
  ASSERT_TRUE(c->parts().blobs->OpenBlob(ctx_, oid).has_value());
  EXPECT_EQ(SqlInt(c, "SELECT last_access_ns FROM blobs WHERE oid='" + oid + "'"), adopted);
  EXPECT_EQ(c->parts().db->WriteCount(), writes);
  now_ += 1;
  ASSERT_TRUE(c->parts().blobs->OpenBlob(ctx_, oid).has_value());
  EXPECT_EQ(SqlInt(c, "SELECT last_access_ns FROM blobs WHERE oid='" + oid + "'"), now_.load());
}

// A blob file cut short (a crash after its rename) is never served: open
// fetches it again, and staging the content writes it again.
TEST_F(BlobStoreTest, ShortFileIsReplaced) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain = Content(3000, 8);
  const std::string id = src_.PutContent(plain);
  ASSERT_TRUE(c->parts().blobs->OpenBlob(ctx_, id).has_value());
  const std::string path = c->parts().blobs->BlobPath(id);
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  auto fd = c->parts().blobs->OpenBlob(ctx_, id);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_EQ(src_.ReadBlobCalls(), 2);
  EXPECT_EQ(ReadAll(c, id), plain);

  const std::string local = "staged local content";
  const std::string local_id = base::Sha256Hex(local);
  ASSERT_TRUE(c->parts().blobs->StageBlob(local_id, local).has_value());
  ASSERT_EQ(truncate(c->parts().blobs->BlobPath(local_id).c_str(), 0), 0);
  ASSERT_TRUE(c->parts().blobs->StageBlob(local_id, local).has_value());
  EXPECT_EQ(ReadAll(c, local_id), local);
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

TEST_F(BlobStoreTest, StagingKeepsAnExistingCopy) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain = "local content";
  const std::string oid = base::Sha256Hex(plain);
  ASSERT_TRUE(c->parts().blobs->StageBlob(oid, plain).has_value());
  EXPECT_EQ(ReadAll(c, oid), plain);
  EXPECT_EQ(c->parts().blobs->StagedSize(oid), 13);
  struct stat before;
  ASSERT_EQ(stat(c->parts().blobs->BlobPath(oid).c_str(), &before), 0);

  now_ += 7;
  ASSERT_TRUE(c->parts().blobs->StageBlob(oid, "would differ!").has_value());
  struct stat after;
  ASSERT_EQ(stat(c->parts().blobs->BlobPath(oid).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadAll(c, oid), plain);
  EXPECT_EQ(SqlInt(c, "SELECT last_access_ns FROM blobs WHERE oid='" + oid + "'"), now_.load());
  EXPECT_THAT(TmpFiles(), IsEmpty());
  // Without a row the file's size answers.
  Exec(c, "DELETE FROM blobs");
  EXPECT_EQ(c->parts().blobs->StagedSize(oid), 13);
}

// Eviction removes nothing without the hold lock; staging follows the same
// rule and stores nothing unprotected.
TEST_F(BlobStoreTest, StagingRefusesToRunWithoutTheHoldLock) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  BlobStore& blobs = *c->parts().blobs;
  // A folder where the lock file belongs: the lock cannot be taken.
  const std::string lock = dir_ + "/blobs/pins/.lock";
  (void)unlink(lock.c_str());
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  const std::string plain = "local content";
  const std::string oid = base::Sha256Hex(plain);
  auto st = blobs.StageBlob(oid, plain);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("cache: hold lock "));
  auto fetched = blobs.StageFetched(oid, plain);
  ASSERT_FALSE(fetched.has_value());
  auto scratch = blobs.CreateScratch("stage-");
  ASSERT_TRUE(scratch.has_value());
  ASSERT_EQ(write(scratch->fd.get(), plain.data(), plain.size()), 13);
  EXPECT_FALSE(blobs.StageBlobFile(oid, scratch->path, 13).has_value());
  EXPECT_FALSE(blobs.HasBlob(oid));
  EXPECT_EQ(SqlInt(c, "SELECT COUNT(*) FROM blobs"), 0);
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

TEST_F(BlobStoreTest, EvictionSkipsJournalNamedBlobs) {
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
    EXPECT_TRUE(c->parts().blobs->HasBlob(ids[0]));
    EXPECT_FALSE(c->parts().blobs->HasBlob(more[0]));
    EXPECT_TRUE(c->parts().blobs->HasBlob(more[1]));
    EXPECT_EQ(SqlInt(c, "SELECT SUM(size) FROM blobs"), 100);
  }
}

TEST_F(BlobStoreTest, EvictionRemovesOldestFirstUntilUnderBudget) {
  OpenOptions o = Options();
  o.max_blob = 100;
  Cache* c = Open(o);
  ASSERT_NE(c, nullptr);
  auto ids = FetchSized(*this, c, {30, 30, 30}, 1);
  now_ += BlobStore::kTouchIntervalNs;
  ASSERT_TRUE(c->parts().blobs->OpenBlob(ctx_, ids[0]).has_value());  // now the newest
  auto last = FetchSized(*this, c, {30}, 9);
  EXPECT_TRUE(c->parts().blobs->HasBlob(ids[0]));
  EXPECT_FALSE(c->parts().blobs->HasBlob(ids[1]));
  EXPECT_TRUE(c->parts().blobs->HasBlob(ids[2]));
  EXPECT_TRUE(c->parts().blobs->HasBlob(last[0]));
  EXPECT_EQ(SqlInt(c, "SELECT COUNT(*) FROM blobs"), 3);
}

TEST_F(BlobStoreTest, EvictionNeverRemovesAnotherMirrorsStagedContent) {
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
  ASSERT_TRUE(a->parts().blobs->OpenBlob(ctx_, id).has_value());
  ASSERT_TRUE(b->parts().blobs->StageBlob(id, shared).has_value());
  auto later = FetchSized(*this, a, {50, 40}, 20);

  EXPECT_TRUE(a->parts().blobs->HasBlob(id));
  EXPECT_EQ(ReadAll(b, id), shared);
  EXPECT_FALSE(a->parts().blobs->HasBlob(later[0]));
  EXPECT_TRUE(a->parts().blobs->HasBlob(later[1]));
}

// Content a commit is staging has no journal row yet, and a large file can
// take longer to stage than any grace: eviction spares it until the commit
// settles, and after that whatever a journal read before the settle missed.
TEST_F(BlobStoreTest, EvictionSparesWhatACommitIsStaging) {
  OpenOptions o = Options();
  o.max_blob = 100;
  Cache* c = Open(o);
  ASSERT_NE(c, nullptr);
  BlobStore& blobs = *c->parts().blobs;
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

TEST_F(BlobStoreTest, HoldsFollowTheJournal) {
  Cache* b = Open(Options("o/b"));
  ASSERT_NE(b, nullptr);
  const std::string named = src_.PutContent("named by b's journal");
  const std::string staged = Content(10, 3);
  const std::string staged_id = base::Sha256Hex(staged);
  ASSERT_TRUE(b->parts().blobs->OpenBlob(ctx_, named).has_value());
  ASSERT_TRUE(b->parts().blobs->StageBlob(staged_id, staged).has_value());
  Exec(b, "INSERT INTO journal(path,parent,kind,oid,payload,created_ns) VALUES('/f','/','file','" +
              named + "','{}',1)");
  const std::string holds = b->parts().blobs->hold_dir();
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

TEST_F(BlobStoreTest, HoldsOfAMirrorWhoseDatabaseIsGoneAreDropped) {
  OpenOptions oa = Options("o/a");
  oa.max_blob = 10;
  Cache* a = Open(oa);
  Cache* b = Open(Options("o/b"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string content = Content(20, 4);
  const std::string id = src_.PutContent(content);
  ASSERT_TRUE(b->parts().blobs->StageBlob(id, content).has_value());
  const std::string b_holds = b->parts().blobs->hold_dir();
  (void)b->Close();
  std::filesystem::remove_all(dir_ + "/repos/o/b");

  // Mirror a adopts the file, then a fetch takes it over budget.
  ASSERT_TRUE(a->parts().blobs->OpenBlob(ctx_, id).has_value());
  auto later = FetchSized(*this, a, {5}, 30);
  EXPECT_FALSE(std::filesystem::exists(b_holds));
  EXPECT_FALSE(a->parts().blobs->HasBlob(id));
  EXPECT_TRUE(a->parts().blobs->HasBlob(later[0]));
}

TEST_F(BlobStoreTest, OpenRemovesOldScratchFiles) {
  ASSERT_TRUE(base::MakeDirs(dir_ + "/blobs/tmp", 0700).has_value());
  const std::string tmp = dir_ + "/blobs/tmp/";
  struct Case {
    const char* name;
    int64_t age_s;
    bool stays;
  } cases[] = {
      {"blob-old", 3600, false},
      {"plain-old", 3600, false},
      {"blob-fresh", 10, true},
  };
  for (const Case& c : cases) {
    WriteFile(tmp + c.name, "x");
    SetMtime(tmp + c.name, c.age_s);
  }
  ASSERT_NE(Open(), nullptr);
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(tmp + c.name), c.stays) << c.name;
}

// A write handle's working copy or a staging file that no writer holds any
// more (its process died) keeps bytes a user wrote: opening a cache moves it
// to lost+found, or removes it when empty, whatever its age. One still
// locked by a live writer (of any mirror of the cache directory) stays.
TEST_F(BlobStoreTest, OpenRescuesScratchFilesLeftByACrash) {
  ASSERT_TRUE(base::MakeDirs(dir_ + "/blobs/tmp", 0700).has_value());
  const std::string tmp = dir_ + "/blobs/tmp/";
  std::vector<base::Fd> live;
  for (const char* prefix : {"write-", "stage-"}) {
    const std::string p = tmp + prefix;
    WriteFile(p + "dead", std::string("precious ") + prefix);
    WriteFile(p + "old", "old");
    SetMtime(p + "old", 2 * 86400);
    WriteFile(p + "empty", "");
    WriteFile(p + "live", "in use");
    live.emplace_back(::open((p + "live").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.back().get(), LOCK_EX), 0);
  }

  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("write-live", "stage-live"));
  std::map<std::string, std::string> saved;  // name without the stamp -> content
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/lost+found")) {
    const std::string name = e.path().filename().string();
    auto content = base::ReadFile(e.path().string());
    ASSERT_TRUE(content.has_value()) << name;
    saved[name.substr(0, name.find('@'))] = *content;
  }
  EXPECT_EQ(saved, (std::map<std::string, std::string>{
                       {"interrupted-stage-dead", "precious stage-"},
                       {"interrupted-stage-old", "old"},
                       {"interrupted-write-dead", "precious write-"},
                       {"interrupted-write-old", "old"},
                   }));
  EXPECT_THAT(Logs(), Contains(HasSubstr("2 staging file(s) of an interrupted run were moved to " +
                                         dir_ + "/lost+found")));

  // The working copy of a handle open in this process is locked as well.
  auto created = c->Create(ctx_, "/f", 0644);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_TRUE(created->handle->WriteAt("open", 0).has_value());
  EXPECT_EQ(c->parts().blobs->RemoveLeftovers(), 0);
  ASSERT_TRUE(created->handle->Close().has_value());
}

// The blob directory on a small file system of its own (a 2 MiB tmpfs),
// so that writes meet ENOSPC. Needs root; skipped otherwise.
class BlobStoreFullDiskTest : public BlobStoreTest {
 protected:
  void SetUp() override {
    BlobStoreTest::SetUp();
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
    BlobStoreTest::TearDown();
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
  BlobStore& blobs = *c->parts().blobs;
  const std::vector<std::string> fetched =
      FetchSized(*this, c, {400000, 400000, 400000, 400000}, 10);

  const std::string local = Content(500000, 99);
  const std::string local_id = base::Sha256Hex(local);
  auto staged = blobs.StageBlob(local_id, local);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_FALSE(blobs.HasBlob(fetched[0]));
  EXPECT_TRUE(blobs.HasBlob(fetched[3])) << "only as much as needed goes";
  EXPECT_THAT(Logs(), Contains(HasSubstr("the cache's disk is full")));

  auto created = c->Create(ctx_, "/f", 0644);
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
  auto created = c->Create(ctx_, "/chunked", 0644);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_TRUE(created->handle->WriteAt(Content(12 << 20, 5), 0).has_value());
  ASSERT_TRUE(created->handle->Close().has_value());
  const std::string local = Content(22 << 20, 6);
  BlobStore& blobs = *c->parts().blobs;

  // Queued, the file's content stays whatever the disk.
  auto staged = blobs.StageBlob(base::Sha256Hex(local), local);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(base::ErrnoOf(staged.error()), ENOSPC) << staged.error().message();
  auto needed = c->parts().journal->NeededObjectIds();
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
  BlobStore& blobs = *c->parts().blobs;
  auto created = c->Create(ctx_, "/f", 0644);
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

// Two opens of the same missing blob, both downloading at once: each writes
// its own scratch file and both end with the content.
TEST_F(BlobStoreTest, ConcurrentFetchesOfOneBlob) {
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
      auto fd = c->parts().blobs->OpenBlob(base::Context::Background(), id);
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
TEST_F(BlobStoreTest, ConcurrentEvictionBetweenInstallAndOpen) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain = Content(3000, 6);
  const std::string id = src_.PutContent(plain);
  const std::string path = c->parts().blobs->BlobPath(id);
  auto tx = c->parts().db->Begin();
  ASSERT_TRUE(tx.has_value());
  std::optional<Result<base::Fd>> got;
  std::thread reader([&] { got = c->parts().blobs->OpenBlob(base::Context::Background(), id); });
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

// Staging in one mirror while another evicts the same content: whatever the
// interleaving, the staged content survives.
TEST_F(BlobStoreTest, ConcurrentStageAndEvictAcrossMirrors) {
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
      (void)a->parts().blobs->OpenBlob(base::Context::Background(),
                                       id);  // fetch, then evict over budget
    });
    std::thread stager([&] {
      go.arrive_and_wait();
      EXPECT_TRUE(b->parts().blobs->StageBlob(id, content).has_value());
    });
    evictor.join();
    stager.join();
    EXPECT_EQ(ReadAll(b, id), content) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvel::cache
