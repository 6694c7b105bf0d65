#include "fusefs/fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "api/api_error.h"
#include "base/quote.h"
#include "chunk/manifest.h"
#include "fusefs/fs_test_util.h"
#include "testing/cache_peer.h"

namespace quorvel::fusefs {
namespace {

using testing::ElementsAre;

// One Readdir call's entries as the host would see them.
struct Filled {
  std::string name;
  // False where Readdir passed a null stat, as it does for the two dot entries.
  bool has_stat;
  // The offset to give a later Readdir so that it starts just behind this entry.
  int64_t next;
};

// Adds helpers that turn Readdir and Read results into plain values, so that a test can compare a
// whole listing or read in one expression.
class ReadOpsTest : public FsTest {
 public:
  static Options ReadOnly() {
    Options o;
    o.read_only = true;
    return o;
  }
  // Readdir accepting at most `room` entries.
  std::vector<Filled> List(uint64_t fh, int64_t offset, size_t room = 1000, std::string path = "/d",
                           int* rc = nullptr) {
    std::vector<Filled> out;
    // The callback plays the kernel's reply buffer: returning false means the entry did not fit,
    // and Readdir is expected to stop there.
    int r = fs_->Readdir(
        path,
        [&](std::string_view name, const struct stat* st, int64_t next) {
          // Tested before the entry is stored, so a refused entry is not in the result and a call
          // resuming from the last stored next must offer it again.
          if (out.size() == room) return false;
          out.push_back({std::string(name), st != nullptr, next});
          return true;
        },
        offset, fh);
    // Without rc an error looks the same as an empty listing, so callers that expect a failure
    // have to pass it.
    if (rc) *rc = r;
    return out;
  }
  static std::vector<std::string> Names(const std::vector<Filled>& f) {
    std::vector<std::string> n;
    for (const Filled& e : f) n.push_back(e.name);
    return n;
  }
  // Makes one Read call of at most bufsize bytes, with no loop to the end of the file. A failure
  // comes back as text, so -ENOENT becomes "errno 2" and one string comparison covers both
  // outcomes.
  std::string ReadAll(uint64_t fh, const std::string& path, size_t bufsize, int64_t off = 0) {
    std::string buf(bufsize, '\0');
    int n = fs_->Read(path, buf, off, fh);
    if (n < 0) return "errno " + std::to_string(-n);
    // Cut to the count returned, otherwise the zero padding of a short read would be compared too.
    buf.resize(n);
    return buf;
  }
};

TEST_F(ReadOpsTest, HandleNumbersAreSharedByFilesAndDirectories) {
  Dir("/d");
  File("/d/f", "hello");
  Start();
  StageContents();
  FS::OpenResult f = fs_->Open("/d/f", O_RDONLY);
  ASSERT_EQ(f.err, 0);
  // Numbers start at 1 on a fresh filesystem, and the directory opened next gets 2 from the same
  // counter.
  EXPECT_EQ(f.fh, 1u);
  EXPECT_FALSE(f.direct_io);
  FS::OpenResult d = fs_->Opendir("/d");
  ASSERT_EQ(d.err, 0);
  EXPECT_EQ(d.fh, 2u);
  EXPECT_EQ(fs_->Release("/d/f", f.fh), 0);
  EXPECT_EQ(fs_->Releasedir("/d", d.fh), 0);
  EXPECT_EQ(fs_->Open("/d/f", O_RDONLY).fh, 3u);  // never reused
  // Releasing a number that was never handed out succeeds and changes nothing the caller can see.
  EXPECT_EQ(fs_->Release("/d/f", 12345), 0);
  EXPECT_EQ(fs_->Releasedir("/d", 12345), 0);
}

TEST_F(ReadOpsTest, GetattrFromTheMirror) {
  api::Entry e = File("/f", "0123456789");
  e.uid = 0;
  e.gid = 0;
  e.mode = 04755;
  e.mtime = "2024-01-02T03:04:05.000000007Z";
  // e is a copy of what File stored, so the changed fields reach the mirror only by putting it
  // again.
  Put(e);
  Options o;
  // With squash set, the owner and group 0 of the entry are replaced by the ids in the options,
  // here 1234 and 99.
  o.squash = true;
  o.uid = 1234;
  o.gid = 99;
  Start(o);
  struct stat st;
  ASSERT_EQ(fs_->Getattr("/f", &st, FS::kNoHandle), 0);
  // The setuid bit passes through along with the permission bits.
  EXPECT_EQ(st.st_mode, S_IFREG | 04755);
  EXPECT_EQ(st.st_size, 10);
  // Blocks count 512 bytes and round up, so 10 bytes take one.
  EXPECT_EQ(st.st_blocks, 1);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 99u);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  ASSERT_EQ(fs_->Getattr("/", &st, FS::kNoHandle), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(fs_->Getattr("/missing", &st, FS::kNoHandle), -ENOENT);
  // A path below a regular file is reported as missing, not as ENOTDIR, and the unregistered
  // handle 7 does not change that.
  EXPECT_EQ(fs_->Getattr("/f/below", &st, 7), -ENOENT);
}

TEST_F(ReadOpsTest, ServiceFailuresBecomeErrnos) {
  // Left unseeded, the mirror cannot answer for these paths by itself, so the lookups reach the
  // service and meet the injected error.
  Start(Options{}, /*seed=*/false);
  struct Case {
    base::Error err;
    int want;
  };
  // HTTP statuses 403 and 404 have errnos of their own; the 500 and the plain transport error,
  // which has no status, both end as EIO.
  const Case cases[] = {
      {api::MakeAPIError(500, "", "boom"), -EIO},
      {api::MakeAPIError(403, "", "no"), -EACCES},
      {api::MakeAPIError(404, "", "gone"), -ENOENT},
      {base::Error("dial tcp: connection refused"), -EIO},
  };
  int i = 0;
  for (const Case& c : cases) {
    src_.SetError(c.err);
    // A new path per case matters because the 404 case can leave a recorded absence, which would
    // answer a later case in place of its own error.
    std::string p = "/never" + std::to_string(i++);  // never cached
    struct stat st;
    EXPECT_EQ(fs_->Getattr(p, &st, FS::kNoHandle), c.want) << c.err.message();
    EXPECT_EQ(fs_->Open(p, O_RDONLY).err, c.want) << c.err.message();
  }
}

TEST_F(ReadOpsTest, ListingsInByteOrderWithOffsets) {
  Dir("/d");
  // Added out of order on purpose. Byte order puts "A" (0x41) before "a" (0x61), unlike a listing
  // sorted by locale.
  for (const char* n : {"b", "A", "a"}) File(std::string("/d/") + n, "");
  Dir("/d/sub");
  Start();
  FS::OpenResult d = fs_->Opendir("/d");
  ASSERT_EQ(d.err, 0);

  std::vector<Filled> all = List(d.fh, 0);
  EXPECT_THAT(Names(all), ElementsAre(".", "..", "A", "a", "b", "sub"));
  EXPECT_FALSE(all[0].has_stat);
  EXPECT_FALSE(all[1].has_stat);
  EXPECT_TRUE(all[2].has_stat);

  // A reply buffer that holds three entries, then a call resuming behind.
  std::vector<Filled> first = List(d.fh, 0, 3);
  ASSERT_EQ(first.size(), 3u);
  // An entry's next is its position plus one, with the dots counted: "." gives 1, ".." gives 2 and
  // "A" gives 3.
  EXPECT_EQ(first[0].next, 1);
  EXPECT_EQ(first[1].next, 2);
  EXPECT_EQ(first[2].next, 3);
  // Offset 3 skips ".", ".." and "A", so nothing is repeated or lost between the two calls.
  EXPECT_THAT(Names(List(d.fh, 3)), ElementsAre("a", "b", "sub"));
  // Six entries make 6 the end of the listing; an offset far beyond it also yields nothing.
  EXPECT_TRUE(List(d.fh, 6).empty());
  EXPECT_TRUE(List(d.fh, 60).empty());

  // A released or unknown handle still lists the directory, dots included.
  ASSERT_EQ(fs_->Releasedir("/d", d.fh), 0);
  std::vector<Filled> fallback = List(d.fh, 0);
  EXPECT_THAT(Names(fallback), ElementsAre(".", "..", "A", "a", "b", "sub"));
  EXPECT_FALSE(fallback[1].has_stat);
  EXPECT_TRUE(fallback[5].has_stat);
  // Offsets mean the same without a handle: position 4, counted from zero over both dots, "A" and
  // "a", is "b".
  EXPECT_THAT(Names(List(FS::kNoHandle, 4, 1)), ElementsAre("b"));
  int rc = 0;
  EXPECT_TRUE(List(FS::kNoHandle, 0, 10, "/nope", &rc).empty());
  EXPECT_LT(rc, 0);  // the cache's error, with no directory check of its own
}

TEST_F(ReadOpsTest, ListingAttributesAreTakenAtOpendir) {
  Dir("/d");
  File("/d/f", "12345");
  Start();
  FS::OpenResult d = fs_->Opendir("/d");
  ASSERT_EQ(d.err, 0);
  // Zeroed, so that the type check below fails if "f" is never offered.
  struct stat seen {};
  fs_->Readdir(
      "/d",
      [&](std::string_view name, const struct stat* st, int64_t) {
        // The name is tested before st is followed because st is null for the dot entries. The
        // struct is copied since the pointer is only used within the callback.
        if (name == "f") seen = *st;
        return true;
      },
      0, d.fh);
  EXPECT_TRUE(S_ISREG(seen.st_mode));
  EXPECT_EQ(seen.st_size, 5);
}

TEST_F(ReadOpsTest, OpendirAndOpenRefuseTheWrongKind) {
  Dir("/d");
  File("/f", "x");
  Start();
  EXPECT_EQ(fs_->Opendir("/f").err, -ENOTDIR);
  // A refused open hands out no handle, so there is nothing to release afterwards.
  EXPECT_EQ(fs_->Opendir("/f").fh, FS::kNoHandle);
  EXPECT_EQ(fs_->Opendir("/missing").err, -ENOENT);
  EXPECT_EQ(fs_->Open("/d", O_RDONLY).err, -EISDIR);
  EXPECT_EQ(fs_->Open("/d", O_RDONLY).fh, FS::kNoHandle);
  EXPECT_EQ(fs_->Open("/missing", O_RDONLY).err, -ENOENT);
}

TEST_F(ReadOpsTest, WritingOpensAreRefused) {
  File("/f", "x");
  Start(ReadOnly());
  // O_RDONLY is zero, so the access mode alone would let O_RDONLY | O_TRUNC pass as a read;
  // truncating changes the file and has to be refused as well.
  for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC, O_WRONLY | O_APPEND}) {
    FS::OpenResult r = fs_->Open("/f", flags);
    EXPECT_EQ(r.err, -EROFS) << flags;
    EXPECT_EQ(r.fh, FS::kNoHandle);
  }
}

TEST_F(ReadOpsTest, ReadsThroughHandlesAndByPath) {
  File("/f", "hello, world");
  File("/empty", "");
  Start();
  StageContents();
  FS::OpenResult f = fs_->Open("/f", O_RDONLY);
  ASSERT_EQ(f.err, 0);
  EXPECT_EQ(ReadAll(f.fh, "/f", 100), "hello, world");
  EXPECT_EQ(ReadAll(f.fh, "/f", 5), "hello");
  // Offset 7 is the "w" of the 12 byte content; the reads at 12 and 1000 then start at and behind
  // the end, which gives zero bytes and no error.
  EXPECT_EQ(ReadAll(f.fh, "/f", 5, 7), "world");
  EXPECT_EQ(ReadAll(f.fh, "/f", 5, 12), "");
  EXPECT_EQ(ReadAll(f.fh, "/f", 5, 1000), "");
  // Without a registered handle the content is read by path.
  EXPECT_EQ(ReadAll(FS::kNoHandle, "/f", 4, 7), "worl");
  // An unregistered number such as 999 is treated like no handle, so the error is that of the path
  // lookup and not EBADF.
  EXPECT_EQ(ReadAll(999, "/missing", 4), "errno " + std::to_string(ENOENT));
  EXPECT_EQ(fs_->Release("/f", f.fh), 0);

  FS::OpenResult e = fs_->Open("/empty", O_RDONLY);
  ASSERT_EQ(e.err, 0);
  EXPECT_EQ(ReadAll(e.fh, "/empty", 10), "");
  EXPECT_EQ(ReadAll(FS::kNoHandle, "/empty", 10), "");
}

// A read that cannot fetch a chunk before the end of the file fails as a
// whole: a short reply would be taken by the kernel for the end of the file.
TEST_F(ReadOpsTest, ChunkFetchFailingBeforeTheEndIsEIO) {
  const std::string first = "0123456789", second = "abcdefghij";
  chunk::Manifest m;
  for (const std::string* piece : {&first, &second}) {
    m.chunks.push_back({base::Sha256Hex(*piece), static_cast<int64_t>(piece->size())});
    m.size += static_cast<int64_t>(piece->size());
  }
  const std::string manifest = m.Encode();
  api::Entry e = cache::FakeSource::File("/big", m.size);
  e.blob_oid = base::Sha256Hex(manifest);
  e.encoding = "chunked";
  Put(e);
  std::vector<std::string> lines;
  Options o;
  o.logf = [&](std::string_view l) { lines.emplace_back(l); };
  Start(o);
  // The manifest and the first chunk are here; the fake service cannot
  // deliver the second.
  ASSERT_TRUE(PartsOf(*cache_).blobs->StageBlob(e.blob_oid.value(), manifest).has_value());
  ASSERT_TRUE(PartsOf(*cache_).blobs->StageBlob(base::Sha256Hex(first), first).has_value());
  FS::OpenResult f = fs_->Open("/big", O_RDONLY);
  ASSERT_EQ(f.err, 0);

  struct Case {
    int64_t off;
    size_t len;
    std::string want;
  };
  const Case cases[] = {
      {0, 10, first},                           // the first chunk alone
      {4, 4, "4567"},                           //
      {5, 10, "errno " + std::to_string(EIO)},  // across the boundary
      {0, 64, "errno " + std::to_string(EIO)},  // the whole file
      {12, 4, "errno " + std::to_string(EIO)},  // inside the second chunk
      {20, 4, ""},                              // at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAll(f.fh, "/big", c.len, c.off), c.want) << c.off << "+" << c.len;
    EXPECT_EQ(ReadAll(FS::kNoHandle, "/big", c.len, c.off), c.want) << "by path " << c.off;
  }
  // One line per failed read, naming the file and the offset.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], testing::StartsWith("quorvel-fs: read \"/big\" at 5: "));
  // The size stays what the mirror says.
  struct stat st;
  ASSERT_EQ(fs_->Getattr("/big", &st, f.fh), 0);
  EXPECT_EQ(st.st_size, 20);
}

// An open file outlives the removal of its path on the service, as a local
// file outlives its name: attributes asked through its handle and its reads
// answer from what it opened.
TEST_F(ReadOpsTest, OpenFileOutlivesItsRemoval) {
  File("/f", "hello");
  Start();
  StageContents();
  FS::OpenResult f = fs_->Open("/f", O_RDONLY);
  ASSERT_EQ(f.err, 0);
  src_.Remove("/f");
  ASSERT_TRUE(cache_->Seed(base::Context::Background()).has_value());  // the mirror forgets it
  struct stat st;
  // By path the file is gone; with the handle, the next call still finds the 5 bytes that were
  // opened.
  ASSERT_EQ(fs_->Getattr("/f", &st, FS::kNoHandle), -ENOENT);
  ASSERT_EQ(fs_->Getattr("/f", &st, f.fh), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(ReadAll(f.fh, "/f", 100), "hello");
  EXPECT_EQ(fs_->Release("/f", f.fh), 0);
  EXPECT_EQ(fs_->Getattr("/f", &st, f.fh), -ENOENT);  // a released handle is no more
}

TEST_F(ReadOpsTest, TimesBefore1970) {
  api::Entry e = File("/old", "");
  // Seconds round down and nanoseconds stay positive: half a second after midnight, 214 days
  // before 1970, is -18489600 s plus 500000000 ns, not -18489599 s with a negative fraction.
  e.mtime = "1969-06-01T00:00:00.5Z";
  // This is -2^31 seconds, the lowest value a signed 32-bit time can hold.
  e.atime = "1901-12-13T20:45:52Z";
  e.ctime = "";  // missing
  Put(e);
  Start();
  struct stat st;
  ASSERT_EQ(fs_->Getattr("/old", &st, FS::kNoHandle), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, -18'489'600);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
  EXPECT_EQ(st.st_atim.tv_sec, -2'147'483'648);
  EXPECT_EQ(st.st_atim.tv_nsec, 0);
  // An absent time reads as the epoch and does not make Getattr fail.
  EXPECT_EQ(st.st_ctim.tv_sec, 0);
  EXPECT_EQ(st.st_ctim.tv_nsec, 0);
}

TEST_F(ReadOpsTest, ContentThatCannotBeFetchedIsEIO) {
  api::Entry e = File("/f", "abc");
  contents_.clear();  // not staged: the fake service cannot deliver blobs
  Start();
  // The content is needed at Open already, so the program gets the error there and not at its
  // first read.
  EXPECT_EQ(fs_->Open("/f", O_RDONLY).err, -EIO);
  EXPECT_EQ(ReadAll(FS::kNoHandle, "/f", 3), "errno " + std::to_string(EIO));
}

TEST_F(ReadOpsTest, AccessChecksOnlyExistenceAndReadOnly) {
  File("/f", "x");
  Start(ReadOnly());
  EXPECT_EQ(fs_->Access("/f", R_OK), 0);
  EXPECT_EQ(fs_->Access("/f", W_OK), -EROFS);
  EXPECT_EQ(fs_->Access("/", R_OK | W_OK), -EROFS);
  // Existence is decided before the read-only check, so a missing file is ENOENT even when write
  // access is asked for.
  EXPECT_EQ(fs_->Access("/missing", W_OK), -ENOENT);
  EXPECT_EQ(fs_->Access("/missing", F_OK), -ENOENT);
}

TEST_F(ReadOpsTest, AccessForWritingOnAWritableMount) {
  api::Entry e = File("/f", "x");
  e.mode = 0444;  // mode bits are not checked
  Put(e);
  Start();
  EXPECT_EQ(fs_->Access("/f", W_OK), 0);
}

// One execute bit of the three is enough, whoever asks: 0614 passes through its group bit alone.
// The setuid bit does not count as one, and directories pass without a bit.
TEST_F(ReadOpsTest, ExecuteAccessNeedsAnExecuteBit) {
  struct Case {
    const char* path;
    const char* kind;
    uint32_t mode;
    int mask;
    int want;
  };
  const Case cases[] = {
      {"/plain", "file", 0644, X_OK, -EACCES},
      {"/plain-r", "file", 0644, R_OK | X_OK, -EACCES},
      {"/none", "file", 0, R_OK | W_OK, 0},  // read and write: granted
      {"/user-x", "file", 0744, X_OK, 0},
      {"/group-x", "file", 0614, X_OK, 0},
      {"/other-x", "file", 0601, R_OK | X_OK, 0},
      {"/setuid", "file", 04644, X_OK, -EACCES},
      {"/fifo", "fifo", 0644, X_OK, -EACCES},
      {"/dir", "dir", 0644, X_OK, 0},  // searching a directory: granted
      {"/dir0", "dir", 0, R_OK | X_OK, 0},
  };
  for (const Case& c : cases) {
    api::Entry e = cache::FakeSource::Make(c.path, c.kind);
    e.mode = c.mode;
    Put(e);
  }
  Start();
  for (const Case& c : cases) EXPECT_EQ(fs_->Access(c.path, c.mask), c.want) << c.path;
}

// Names the repository cannot hold are refused before the service is
// asked: too long, or not UTF-8. A path of many short names is no such
// name, however long: a local disk holds trees of any depth.
TEST_F(ReadOpsTest, ImpossibleNamesAreRefusedWithoutAsking) {
  Start(Options{}, /*seed=*/false);
  std::string deep;  // 5100 bytes of names of 254 bytes
  for (int i = 0; i < 20; i++) deep += "/" + std::string(254, 'd');
  struct Case {
    std::string path;
    int want;
    bool asks;  // the service is asked, and decides
  };
  const Case cases[] = {
      {"/" + std::string(256, 'n'), -ENAMETOOLONG, false},
      {"/" + std::string(300, 'n') + "/x", -ENAMETOOLONG, false},
      {"/d/" + std::string(1000, 'n'), -ENAMETOOLONG, false},
      {deep + "/" + std::string(256, 'n'), -ENAMETOOLONG, false},
      {"/bad\xff", -ENOENT, false},
      {"/d/\xc3(/x", -ENOENT, false},     // a broken sequence in a directory
      {"/\xc0\xaf", -ENOENT, false},      // an over-long "/"
      {"/\xed\xa0\x80", -ENOENT, false},  // a surrogate
      {"/cut\xe2\x82", -ENOENT, false},   // cut short
      // At the limits, and valid UTF-8: the service is asked.
      {"/" + std::string(255, 'n'), 0, true},
      {deep, 0, true},
      {"/caf\xc3\xa9/\xf0\x9f\x93\x81", 0, true},
  };
  std::string out;
  for (const Case& c : cases) {
    const std::string name = base::Quote(c.path.substr(0, 40));
    std::vector<std::pair<const char*, std::function<int()>>> ops = {
        {"Getattr",
         [&] {
           struct stat st;
           return fs_->Getattr(c.path, &st, FS::kNoHandle);
         }},
        {"Access", [&] { return fs_->Access(c.path, F_OK); }},
        {"Opendir", [&] { return fs_->Opendir(c.path).err; }},
        {"Readdir",
         [&] {
           return fs_->Readdir(
               c.path, [](auto, auto, auto) { return true; }, 0, FS::kNoHandle);
         }},
        {"Open", [&] { return fs_->Open(c.path, O_RDONLY).err; }},
        {"Read", [&] { return fs_->Read(c.path, std::span<char>(), 0, FS::kNoHandle); }},
        {"Readlink", [&] { return fs_->Readlink(c.path, &out); }},
        {"Getxattr", [&] { return fs_->Getxattr(c.path, "user.x", &out); }},
        {"Listxattr", [&] { return fs_->Listxattr(c.path, [](auto) { return true; }); }},
    };
    const int before = src_.TotalCalls();
    for (auto& [op, call] : ops) {
      int got = call();
      // The mirror's answers for a missing directory vary by call.
      if (c.asks) {
        EXPECT_NE(got, -ENAMETOOLONG) << op << " " << name;
      } else {
        EXPECT_EQ(got, c.want) << op << " " << name;
      }
    }
    // (A recorded absence answers all but the first call that asks.)
    if (c.asks) {
      EXPECT_GT(src_.TotalCalls(), before) << name;
    } else {
      EXPECT_EQ(src_.TotalCalls(), before) << name;
    }
  }
}

TEST_F(ReadOpsTest, Readlink) {
  api::Entry l = cache::FakeSource::Make("/l", "symlink");
  l.target = "../t/x";
  Put(l);
  File("/f", "x");
  Start();
  std::string target;
  EXPECT_EQ(fs_->Readlink("/l", &target), 0);
  // The target comes back as stored, relative and unresolved.
  EXPECT_EQ(target, "../t/x");
  EXPECT_EQ(fs_->Readlink("/f", &target), -EINVAL);
  EXPECT_EQ(fs_->Readlink("/", &target), -EINVAL);
  EXPECT_EQ(fs_->Readlink("/missing", &target), -ENOENT);
}

// The kernel takes at most 4095 bytes from readlink; a longer target is
// refused by name, and the link itself is still there.
TEST_F(ReadOpsTest, LinkTargetLongerThanTheKernelTakes) {
  Dir("/d");
  for (size_t len : {FS::kTargetMax, FS::kTargetMax + 1, size_t{10000}}) {
    api::Entry l = cache::FakeSource::Make("/d/l" + std::to_string(len), "symlink");
    l.target = std::string(len, 't');
    // Getattr reports this size for the link, so it is set to the length of the target.
    l.size = static_cast<int64_t>(len);
    Put(l);
  }
  Start();
  std::string target;
  EXPECT_EQ(fs_->Readlink("/d/l4095", &target), 0);
  EXPECT_EQ(target.size(), 4095u);
  EXPECT_EQ(fs_->Readlink("/d/l4096", &target), -ENAMETOOLONG);
  EXPECT_EQ(fs_->Readlink("/d/l10000", &target), -ENAMETOOLONG);
  struct stat st;
  ASSERT_EQ(fs_->Getattr("/d/l4096", &st, FS::kNoHandle), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_size, 4096);
  FS::OpenResult d = fs_->Opendir("/d");
  ASSERT_EQ(d.err, 0);
  // The links whose targets are refused are still listed, in byte order, which puts "l10000"
  // before "l4095".
  EXPECT_THAT(Names(List(d.fh, 0)), ElementsAre(".", "..", "l10000", "l4095", "l4096"));
}

TEST_F(ReadOpsTest, StatfsFigures) {
  struct Case {
    int64_t capacity, free, inodes;
    fsblkcnt_t blocks, bfree;
    fsfilcnt_t files;  // the inodes in use plus the free ones
  };
  const Case cases[] = {
      {0, 8191, 0, 0, 1, FS::kFreeInodes},
      {10 * 4096 + 1, 4096, 77, 10, 1, FS::kFreeInodes + 77},
      {-1, -1, -1, 0, 0, FS::kFreeInodes},
  };
  for (const Case& c : cases) {
    src_.statfs_ = api::Statfs{.bytes_used = 5,
                               .inode_count = c.inodes,
                               .entry_count = 3,
                               .file_count = 2,
                               .capacity_bytes = c.capacity,
                               .bytes_free = c.free};
    TearDown();  // a fresh mount of a fresh mirror: it remembers the figures it had first
    std::filesystem::remove_all(dir_ + "/repos");
    Start();
    struct statvfs st;
    ASSERT_EQ(fs_->Statfs("/anything", &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_frsize, 4096u);
    EXPECT_EQ(st.f_blocks, c.blocks) << c.capacity;
    EXPECT_EQ(st.f_bfree, c.bfree) << c.free;
    EXPECT_EQ(st.f_bavail, c.bfree) << c.free;
    EXPECT_EQ(st.f_files, c.files) << c.inodes;
    // df -i must not take the mount for a full disk.
    EXPECT_EQ(st.f_ffree, FS::kFreeInodes) << c.inodes;
    EXPECT_EQ(st.f_favail, FS::kFreeInodes) << c.inodes;
    EXPECT_EQ(st.f_namemax, 255u);
  }
}

TEST_F(ReadOpsTest, StatfsWhileTheServiceIsAway) {
  Start();
  struct statvfs st;
  // A mount that never had an answer has nothing to show.
  src_.SetError(api::MakeAPIError(503, "", "busy"));
  EXPECT_EQ(fs_->Statfs("/", &st), -EIO);
  src_.SetError(std::nullopt);
  src_.statfs_ = api::Statfs{.inode_count = 10, .capacity_bytes = 40960, .bytes_free = 8192};
  ASSERT_EQ(fs_->Statfs("/", &st), 0);
  // Once it had one, the figures are answered without the service, and
  // stand while it is away.
  src_.SetError(base::Error("dial tcp: connection refused"));
  int asked = src_.Calls("Statfs");
  ASSERT_EQ(fs_->Statfs("/", &st), 0);
  EXPECT_EQ(src_.Calls("Statfs"), asked);
  EXPECT_EQ(st.f_blocks, 10u);
  EXPECT_EQ(st.f_bfree, 2u);
  EXPECT_EQ(st.f_files, FS::kFreeInodes + 10);
}

TEST_F(ReadOpsTest, ExtendedAttributes) {
  api::Entry e = File("/f", "x");
  e.xattrs["user.empty"] = api::XattrValue("");
  // The length is given because the value holds a NUL byte, at which a plain C string would end.
  e.xattrs["user.bin"] = api::XattrValue(std::string("a\0b", 3));
  e.xattrs["security.x"] = api::XattrValue("s");
  Put(e);
  File("/plain", "");
  Start();
  // Starts non-empty to show that an empty value clears the output and does not leave it
  // untouched.
  std::string v = "junk";
  EXPECT_EQ(fs_->Getxattr("/f", "user.empty", &v), 0);
  EXPECT_EQ(v, "");
  EXPECT_EQ(fs_->Getxattr("/f", "user.bin", &v), 0);
  EXPECT_EQ(v, std::string("a\0b", 3));
  EXPECT_EQ(fs_->Getxattr("/f", "user.none", &v), -ENODATA);
  // Attribute names are matched by exact case. A missing attribute is ENODATA, a missing file
  // ENOENT.
  EXPECT_EQ(fs_->Getxattr("/f", "USER.EMPTY", &v), -ENODATA);
  EXPECT_EQ(fs_->Getxattr("/plain", "user.empty", &v), -ENODATA);
  EXPECT_EQ(fs_->Getxattr("/missing", "user.empty", &v), -ENOENT);

  std::vector<std::string> names;
  auto collect = [&](std::string_view n) {
    names.emplace_back(n);
    return true;
  };
  EXPECT_EQ(fs_->Listxattr("/f", collect), 0);
  EXPECT_THAT(names, testing::UnorderedElementsAre("user.empty", "user.bin", "security.x"));
  names.clear();
  EXPECT_EQ(fs_->Listxattr("/plain", collect), 0);
  EXPECT_TRUE(names.empty());
  int offered = 0;
  // The callback accepts the first name (1 < 2) and refuses the second (2 < 2 is false), as a full
  // buffer would; the refusal turns into ERANGE.
  EXPECT_EQ(fs_->Listxattr("/f", [&](std::string_view) { return ++offered < 2; }), -ERANGE);
  EXPECT_EQ(offered, 2);  // stops at the first refusal
  EXPECT_EQ(fs_->Listxattr("/missing", collect), -ENOENT);
}

TEST_F(ReadOpsTest, InitAndDestroyLog) {
  std::vector<std::string> lines;
  Options o = ReadOnly();
  std::vector<Stage> stages;
  o.logf = [&](std::string_view m) { lines.emplace_back(m); };
  o.on_stage = [&](Stage s) { stages.push_back(s); };
  Start(o);
  fs_->Init();
  fs_->Destroy();
  EXPECT_THAT(lines, ElementsAre("quorvel-fs: mounted"));
  // Init reports kMounted; Destroy reports kUnmounting before it waits for queued work and
  // kDrained after, even with nothing queued.
  EXPECT_THAT(stages, ElementsAre(Stage::kMounted, Stage::kUnmounting, Stage::kDrained));
}

TEST_F(ReadOpsTest, DefaultsAndTimeLimits) {
  Start();
  EXPECT_EQ(fs_->options().op_timeout, FS::kDefaultOpTimeout);
  fs_->Init();     // a missing logger discards the message
  fs_->Destroy();  // nothing queued: returns at once, logs nothing
  // The time left until a context's deadline. It has already shrunk a little when measured, so the
  // checks allow a second below the nominal limit.
  auto in = [](const base::Context& ctx) { return *ctx.Deadline() - base::Context::Clock::now(); };
  EXPECT_LE(in(fs_->Ctx()), std::chrono::seconds(30));
  EXPECT_GT(in(fs_->Ctx()), std::chrono::seconds(29));
  EXPECT_GT(in(fs_->BarrierCtx()), std::chrono::seconds(599));
  Options o;
  o.op_timeout = 1'000'000'000;
  // A second filesystem over the same cache, made directly so that fs_ keeps its default options.
  auto fast = FS::New(cache_.get(), o);
  EXPECT_GT(in(fast->BarrierCtx()), std::chrono::seconds(299));  // at least 300 s
  EXPECT_LE(in(fast->BarrierCtx()), std::chrono::seconds(300));
}

TEST_F(ReadOpsTest, ConcurrentReadsListingsAndReleases) {
  Dir("/d");
  std::string big(64 * 1024, 'q');
  // The contents differ in the last byte only, and each file is 65537 bytes long.
  for (int i = 0; i < 8; i++) File("/d/f" + std::to_string(i), big + std::to_string(i));
  Start();
  StageContents();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; round++) {
        // Starting each thread one file further on makes them overlap: thread 0 in round 1 and
        // thread 1 in round 0 both use f1.
        std::string p = "/d/f" + std::to_string((t + round) % 8);
        FS::OpenResult f = fs_->Open(p, O_RDONLY);
        FS::OpenResult d = fs_->Opendir("/d");
        // Failures are counted in an atomic and checked once after the join, so the threads share
        // no other mutable test state.
        if (f.err != 0 || d.err != 0) failures++;
        std::string buf(big.size() + 1, '\0');
        if (fs_->Read(p, buf, 0, f.fh) != static_cast<int>(buf.size())) failures++;
        // Eight files and the two dots.
        if (List(d.fh, 0).size() != 10) failures++;
        fs_->Release(p, f.fh);
        fs_->Releasedir("/d", d.fh);
      }
    });
  }
  // The threads use locals of this test by reference, so they must end before the count is read
  // and those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvel::fusefs
