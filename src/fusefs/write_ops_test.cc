#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/time.h"
#include "fusefs/fs.h"
#include "fusefs/fs_test_util.h"
#include "testing/eventually.h"
#include "testing/latch.h"

namespace quorvel::fusefs {
namespace {

using testing::HasSubstr;

class WriteOpsTest : public FsTest {
 public:
  cache::Node NodeOf(const std::string& path) {
    auto n = cache_->Lookup(base::Context::Background(), path);
    EXPECT_TRUE(n.has_value()) << path << ": " << n.error().message();
    return n.value_or(cache::Node{});
  }
  int64_t SizeOf(const std::string& path, uint64_t fh = FS::kNoHandle) {
    struct stat st;
    int rc = fs_->Getattr(path, &st, fh);
    return rc == 0 ? st.st_size : rc;
  }
  std::string ReadAll(const std::string& path, uint64_t fh) {
    std::string buf(4096, '\0');
    int n = fs_->Read(path, buf, 0, fh);
    if (n < 0) return "errno " + std::to_string(-n);
    buf.resize(n);
    return buf;
  }
  // Where the release of the last writer runs against the race.
  enum class Order {
    kReleaseFirst,  // it has ended before the race begins
    kRaceFirst,     // it begins once the race has ended
    // It runs to its end while the race holds rows read before it: at the
    // first row the race reads with CurrentOf, or a listing's rows.
    kReleaseAfterRows,
    // It runs to its end once the race has found the writer, before it asks
    // the writer for its size.
    kReleaseAfterWriterFound,
  };
  static constexpr int kOrders = 4;

  // Starts the cache with its write-back and runs `race` for 200 fresh
  // files /d/f<i>, each with 4 bytes flushed by a writer `fh` still open,
  // while that writer's release runs on another thread, in each Order in
  // turn. Every third file waits for the flusher to ship what came before,
  // so the rows meet the race shipped and not yet shipped. `before` runs
  // first, on this thread.
  void RaceTheRelease(const std::function<void(int i, const std::string& f, uint64_t fh)>& before,
                      const std::function<void(int i, const std::string& f)>& race) {
    Dir("/d");
    Start();
    // The hooks are set before the cache and the adapter serve anyone, and
    // act on this thread only. They stay set after this call returns, so
    // what they read is shared with them rather than kept on this stack:
    // `order` and `hold` are this thread's.
    struct RaceState {
      Order order = Order::kReleaseFirst;
      std::function<void()> hold;  // runs once, at the first point of `order`
      std::thread::id racer = std::this_thread::get_id();
    };
    auto st = std::make_shared<RaceState>();
    auto hook = [st](std::string_view point) {
      if (std::this_thread::get_id() != st->racer || !st->hold) return;
      const bool at = st->order == Order::kReleaseAfterRows
                          ? point == "current-row-read" || point == "listing-rows-read"
                          : point == "attrs-writer-found";
      if (at) std::exchange(st->hold, {})();
    };
    cache_->SetTestHook(hook);
    fs_->SetTestHook(hook);
    cache_->StartWriteback();
    for (int i = 0; i < 200; i++) {
      SCOPED_TRACE(i);
      st->order = static_cast<Order>(i % kOrders);
      const std::string f = "/d/f" + std::to_string(i);
      FS::OpenResult w = fs_->Create(f, O_CREAT | O_RDWR, 0644);
      ASSERT_EQ(w.err, 0);
      ASSERT_EQ(Write(f, w.fh, "xxxx", 0), 4);
      ASSERT_EQ(fs_->Flush(f, w.fh), 0);
      if (before) before(i, f, w.fh);
      testkit::Latch go, released;
      std::thread release([&] {
        EXPECT_TRUE(go.Wait());
        (void)fs_->Release(f, w.fh);
        released.CountDown();
      });
      bool held = false;
      if (st->order == Order::kReleaseFirst) {
        go.CountDown();
        EXPECT_TRUE(released.Wait());
      } else if (st->order != Order::kRaceFirst) {
        st->hold = [&] {
          held = true;
          go.CountDown();
          EXPECT_TRUE(released.Wait());
        };
      }
      race(i, f);
      st->hold = nullptr;
      go.CountDown();
      release.join();
      if (st->order != Order::kReleaseFirst && st->order != Order::kRaceFirst) {
        EXPECT_TRUE(held) << "the race never came to where the release was to run";
      }
      if (i % 3 == 0) {
        EXPECT_TRUE(testkit::Eventually([&] { return cache_->Pending() == 0; }));
      }
    }
  }
  int Write(const std::string& path, uint64_t fh, const std::string& data, int64_t off) {
    return fs_->Write(path, data, off, fh);
  }
  // What the fake service holds at `path` (size -1 when nothing).
  int64_t ServiceSize(const std::string& path) {
    auto e = src_.Entry(base::Context::Background(), path);
    return e && *e ? (*e)->size : -1;
  }
};

TEST_F(WriteOpsTest, StagedBytesAreSeenBySizeQueriesAndReadersUntilRelease) {
  Start();
  FS::OpenResult w = fs_->Create("/f", O_CREAT | O_WRONLY, S_IFREG | 0644);
  ASSERT_EQ(w.err, 0);
  EXPECT_TRUE(w.direct_io);
  EXPECT_EQ(NodeOf("/f").mode, 0644u);
  EXPECT_EQ(SizeOf("/f"), 0);
  ASSERT_EQ(Write("/f", w.fh, "0123456789", 0), 10);
  // With this open, with none, and through a reader's open of the path.
  EXPECT_EQ(SizeOf("/f", w.fh), 10);
  EXPECT_EQ(SizeOf("/f"), 10);
  EXPECT_EQ(NodeOf("/f").size, 0);  // the mirror has nothing yet
  FS::OpenResult r = fs_->Open("/f", O_RDONLY);
  ASSERT_EQ(r.err, 0);
  EXPECT_FALSE(r.direct_io);  // it may be mapped; the host keeps its pages right
  EXPECT_EQ(SizeOf("/f", r.fh), 10);
  EXPECT_EQ(ReadAll("/f", r.fh), "0123456789");
  ASSERT_EQ(Write("/f", w.fh, "ab", 10), 2);
  EXPECT_EQ(ReadAll("/f", r.fh), "0123456789ab");
  EXPECT_EQ(Write("/f", r.fh, "x", 0), -EBADF);  // a reader cannot write
  EXPECT_EQ(Write("/f", 999, "x", 0), -EBADF);

  EXPECT_EQ(fs_->Release("/f", w.fh), 0);
  // The writer is gone: its content is committed and read by path.
  EXPECT_EQ(NodeOf("/f").size, 12);
  EXPECT_EQ(SizeOf("/f"), 12);
  EXPECT_EQ(ReadAll("/f", r.fh), "0123456789ab");
  EXPECT_EQ(fs_->Release("/f", r.fh), 0);
  FS::OpenResult plain = fs_->Open("/f", O_RDONLY);
  EXPECT_FALSE(plain.direct_io);  // nobody writes: the page cache may keep it
  StageContents();
  EXPECT_EQ(ReadAll("/f", plain.fh), "0123456789ab");
}

TEST_F(WriteOpsTest, WritingOpensOfExistingFiles) {
  Dir("/d");
  File("/f", "hello");
  Start();
  StageContents();
  FS::OpenResult rw = fs_->Open("/f", O_RDWR);
  ASSERT_EQ(rw.err, 0);
  EXPECT_FALSE(rw.direct_io);  // it may be mapped shared and writable
  EXPECT_EQ(ReadAll("/f", rw.fh), "hello");
  ASSERT_EQ(Write("/f", rw.fh, "J", 0), 1);
  EXPECT_EQ(ReadAll("/f", rw.fh), "Jello");
  // Flush commits and the open goes on writing.
  EXPECT_EQ(fs_->Flush("/f", rw.fh), 0);
  EXPECT_EQ(NodeOf("/f").size, 5);
  ASSERT_EQ(Write("/f", rw.fh, "!", 5), 1);
  EXPECT_EQ(fs_->Release("/f", rw.fh), 0);
  EXPECT_EQ(NodeOf("/f").size, 6);

  FS::OpenResult trunc = fs_->Open("/f", O_WRONLY | O_TRUNC);
  ASSERT_EQ(trunc.err, 0);
  EXPECT_EQ(SizeOf("/f"), 0);
  EXPECT_EQ(fs_->Release("/f", trunc.fh), 0);
  EXPECT_EQ(NodeOf("/f").size, 0);

  EXPECT_EQ(fs_->Open("/d", O_WRONLY).err, -EISDIR);
  EXPECT_EQ(fs_->Open("/missing", O_WRONLY).err, -ENOENT);
  EXPECT_EQ(fs_->Open("/missing", O_WRONLY).fh, FS::kNoHandle);
}

// Two writing opens of one file share one handle: each sees the other's
// writes, and the file keeps them all once both have closed.
TEST_F(WriteOpsTest, TwoWritersShareTheirBytes) {
  File("/f", "");
  Start();
  FS::OpenResult first = fs_->Open("/f", O_WRONLY);
  FS::OpenResult second = fs_->Open("/f", O_RDWR);
  ASSERT_EQ(first.err, 0);
  ASSERT_EQ(second.err, 0);
  ASSERT_EQ(Write("/f", first.fh, "first writer", 0), 12);
  ASSERT_EQ(Write("/f", second.fh, "second", 0), 6);
  EXPECT_EQ(SizeOf("/f"), 12);
  EXPECT_EQ(SizeOf("/f", first.fh), 12);
  EXPECT_EQ(fs_->Release("/f", second.fh), 0);
  EXPECT_EQ(SizeOf("/f"), 12);
  EXPECT_EQ(Write("/f", first.fh, "!", 12), 1);
  EXPECT_EQ(fs_->Release("/f", first.fh), 0);
  EXPECT_EQ(SizeOf("/f"), 13);
  FS::OpenResult r = fs_->Open("/f", O_RDONLY);
  ASSERT_EQ(r.err, 0);
  EXPECT_EQ(ReadAll("/f", r.fh), "secondwriter!");
  EXPECT_EQ(fs_->Release("/f", r.fh), 0);
}

// A reading open made before the file is written, under this name or
// another, reads the writer's bytes from then on, and the committed bytes
// once the writer has closed.
TEST_F(WriteOpsTest, EarlierReadersOfAnyNameReadTheWritersBytes) {
  File("/f", "hello");
  Start();
  StageContents();
  ASSERT_EQ(fs_->Link("/f", "/g"), 0);
  FS::OpenResult r = fs_->Open("/f", O_RDONLY);
  ASSERT_EQ(r.err, 0);
  EXPECT_EQ(ReadAll("/f", r.fh), "hello");
  FS::OpenResult w = fs_->Open("/g", O_WRONLY);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/g", w.fh, "J", 0), 1);
  EXPECT_EQ(ReadAll("/f", r.fh), "Jello");
  EXPECT_EQ(SizeOf("/f"), 5);
  ASSERT_EQ(Write("/g", w.fh, "!", 5), 1);
  EXPECT_EQ(SizeOf("/f"), 6);
  EXPECT_EQ(fs_->Release("/g", w.fh), 0);
  EXPECT_EQ(ReadAll("/f", r.fh), "Jello!");
  EXPECT_EQ(fs_->Release("/f", r.fh), 0);
}

// A reading open reads what its file holds now, and its attributes say
// so, also when it read nothing while the file was changed: by a writer of
// the same name or of another, by a truncation by name, or by a writer
// that goes on after the last name went (the host calls KeepContent for
// each open before a name goes).
TEST_F(WriteOpsTest, ReadingOpensSeeChangesMadeAfterThem) {
  struct Case {
    const char* what;
    std::function<void(const std::string& f, const std::string& g)> change;
    const char* want;
  };
  const Case cases[] = {
      {"a writer of its name",
       [&](const std::string& f, const std::string&) {
         FS::OpenResult w = fs_->Open(f, O_WRONLY);
         ASSERT_EQ(Write(f, w.fh, "J", 0), 1);
         ASSERT_EQ(fs_->Release(f, w.fh), 0);
       },
       "Jello"},
      {"a writer of another name",
       [&](const std::string&, const std::string& g) {
         FS::OpenResult w = fs_->Open(g, O_RDWR);
         ASSERT_EQ(Write(g, w.fh, "!", 5), 1);
         ASSERT_EQ(fs_->Release(g, w.fh), 0);
       },
       "hello!"},
      {"a truncation by name",
       [&](const std::string&, const std::string& g) {
         ASSERT_EQ(fs_->Truncate(g, 2, FS::kNoHandle), 0);
       },
       "he"},
  };
  for (size_t i = 0; i < std::size(cases); i++) File("/f" + std::to_string(i), "hello");
  File("/last", "hello");
  Start();
  StageContents();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    const std::string f = "/f" + std::to_string(i), g = "/g" + std::to_string(i);
    ASSERT_EQ(fs_->Link(f, g), 0);
    FS::OpenResult r = fs_->Open(f, O_RDONLY);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(ReadAll(f, r.fh), "hello");
    cases[i].change(f, g);
    EXPECT_EQ(ReadAll(f, r.fh), cases[i].want);
    EXPECT_EQ(SizeOf(f, r.fh), static_cast<int64_t>(std::strlen(cases[i].want)));
    EXPECT_EQ(fs_->Release(f, r.fh), 0);
  }

  SCOPED_TRACE("a writer of a file whose last name went");
  FS::OpenResult r = fs_->Open("/last", O_RDONLY);
  FS::OpenResult w = fs_->Open("/last", O_WRONLY);
  ASSERT_EQ(Write("/last", w.fh, "J", 0), 1);
  for (uint64_t fh : {r.fh, w.fh}) fs_->KeepContent("/last", fh);
  ASSERT_EQ(fs_->Unlink("/last"), 0);
  ASSERT_EQ(Write("", w.fh, "!", 5), 1);
  EXPECT_EQ(ReadAll("", r.fh), "Jello!");
  EXPECT_EQ(fs_->Release("", w.fh), 0);
  EXPECT_EQ(ReadAll("", r.fh), "Jello!");
  EXPECT_EQ(SizeOf("", r.fh), 6);
  EXPECT_EQ(fs_->Release("", r.fh), 0);
}

TEST_F(WriteOpsTest, TruncateByHandleByLiveWriterAndByPath) {
  Dir("/d");
  File("/f", "0123456789");
  File("/g", "abcdef");
  Start();
  StageContents();
  FS::OpenResult w = fs_->Open("/f", O_WRONLY);
  ASSERT_EQ(w.err, 0);
  // Through the open: only the staged content changes.
  EXPECT_EQ(fs_->Truncate("/f", 4, w.fh), 0);
  EXPECT_EQ(SizeOf("/f"), 4);
  EXPECT_EQ(NodeOf("/f").size, 10);
  // By name while the file is open for writing: the writer's content.
  EXPECT_EQ(fs_->Truncate("/f", 2, FS::kNoHandle), 0);
  EXPECT_EQ(SizeOf("/f", w.fh), 2);
  EXPECT_EQ(NodeOf("/f").size, 10);
  EXPECT_EQ(fs_->Flush("/f", w.fh), 0);
  EXPECT_EQ(NodeOf("/f").size, 2);
  EXPECT_EQ(fs_->Release("/f", w.fh), 0);

  // By name with nobody writing: opened, cut and committed at once.
  EXPECT_EQ(fs_->Truncate("/g", 3, FS::kNoHandle), 0);
  EXPECT_EQ(NodeOf("/g").size, 3);
  EXPECT_EQ(SizeOf("/g"), 3);
  EXPECT_EQ(fs_->Truncate("/g", 8, FS::kNoHandle), 0);  // grows with zeros
  FS::OpenResult r = fs_->Open("/g", O_RDONLY);
  StageContents();
  EXPECT_EQ(ReadAll("/g", r.fh), std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(fs_->Truncate("/d", 0, FS::kNoHandle), -EISDIR);
  EXPECT_EQ(fs_->Truncate("/missing", 0, FS::kNoHandle), -ENOENT);
}

// A write or a cut through an open file stamps its mtime and ctime at
// once, as on a local disk, before anything is committed; by name and
// through the open alike.
TEST_F(WriteOpsTest, WritesAndCutsStampTheFileAtOnce) {
  File("/f", "0123456789");
  Start();
  StageContents();
  auto ns = [](const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
  struct stat old;
  ASSERT_EQ(fs_->Getattr("/f", &old, FS::kNoHandle), 0);
  const int64_t start = base::NowNs();
  ASSERT_LT(ns(old.st_mtim), start);
  for (const char* how : {"truncate", "write"}) {
    SCOPED_TRACE(how);
    FS::OpenResult w = fs_->Open("/f", O_RDWR);
    ASSERT_EQ(w.err, 0);
    if (std::string_view(how) == "truncate") {
      ASSERT_EQ(fs_->Truncate("/f", 4, w.fh), 0);
    } else {
      ASSERT_EQ(Write("/f", w.fh, "x", 0), 1);
    }
    for (uint64_t fh : {w.fh, FS::kNoHandle}) {
      struct stat st;
      ASSERT_EQ(fs_->Getattr("/f", &st, fh), 0);
      EXPECT_GE(ns(st.st_mtim), start);
      EXPECT_GE(ns(st.st_ctim), start);
    }
    ASSERT_EQ(fs_->Release("/f", w.fh), 0);
    // Set back, for the next round.
    const struct timespec back[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(fs_->Utimens("/f", back), 0);
  }
}

// Beyond the largest file size a cut is -EFBIG by every route, and so is a
// write that would start there; one that crosses it stops at it. Nothing is
// staged or queued for what is refused.
TEST_F(WriteOpsTest, BeyondTheLargestFileIsEFBIG) {
  File("/f", "0123456789");
  File("/g", "abc");
  Start();
  StageContents();
  const int64_t max = FS::kMaxFileSize;
  EXPECT_EQ(max, int64_t{2} << 40);
  FS::OpenResult w = fs_->Open("/f", O_WRONLY);
  ASSERT_EQ(w.err, 0);
  const int pending = cache_->Pending();
  const std::pair<const char*, std::function<int()>> refused[] = {
      {"cut by handle", [&] { return fs_->Truncate("/f", max + 1, w.fh); }},
      {"cut of a file being written", [&] { return fs_->Truncate("/f", max + 1, FS::kNoHandle); }},
      {"cut by name", [&] { return fs_->Truncate("/g", 999999999999999, FS::kNoHandle); }},
      {"write at the largest size", [&] { return fs_->Write("/f", "x", max, w.fh); }},
      {"write past it", [&] { return fs_->Write("/f", "x", max + 4096, w.fh); }},
  };
  for (const auto& [what, op] : refused) EXPECT_EQ(op(), -EFBIG) << what;
  EXPECT_EQ(SizeOf("/f", w.fh), 10);
  EXPECT_EQ(SizeOf("/g"), 3);
  EXPECT_EQ(cache_->Pending(), pending);
  // Up to the largest size, the bytes before it.
  EXPECT_EQ(fs_->Write("/f", "xyz", max - 2, w.fh), 2);
  EXPECT_EQ(SizeOf("/f", w.fh), max);
  EXPECT_EQ(fs_->Truncate("/f", max, w.fh), 0);
  EXPECT_EQ(fs_->Truncate("/f", 1, w.fh), 0);  // what the release commits
  EXPECT_EQ(fs_->Release("/f", w.fh), 0);
  EXPECT_EQ(NodeOf("/f").size, 1);
}

// A write or a truncation by a caller without CAP_FSETID clears the
// set-user-ID bit, and the set-group-ID bit of a file its group may
// execute (or of one whose group the caller is not in); root's keep them.
// Callers here carry no process, so uid 0 is the one that may keep them.
TEST_F(WriteOpsTest, WritesAndTruncationsByUnprivilegedCallersClearSetIdBits) {
  const Caller nobody{65534, 65534, 0};
  const Caller root{0, 0, 0};
  using Op = std::function<int(const std::string& path, const Caller& by)>;
  const Op write = [&](const std::string& p, const Caller& by) {
    FS::OpenResult w = fs_->Open(p, O_WRONLY);
    if (w.err != 0) return w.err;
    int n = fs_->Write(p, "y", 1, w.fh, by);
    EXPECT_EQ(fs_->Release(p, w.fh), 0);
    return n == 1 ? 0 : n;
  };
  const Op truncate_open = [&](const std::string& p, const Caller& by) {
    FS::OpenResult w = fs_->Open(p, O_WRONLY);
    if (w.err != 0) return w.err;
    int err = fs_->Truncate(p, 0, w.fh, by);
    EXPECT_EQ(fs_->Release(p, w.fh), 0);
    return err;
  };
  const Op truncate_path = [&](const std::string& p, const Caller& by) {
    return fs_->Truncate(p, 1, FS::kNoHandle, by);
  };
  const Op open_trunc = [&](const std::string& p, const Caller& by) {
    FS::OpenResult w = fs_->Open(p, O_WRONLY | O_TRUNC, by);
    if (w.err == 0) {
      EXPECT_EQ(fs_->Release(p, w.fh), 0);
    }
    return w.err;
  };
  struct Case {
    const char* name;
    uint32_t mode;
    const Op* op;
    Caller by;
    uint32_t want;
  };
  const Case cases[] = {
      {"write suid", 04777, &write, nobody, 0777},
      {"write sgid", 02777, &write, nobody, 0777},
      {"write sgid without group-execute by an outsider", 02767, &write, nobody, 0767},
      {"write sgid without group-execute by a member", 02767, &write, {65534, 0, 0}, 02767},
      {"write both", 06777, &write, nobody, 0777},
      {"write by root", 06777, &write, root, 06777},
      {"truncate open", 06777, &truncate_open, nobody, 0777},
      {"truncate by path", 04777, &truncate_path, nobody, 0777},
      {"truncate by root", 04777, &truncate_path, root, 04777},
      {"open with O_TRUNC", 04777, &open_trunc, nobody, 0777},
      {"open with O_TRUNC by root", 04777, &open_trunc, root, 04777},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    api::Entry e = File("/f" + std::to_string(i), "xx");
    e.mode = cases[i].mode;
    Put(e);
  }
  Start();
  StageContents();
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    const std::string path = "/f" + std::to_string(i);
    EXPECT_EQ((*c.op)(path, c.by), 0) << c.name;
    EXPECT_EQ(NodeOf(path).mode, c.want) << c.name;
  }
}

// A listing shows a file being written at its staged size (the kernel keeps
// a listing's attributes, and an append after `ls -l` writes at the size it
// holds). A truncate by name that meets a writer already closed, whose
// release has not arrived yet, cuts the committed file.
TEST_F(WriteOpsTest, ListingsAndTruncateMeetAFileBeingWritten) {
  Dir("/d");
  Start();
  FS::OpenResult w = fs_->Create("/d/f", O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/d/f", w.fh, "xxxx", 0), 4);
  FS::OpenResult dir = fs_->Opendir("/d");
  ASSERT_EQ(dir.err, 0);
  for (uint64_t fh : {dir.fh, uint64_t{999}}) {  // a stored listing, and one made on the fly
    int64_t listed = -1;
    auto fill = [&](std::string_view name, const struct stat* st, int64_t) {
      if (name == "f" && st != nullptr) listed = st->st_size;
      return true;
    };
    EXPECT_EQ(fs_->Readdir("/d", fill, 0, fh), 0);
    EXPECT_EQ(listed, 4) << fh;
  }
  EXPECT_EQ(fs_->Releasedir("/d", dir.fh), 0);

  std::shared_ptr<cache::WriteHandle> live = cache_->LiveWriter("/d/f");
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(live->Close().has_value());
  EXPECT_EQ(fs_->Truncate("/d/f", 2, FS::kNoHandle), 0);
  EXPECT_EQ(NodeOf("/d/f").size, 2);
  EXPECT_EQ(fs_->Release("/d/f", w.fh), 0);
  EXPECT_EQ(NodeOf("/d/f").size, 2);
}

TEST_F(WriteOpsTest, ExclusiveCreateOfAKnownNameAsksNobody) {
  File("/f", "x");
  Start();
  const int calls = src_.TotalCalls();
  FS::OpenResult r = fs_->Create("/f", O_CREAT | O_EXCL | O_WRONLY, 0644);
  EXPECT_EQ(r.err, -EEXIST);
  EXPECT_EQ(r.fh, FS::kNoHandle);
  EXPECT_EQ(src_.TotalCalls(), calls);
}

TEST_F(WriteOpsTest, FsyncReturnsOnceTheServiceHasTheContent) {
  Dir("/d");
  Start();
  cache_->StartWriteback();
  FS::OpenResult w = fs_->Create("/d/f", O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/d/f", w.fh, "durable", 0), 7);
  EXPECT_EQ(fs_->Fsync("/d/f", w.fh), 0);
  EXPECT_EQ(ServiceSize("/d/f"), 7);
  ASSERT_EQ(fs_->Mkdir("/d/sub", 0755), 0);
  EXPECT_EQ(fs_->Fsyncdir("/d"), 0);
  EXPECT_EQ(ServiceSize("/d/sub"), 0);
  // A writer that closed without fsync, then `sync FILE`: the reading open
  // waits for the file's committed change as well.
  ASSERT_EQ(Write("/d/f", w.fh, "durable, later", 0), 14);
  EXPECT_EQ(fs_->Release("/d/f", w.fh), 0);
  FS::OpenResult r = fs_->Open("/d/f", O_RDONLY);
  ASSERT_EQ(r.err, 0);
  EXPECT_EQ(fs_->Fsync("/d/f", r.fh), 0);
  EXPECT_EQ(ServiceSize("/d/f"), 14);
  EXPECT_EQ(fs_->Release("/d/f", r.fh), 0);
}

// Offline work. By default an fsync against a service that does not answer
// fails (after the barrier's tries, then at once), and one that fails once
// and then answers succeeds. With --fsync=local an fsync returns once the
// change is safe here, whatever the service does; it is shipped later.
TEST_F(WriteOpsTest, FsyncWithTheServiceAwayAndWithFsyncLocal) {
  Dir("/d");
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "service");
    Options opts;
    opts.fsync_local = local;
    Start(opts);
    cache_->StartWriteback();
    src_.SetError(base::Error("fake: connection refused"));
    FS::OpenResult w = fs_->Create("/d/f", O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(w.err, 0);
    ASSERT_EQ(Write("/d/f", w.fh, "offline", 0), 7);
    EXPECT_EQ(fs_->Fsync("/d/f", w.fh), local ? 0 : -EIO);
    EXPECT_EQ(fs_->Fsync("/d/f", w.fh), local ? 0 : -EIO);  // known away: at once
    EXPECT_EQ(fs_->Fsyncdir("/d"), local ? 0 : -EIO);
    EXPECT_EQ(fs_->Release("/d/f", w.fh), 0);
    src_.SetError(std::nullopt);
    ASSERT_TRUE(cache_->FlushAll(base::Context::Background()).has_value());
    EXPECT_EQ(ServiceSize("/d/f"), 7);
    if (!local) {
      ASSERT_EQ(fs_->Mkdir("/d/sub", 0755), 0);
      src_.FailCall("Snapshot", src_.Calls("Snapshot") + 1, base::Error("fake: reset"));
      EXPECT_EQ(fs_->Fsyncdir("/d"), 0);
      EXPECT_EQ(ServiceSize("/d/sub"), 0);
      src_.Remove("/d/sub");
    }
    fs_.reset();
    ASSERT_TRUE(cache_->Close().has_value());
    cache_.reset();
    src_.Remove("/d/f");
  }
}

TEST_F(WriteOpsTest, RenameCarriesLiveWritersAlong) {
  Dir("/d");
  File("/d/f", "");
  Start();
  cache_->StartWriteback();
  FS::OpenResult w = fs_->Open("/d/f", O_WRONLY);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/d/f", w.fh, "moving", 0), 6);
  ASSERT_EQ(fs_->Rename("/d", "/e", 0), 0);
  ASSERT_EQ(Write("/e/f", w.fh, " along", 6), 6);
  EXPECT_EQ(SizeOf("/e/f"), 12);  // staged size under the new name
  FS::OpenResult r = fs_->Open("/e/f", O_RDONLY);
  EXPECT_EQ(ReadAll("/e/f", r.fh), "moving along");
  EXPECT_EQ(fs_->Fsync("/e/f", w.fh), 0);
  EXPECT_EQ(ServiceSize("/e/f"), 12);
  EXPECT_EQ(fs_->Release("/e/f", w.fh), 0);
  EXPECT_EQ(fs_->Release("/e/f", r.fh), 0);
}

// A name removed, or replaced by a rename, while a file of that name is
// open for writing: the open goes on writing a file without a name, and
// neither its size nor its release touch what the name holds now.
TEST_F(WriteOpsTest, WriterOfARemovedNameIsDetached) {
  Start();
  cache_->StartWriteback();
  FS::OpenResult w = fs_->Create("/gone", O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/gone", w.fh, "unlinked", 0), 8);
  ASSERT_EQ(fs_->Unlink("/gone"), 0);
  EXPECT_EQ(SizeOf("/gone"), -ENOENT);
  ASSERT_EQ(Write("/gone", w.fh, " and on", 8), 7);
  // A new file of the name is not the open one.
  ASSERT_EQ(fs_->Mknod("/gone", S_IFREG | 0644, 0), 0);
  EXPECT_EQ(SizeOf("/gone"), 0);
  EXPECT_EQ(fs_->Release("/gone", w.fh), 0);
  EXPECT_EQ(fs_->Fsyncdir("/"), 0);
  EXPECT_EQ(SizeOf("/gone"), 0);
  EXPECT_EQ(ServiceSize("/gone"), 0);
}

TEST_F(WriteOpsTest, WriterOfANameReplacedByARenameIsDetached) {
  File("/src", "replacement");
  Start();
  StageContents();
  cache_->StartWriteback();
  FS::OpenResult w = fs_->Create("/over", O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/over", w.fh, "replaced by a rename", 0), 20);
  ASSERT_EQ(fs_->Rename("/src", "/over", 0), 0);
  EXPECT_EQ(SizeOf("/over"), 11);
  ASSERT_EQ(Write("/over", w.fh, "!", 20), 1);
  EXPECT_EQ(SizeOf("/over"), 11);
  EXPECT_EQ(fs_->Release("/over", w.fh), 0);
  EXPECT_EQ(fs_->Fsyncdir("/"), 0);
  EXPECT_EQ(SizeOf("/over"), 11);
  EXPECT_EQ(ServiceSize("/over"), 11);
}

// Files still open when the mount goes away are never released: the end of
// the session commits them, so that the drain ships what they wrote.
TEST_F(WriteOpsTest, DestroyCommitsFilesStillOpenForWriting) {
  File("/old", "before");
  // The drain is over when kDrained is reported: nothing is left queued.
  std::vector<std::pair<Stage, int>> stages;
  Options o;
  o.on_stage = [&](Stage s) { stages.emplace_back(s, cache_->Pending()); };
  Start(o);
  StageContents();
  cache_->StartWriteback();
  FS::OpenResult made = fs_->Create("/new", O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(made.err, 0);
  ASSERT_EQ(Write("/new", made.fh, "written, never closed", 0), 21);
  FS::OpenResult old = fs_->Open("/old", O_WRONLY | O_APPEND);
  ASSERT_EQ(old.err, 0);
  ASSERT_EQ(Write("/old", old.fh, " and after", 6), 10);
  fs_->Destroy();
  EXPECT_EQ(ServiceSize("/new"), 21);
  EXPECT_EQ(ServiceSize("/old"), 16);
  EXPECT_EQ(cache_->Pending(), 0);
  using P = std::pair<Stage, int>;
  EXPECT_EQ(stages, (std::vector<P>{P{Stage::kUnmounting, 0}, P{Stage::kDrained, 0}}));
}

TEST_F(WriteOpsTest, ReleaseLogsAFailedCommit) {
  File("/f", "x");
  std::vector<std::string> lines;
  Options o;
  o.logf = [&](std::string_view m) { lines.emplace_back(m); };
  Start(o);
  FS::OpenResult w = fs_->Open("/f", O_WRONLY | O_TRUNC);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/f", w.fh, "y", 0), 1);
  // The staging file's folder is gone, so the commit cannot hash it
  // into the blob store.
  std::filesystem::remove_all(dir_ + "/blobs");
  EXPECT_EQ(fs_->Release("/f", w.fh), 0);
  bool logged = false;
  for (const std::string& l : lines) logged |= l.starts_with("quorvel-fs: release commit /f: ");
  EXPECT_TRUE(logged) << testing::PrintToString(lines);
}

// A file removed while open for writing (the host then names it by "",
// after KeepContent for each of its opens) keeps answering through its
// opens: attributes with the staged size, reads and writes of the staged
// bytes. So does a reading open of it.
TEST_F(WriteOpsTest, OpensOfARemovedFileBeingWrittenKeepAnswering) {
  Start();
  FS::OpenResult w = fs_->Create("/f", O_CREAT | O_WRONLY, S_IFREG | 0640);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/f", w.fh, "abc", 0), 3);
  FS::OpenResult r = fs_->Open("/f", O_RDONLY);
  ASSERT_EQ(r.err, 0);
  for (uint64_t fh : {w.fh, r.fh}) fs_->KeepContent("/f", fh);
  ASSERT_EQ(fs_->Unlink("/f"), 0);
  for (uint64_t fh : {w.fh, r.fh}) {
    struct stat st;
    ASSERT_EQ(fs_->Getattr("", &st, fh), 0) << fh;
    EXPECT_EQ(st.st_size, 3) << fh;
    EXPECT_EQ(st.st_mode, S_IFREG | 0640) << fh;
  }
  ASSERT_EQ(Write("", w.fh, "de", 3), 2);
  EXPECT_EQ(SizeOf("", w.fh), 5);
  EXPECT_EQ(ReadAll("", w.fh), "abcde");
  struct stat st;
  EXPECT_EQ(fs_->Getattr("", &st, FS::kNoHandle), -ENOENT);
  EXPECT_EQ(fs_->Release("", r.fh), 0);
  EXPECT_EQ(fs_->Release("", w.fh), 0);
}

// A reading open that read through a writer keeps reading the committed
// bytes after the writer closed and the name went (KeepContent, called by
// the host before the removal).
TEST_F(WriteOpsTest, BorrowingOpenKeepsTheCommittedContentPastTheRemoval) {
  Start();
  FS::OpenResult w = fs_->Create("/f", O_CREAT | O_WRONLY, S_IFREG | 0644);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/f", w.fh, "abc", 0), 3);
  FS::OpenResult r = fs_->Open("/f", O_RDONLY);
  ASSERT_EQ(r.err, 0);
  fs_->KeepContent("/f", r.fh);  // the writer is open: nothing to keep yet
  ASSERT_EQ(fs_->Release("/f", w.fh), 0);
  fs_->KeepContent("/f", r.fh);
  ASSERT_EQ(fs_->Unlink("/f"), 0);
  StageContents();
  EXPECT_EQ(ReadAll("", r.fh), "abc");
  EXPECT_EQ(SizeOf("", r.fh), 3);
  EXPECT_EQ(fs_->Release("", r.fh), 0);
}

// A reading open through a writer whose name was then replaced keeps
// reading the staged bytes after the writer's own open is released.
TEST_F(WriteOpsTest, BorrowingOpenOutlivesAWriterThatLostItsName) {
  Start();
  FS::OpenResult w = fs_->Create("/f", O_CREAT | O_WRONLY, S_IFREG | 0644);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(Write("/f", w.fh, "staged", 0), 6);
  FS::OpenResult r1 = fs_->Open("/f", O_RDONLY);
  FS::OpenResult r2 = fs_->Open("/f", O_RDONLY);
  ASSERT_EQ(r1.err, 0);
  ASSERT_EQ(r2.err, 0);
  FS::OpenResult g = fs_->Create("/g", O_CREAT | O_WRONLY, S_IFREG | 0644);
  ASSERT_EQ(g.err, 0);
  ASSERT_EQ(fs_->Release("/g", g.fh), 0);
  for (uint64_t fh : {w.fh, r1.fh, r2.fh}) fs_->KeepContent("/f", fh);
  ASSERT_EQ(fs_->Rename("/g", "/f", 0), 0);
  ASSERT_EQ(fs_->Release("", w.fh), 0);
  EXPECT_EQ(ReadAll("", r1.fh), "staged");
  ASSERT_EQ(fs_->Release("", r1.fh), 0);  // hands the writer on to r2
  EXPECT_EQ(ReadAll("", r2.fh), "staged");
  EXPECT_EQ(SizeOf("", r2.fh), 6);
  ASSERT_EQ(fs_->Release("", r2.fh), 0);
  EXPECT_EQ(SizeOf("/f"), 0);  // the name holds the file moved onto it
}

// The kernel sends a writer's release after close(2) has returned, so a
// truncate by name can meet the release on another thread. The attributes
// answered right after the truncate are what the kernel keeps: they must
// show the cut, not the row read before the writer's final commit.
TEST_F(WriteOpsTest, ConcurrentReleaseAndTruncateByNameReportTheCut) {
  RaceTheRelease(nullptr, [&](int i, const std::string& f) {
    int cut = fs_->Truncate(f, 452157, FS::kNoHandle);
    int64_t answered = SizeOf(f);
    EXPECT_EQ(cut, 0) << i;
    EXPECT_EQ(answered, 452157) << i;
  });
  EXPECT_EQ(SizeOf("/d/f199"), 452157);
}

// An open for writing that meets the release of the file's last writer
// must start from the bytes that release commits: a row read before the
// final commit would bring back the file as it was at the last flush.
TEST_F(WriteOpsTest, ConcurrentOpenSeesTheBytesOfTheLastWritersRelease) {
  RaceTheRelease(
      [&](int, const std::string& f, uint64_t fh) {
        ASSERT_EQ(fs_->Truncate(f, 452157, fh), 0);  // staged, not yet committed
      },
      [&](int i, const std::string& f) {
        FS::OpenResult again = fs_->Open(f, O_RDWR);
        ASSERT_EQ(again.err, 0) << i;
        EXPECT_EQ(SizeOf(f, again.fh), 452157) << i;
        EXPECT_EQ(fs_->Release(f, again.fh), 0) << i;
        EXPECT_EQ(SizeOf(f), 452157) << i;
      });
}

// A listing's sizes are what the kernel keeps: one built while the file's
// last writer releases must show the bytes that release commits.
TEST_F(WriteOpsTest, ConcurrentListingShowsTheBytesOfTheLastWritersRelease) {
  RaceTheRelease(
      [&](int, const std::string& f, uint64_t fh) {
        ASSERT_EQ(fs_->Truncate(f, 452157, fh), 0);  // staged, not yet committed
      },
      [&](int i, const std::string& f) {
        FS::OpenResult dir = fs_->Opendir("/d");
        ASSERT_EQ(dir.err, 0);
        int64_t listed = -1;
        const std::string name = f.substr(3);
        auto fill = [&](std::string_view n, const struct stat* st, int64_t) {
          if (n == name && st != nullptr) listed = st->st_size;
          return true;
        };
        EXPECT_EQ(fs_->Readdir("/d", fill, 0, dir.fh), 0);
        EXPECT_EQ(listed, 452157) << i;
        EXPECT_EQ(fs_->Releasedir("/d", dir.fh), 0);
      });
}

}  // namespace
}  // namespace quorvel::fusefs
