// Tests of the flusher against the in-memory fake service: batches and
// their order, the window, failures and claims, rebase, commits into the
// mirror, the flush barriers, stop and restart, and the rows set aside.
#include "cache/writeback/flusher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/api_error.h"
#include "cache/db/db.h"
#include "cache/mirror/local_rows.h"
#include "cache/write/write_handle.h"
#include "cache/writeback/batch_commit.h"
#include "cache/writeback/flush_window.h"
#include "cache/writeback/journal.h"
#include "cache/writeback/writeback.h"
#include "testing/cache_peer.h"
#include "testing/cache_test_util.h"
#include "testing/eventually.h"
#include "testing/latch.h"

namespace quorvel::cache {
namespace {

using api::SnapshotEntry;
using testkit::Latch;

SnapshotEntry Change(std::string kind, std::string path, std::string target = "") {
  SnapshotEntry e;
  e.path = std::move(path);
  e.kind = std::move(kind);
  e.target = std::move(target);
  return e;
}

class FlusherTest : public CacheTest {
 public:
  void SetUp() override {
    CacheTest::SetUp();
    OpenCache();
  }
  void TearDown() override {
    src_.SetHook(nullptr);
    flusher_.reset();
    CacheTest::TearDown();
  }

  CacheParts& p() { return PartsOf(*cache_); }
  Writeback& wb() { return *p().writeback; }

  // A flusher over the cache's parts with `rows` journal rows per batch.
  Flusher& MakeFlusher(int rows = 256) {
    FlusherOptions o;
    o.batch_rows = rows;
    flusher_ = std::make_unique<Flusher>(p().db.get(), p().journal.get(), &wb(), &src_,
                                         p().uploader.get(), p().env, o);
    return *flusher_;
  }
  void Enqueue(const SnapshotEntry& e, int64_t size = 0) {
    auto st = wb().Enqueue(ctx_, e, size, nullptr);
    ASSERT_TRUE(st.has_value()) << e.kind << " " << e.path << ": " << st.error().message();
  }
  void EnqueueDirs(int n, const std::string& prefix = "/d") {
    for (int i = 0; i < n; i++) Enqueue(Change("dir", prefix + std::to_string(i)));
  }
  void Drain() { flusher_->DrainWindow(ctx_); }

  // The journal as "kind path" lines (seq order), " *" on claimed rows.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto rows = p().db->Query("SELECT kind,path,flushing FROM journal ORDER BY seq");
    EXPECT_TRUE(rows.has_value());
    while (rows && *rows->Next()) {
      out.push_back(rows->Text(0) + " " + rows->Text(1) + (rows->Int64(2) ? " *" : ""));
    }
    return out;
  }
  // The number of changes of each snapshot request, in request order.
  std::vector<size_t> RequestSizes() {
    std::vector<size_t> out;
    for (const auto& r : src_.SnapshotRequests()) out.push_back(r.size());
    return out;
  }

  std::unique_ptr<Flusher> flusher_;
};

TEST(FlushWindowTest, ProperAncestors) {
  EXPECT_EQ(ProperAncestors("/a/b/c"), (std::vector<std::string>{"/a/b", "/a"}));
  EXPECT_EQ(ProperAncestors("/a"), std::vector<std::string>{});
  EXPECT_EQ(ProperAncestors("/"), std::vector<std::string>{});
}

TEST(FlushWindowTest, WhatWaitsForTheBatchesInFlight) {
  struct Case {
    const char* name;
    std::vector<WindowKey> in_flight;
    WindowKey next;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"same path", {{"/a", false, ""}}, {"/a", false, ""}, true},
      {"unrelated path", {{"/a", false, ""}}, {"/b", false, ""}, false},
      {"below a removal", {{"/d", true, ""}}, {"/d/x", false, ""}, true},
      {"deep below a removal", {{"/d", true, ""}}, {"/d/x/y", false, ""}, true},
      {"link into a removal", {{"/d", true, ""}}, {"/y", false, "/d/z"}, true},
      {"link to a target in flight", {{"/t", false, ""}}, {"/y", false, "/t"}, true},
      {"removal above a change", {{"/d/x", false, ""}}, {"/d", true, ""}, true},
      {"removal beside a change", {{"/d/x", false, ""}}, {"/e", true, ""}, false},
      {"below a creation", {{"/d", false, ""}}, {"/d/x", false, ""}, false},
      {"creation after a removal", {{"/p", true, ""}}, {"/p", false, ""}, true},
      {"removal of a link target", {{"/y", false, "/t"}}, {"/t", true, ""}, true},
      {"removal above a link target", {{"/y", false, "/d/t"}}, {"/d", true, ""}, true},
      {"removal beside a link target", {{"/y", false, "/d/t"}}, {"/e", true, ""}, false},
      {"change of a link target", {{"/y", false, "/t"}}, {"/t", false, ""}, true},
      {"anything while a move is in flight", {{"/b", false, "", true}}, {"/z", false, ""}, true},
      {"a move while anything is in flight", {{"/z", false, ""}}, {"/b", false, "", true}, true},
  };
  for (const Case& c : cases) {
    FlushWindow w;
    w.Add(c.in_flight);
    EXPECT_EQ(w.Blocks(c.next), c.blocks) << c.name;
    w.Remove(c.in_flight);
    EXPECT_FALSE(w.Blocks(c.next)) << c.name << " after the batch is committed";
    EXPECT_TRUE(w.Empty()) << c.name;
  }
}

TEST_F(FlusherTest, ConcurrentDrainShipsBatchesOf256InFlightTogether) {
  EnqueueDirs(600);
  // Every request waits until all three are in flight.
  Latch arrived(3);
  src_.SetHook([&](std::string_view op, std::string_view, const base::Context&) {
    if (op != "Snapshot") return;
    arrived.CountDown();
    EXPECT_TRUE(arrived.Wait()) << "the batches were not in flight together";
  });
  MakeFlusher();
  Drain();
  // Requests arrive in any order; each batch is a run of the journal.
  std::map<std::string, size_t> batches;
  for (const auto& r : src_.SnapshotRequests()) batches[r.front().path] = r.size();
  EXPECT_EQ(batches, (std::map<std::string, size_t>{{"/d0", 256}, {"/d256", 256}, {"/d512", 88}}));
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  Writeback::Counters c = wb().counters();
  EXPECT_EQ(c.pending, 0);
  EXPECT_EQ(wb().FlushedSeq(), c.last_seq);
  EXPECT_EQ(wb().PinCount("/"), 0);
  EXPECT_EQ(wb().PinCount("/d599"), 0);
  // Claim order is commit order: the mirror holds the service's records.
  EXPECT_EQ(Count("entries", "inode_id LIKE 'i:/d%'"), 600);
}

// Two batches of two rows; the first one's request waits for the second
// when they may be in flight together, and the second one's checks that the
// first was committed when they may not.
TEST_F(FlusherTest, ConcurrentWindowHoldsBackOnlyWhatCouldRace) {
  struct Case {
    const char* name;
    std::vector<SnapshotEntry> rows;  // the first two form the first batch
    bool together;
  };
  const std::vector<Case> cases = {
      {"creation after a removal",
       {Change("dir", "/q"), Change("delete", "/p"), Change("dir", "/p")},
       false},
      {"write below a directory created",
       {Change("dir", "/q"), Change("dir", "/d"), Change("file", "/d/x")},
       true},
      {"link into a directory removed",
       {Change("dir", "/q"), Change("delete", "/d"), Change("link", "/y", "/d/z")},
       false},
      {"removal of a link target",
       {Change("dir", "/q"), Change("link", "/y", "/t"), Change("delete", "/t")},
       false},
      {"removal beside a change",
       {Change("dir", "/q"), Change("file", "/d/x"), Change("delete", "/e")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src_.Put(FakeSource::Dir("/p"));
    src_.Put(FakeSource::Dir("/d"));
    src_.Put(FakeSource::File("/d/z"));
    src_.Put(FakeSource::File("/t"));
    src_.Put(FakeSource::Dir("/e"));
    for (const SnapshotEntry& e : c.rows) Enqueue(e);
    Latch arrived(2);
    int64_t first_batch_last_seq = wb().counters().last_seq - 1;
    src_.SetHook([&](std::string_view op, std::string_view path, const base::Context&) {
      if (op != "Snapshot") return;
      arrived.CountDown();
      if (c.together && path == c.rows[0].path) {
        EXPECT_TRUE(arrived.Wait()) << "the second batch was held back";
      }
      if (!c.together && path == c.rows[2].path) {
        EXPECT_GE(wb().FlushedSeq(), first_batch_last_seq) << "sent before the first committed";
      }
    });
    MakeFlusher(2);
    Drain();
    src_.SetHook(nullptr);
    EXPECT_EQ(Rows(), std::vector<std::string>{});
    EXPECT_EQ(RequestSizes().size() % 2, 0u);
  }
}

TEST_F(FlusherTest, ConcurrentFailureOfTheThirdBatchReleasesItAndEveryLaterOne) {
  EnqueueDirs(10);  // five batches of two
  src_.FailSnapshotOf("/d4", api::MakeAPIError(500, "", "fake: broken"));
  // All five are in flight before any answer; four and five are accepted.
  Latch arrived(5);
  src_.SetHook([&](std::string_view op, std::string_view, const base::Context&) {
    if (op == "Snapshot") {
      arrived.CountDown();
      EXPECT_TRUE(arrived.Wait());
    }
  });
  MakeFlusher(2);
  const int64_t attempts = wb().Attempts();
  Drain();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"dir /d4", "dir /d5", "dir /d6", "dir /d7", "dir /d8",
                                              "dir /d9"}));
  EXPECT_EQ(wb().Pending(), 6);
  EXPECT_EQ(wb().FlushedSeq(), 4);
  ASSERT_TRUE(wb().FlushError().has_value());
  EXPECT_NE(wb().FlushError()->message().find("fake: broken"), std::string::npos);
  EXPECT_EQ(wb().Attempts(), attempts + 3);  // two commits, one failure
  EXPECT_EQ(wb().PinCount("/d3"), 0);
  EXPECT_EQ(wb().PinCount("/d4"), 1);

  // The next drain sends them again (four and five a second time).
  src_.SetHook(nullptr);
  src_.FailSnapshotOf("/d4", std::nullopt);
  Drain();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(wb().Pending(), 0);
  EXPECT_FALSE(wb().FlushError().has_value());
  EXPECT_EQ(wb().FlushedSeq(), 10);
}

TEST_F(FlusherTest, ConflictsAreRebasedAtMostFiveRequests) {
  struct Case {
    const char* name;
    int conflicts;  // the first n requests answer 409
    base::Error other;
    size_t requests;
    std::string err;  // "" for success
  };
  const base::Error conflict = api::MakeAPIError(409, "ECONFLICT", "fake: conflict");
  const std::vector<Case> cases = {
      {"two conflicts", 2, base::Error(""), 3, ""},
      {"always", 99, base::Error(""), 5, "snapshot: conflict persisted after 5 retries"},
      {"server error", 0, api::MakeAPIError(500, "", "fake: broken"), 1, "fake: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    src.Put(FakeSource::File("/f", 5));  // content id "aaa..."
    for (int k = 1; k <= std::min(c.conflicts, 10); k++) src.FailCall("Snapshot", k, conflict);
    if (c.conflicts == 0) src.FailCall("Snapshot", 1, c.other);
    SnapshotEntry f = Change("file", "/f");
    f.oid = std::string(64, 'b');
    f.expected_oid = "";
    SnapshotEntry d = Change("dir", "/d");
    auto got = ApplyBatch(ctx_, src, {f, d});
    EXPECT_EQ(src.Calls("Snapshot"), static_cast<int>(c.requests));
    EXPECT_EQ(src.Calls("Entry"), static_cast<int>(c.requests) - (c.conflicts > 5 ? 0 : 1));
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // The file was rebased onto the service's content; the dir unchanged.
      std::vector<SnapshotEntry> last = src.SnapshotRequests().back();
      EXPECT_EQ(last[0].expected_oid, std::optional<std::string>(std::string(64, 'a')));
      EXPECT_EQ(last[1], d);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
    }
  }
}

// A batch the service applied before a crash kept it from being committed is
// sent again; the service's conflict is rebased away.
TEST_F(FlusherTest, ABatchSentAgainAfterACrashIsRebased) {
  const std::string old_oid(64, 'a'), new_oid(64, 'b');
  src_.Put(FakeSource::File("/f", 5));
  SnapshotEntry f = Change("file", "/f");
  f.oid = new_oid;
  f.size = 7;
  f.expected_oid = old_oid;
  Enqueue(f, 7);
  auto applied = src_.Snapshot(ctx_, {f}, "earlier run");
  ASSERT_TRUE(applied.has_value());
  src_.HoldObject(new_oid);
  MakeFlusher();
  Drain();
  EXPECT_FALSE(wb().FlushError().has_value()) << wb().FlushError()->message();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(src_.Calls("Snapshot"), 3);  // the earlier run's, a 409, the rebased one
  EXPECT_EQ((*src_.Entry(ctx_, "/f"))->blob_oid, std::optional<std::string>(new_oid));
}

// The same for a batch of renames (a link and a removal each) and a write
// at the last name: sent again, its links find their targets gone, and the
// write expects what the first run left there.
TEST_F(FlusherTest, ABatchOfRenamesSentAgainIsRebased) {
  const std::string oid(64, 'b');
  src_.Put(FakeSource::File("/a", 5));
  std::vector<SnapshotEntry> batch;
  auto link = [&](const char* path, const char* target) {
    SnapshotEntry l = Change("link", path);
    l.target = target;
    batch.push_back(l);
    batch.push_back(Change("delete", target));
  };
  link("/b", "/a");
  link("/c", "/b");
  SnapshotEntry f = Change("file", "/c");
  f.oid = oid;
  f.size = 7;
  f.expected_oid = std::string(64, 'a');
  batch.push_back(f);
  for (const SnapshotEntry& e : batch) Enqueue(e, e.kind == "file" ? 7 : 0);
  ASSERT_TRUE(src_.Snapshot(ctx_, batch, "earlier run").has_value());
  src_.HoldObject(oid);
  MakeFlusher();
  Drain();
  EXPECT_FALSE(wb().FlushError().has_value()) << wb().FlushError()->message();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ((*src_.Entry(ctx_, "/c"))->blob_oid, std::optional<std::string>(oid));
  EXPECT_FALSE(src_.Entry(ctx_, "/a")->has_value());
}

// A removal of a name and a rename onto it (a link and a removal) never
// share a batch: sent again after a crash, such a batch would remove what
// its own link had made, and the link would find its target gone.
TEST_F(FlusherTest, ALinkOntoANameTheBatchChangesStartsABatchOfItsOwn) {
  src_.Put(FakeSource::File("/f0", 5));
  src_.Put(FakeSource::File("/f4", 7));
  SnapshotEntry link = Change("link", "/f0");
  link.target = "/f4";
  const std::vector<SnapshotEntry> rows = {Change("delete", "/f0"), link, Change("delete", "/f4")};
  for (const SnapshotEntry& e : rows) Enqueue(e);
  // The earlier run: its second batch was applied, and the crash came
  // before it was committed here.
  ASSERT_TRUE(src_.Snapshot(ctx_, {rows[0]}, "earlier run").has_value());
  ASSERT_TRUE(src_.Snapshot(ctx_, {rows[1], rows[2]}, "earlier run").has_value());
  Exec("DELETE FROM journal WHERE kind='delete' AND path='/f0'");  // the first was committed
  MakeFlusher();
  Drain();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  auto f0 = src_.Entry(ctx_, "/f0");
  ASSERT_TRUE(f0.has_value() && f0->has_value());
  EXPECT_EQ((*f0)->size, 7);

  // Shipped from the start: two requests.
  src_.Put(FakeSource::File("/g4", 3));
  SnapshotEntry again = Change("link", "/g0");
  again.target = "/g4";
  for (const SnapshotEntry& e : {Change("delete", "/g0"), again, Change("delete", "/g4")}) {
    Enqueue(e);
  }
  const size_t before = src_.SnapshotRequests().size();
  Drain();
  auto requests = src_.SnapshotRequests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].size(), 1u);
  EXPECT_EQ(requests[before + 1].size(), 2u);
}

TEST_F(FlusherTest, RebaseExpectsWhatTheServiceHolds) {
  src_.Put(FakeSource::File("/has", 3));
  src_.Put(FakeSource::File("/empty"));
  std::vector<SnapshotEntry> in = {Change("file", "/has"), Change("file", "/empty"),
                                   Change("file", "/gone"), Change("dir", "/d")};
  for (SnapshotEntry& e : in) e.expected_oid = "x";
  auto out = Rebase(ctx_, src_, in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].expected_oid, std::optional<std::string>(std::string(64, 'a')));
  EXPECT_EQ((*out)[1].expected_oid, std::optional<std::string>(""));
  EXPECT_EQ((*out)[2].expected_oid, std::optional<std::string>(""));
  EXPECT_EQ((*out)[3], in[3]);
  src_.FailCall("Entry", 4, base::Error("fake: lookup failed"));
  auto failed = Rebase(ctx_, src_, in);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "fake: lookup failed");
}

// The lookups of a rebase run kRebaseLookups at once. A context that ends
// stops those not yet started, and the rebase fails: one that could not
// look a path up must not expect it to hold nothing.
TEST_F(FlusherTest, ConcurrentRebaseLooksUpThirtyTwoAtOnce) {
  std::vector<SnapshotEntry> in;
  for (int i = 0; i < 40; i++) in.push_back(Change("file", "/f" + std::to_string(i)));
  struct Case {
    const char* name;
    bool cancel_before, cancel_once_all_run;
    int lookups;
  } cases[] = {
      {"every path, 32 at once", false, false, 40},
      {"cancelled while 32 run", false, true, kRebaseLookups},
      {"cancelled before", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    const base::Context ctx = base::Context::Background().WithCancel();
    if (c.cancel_before) ctx.Cancel();
    Latch arrived(kRebaseLookups);  // opens once 32 look-ups run at once
    std::atomic<int> running{0}, peak{0};
    src.SetHook([&](std::string_view op, std::string_view, const base::Context&) {
      if (op != "Entry") return;
      const int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      if (c.cancel_once_all_run && now == kRebaseLookups) ctx.Cancel();
      arrived.CountDown();
      EXPECT_TRUE(arrived.Wait());
      --running;
    });
    auto out = Rebase(ctx, src, in);
    EXPECT_EQ(src.Calls("Entry"), c.lookups);
    if (c.cancel_before || c.cancel_once_all_run) {
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(out.error().Is(base::ErrCanceled)) << out.error().message();
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(peak.load(), kRebaseLookups);
    }
  }
}

// The service applies a batch in order: a rebased write expects what the
// changes before it in the batch left at its path.
TEST_F(FlusherTest, RebaseFollowsTheBatchsOwnChanges) {
  const std::string held(64, 'a'), x(64, 'x'), y(64, 'y');
  src_.Put(FakeSource::File("/f", 3));
  src_.Put(FakeSource::File("/d/in", 3));
  for (const char* p : {"/h1", "/h2"}) src_.Put(FakeSource::File(p, 3, "i:shared"));
  auto file = [](const char* path, const std::string& oid) {
    SnapshotEntry e = Change("file", path);
    e.oid = oid;
    e.expected_oid = "stale";
    return e;
  };
  auto link = [](const char* path, const char* target) {
    SnapshotEntry e = Change("link", path);
    e.target = target;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<SnapshotEntry> batch;
    std::vector<std::string> expected;  // of the batch's writes, in order
  } cases[] = {
      {"removed then created", {file("/f", x), Change("delete", "/f"), file("/f", y)}, {held, ""}},
      {"written twice", {file("/f", x), file("/f", y)}, {held, x}},
      {"below a removed directory", {Change("delete", "/d"), file("/d/in", x)}, {""}},
      {"a new name of a held file", {link("/l", "/f"), file("/l", x)}, {held}},
      {"another name of one inode", {file("/h1", x), file("/h2", y)}, {held, x}},
      {"a link to a written name, then a write through another",
       {file("/h1", x), link("/l", "/h1"), file("/h2", y), file("/l", x)},
       {held, x, y}},
      {"a directory in between", {Change("delete", "/f"), Change("dir", "/f")}, {}},
  };
  for (const Case& c : cases) {
    auto out = Rebase(ctx_, src_, c.batch);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    std::vector<std::string> got;
    for (const SnapshotEntry& e : *out) {
      if (e.kind == "file") got.push_back(e.expected_oid.value_or("(none)"));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The ino and listing stamp of a path's inode, and its inode id.
struct Ident {
  int64_t ino;
  std::string inode_id;
  bool operator==(const Ident&) const = default;
};

TEST_F(FlusherTest, CommitMovesLocalInodesToTheServiceIdsKeepingTheirNumbers) {
  auto d = cache_->Mkdir(ctx_, "/d", 0755);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto a = cache_->Create("/a", 0644);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(a->handle->WriteAt("hello", 0).has_value());
  ASSERT_TRUE(a->handle->Close().has_value());
  // A hard link made before the file ever reached the service.
  ASSERT_TRUE(cache_->Link(ctx_, "/a", "/b").has_value());
  Exec("UPDATE entries SET dir_listed_at_ns=123 WHERE path='/d'");
  auto ident = [&](const std::string& path) {
    auto r = p().db->QueryRow(
        "SELECT i.ino, i.inode_id FROM entries e JOIN inodes i ON i.inode_id=e.inode_id "
        "WHERE e.path=?",
        path);
    return r.Err() ? Ident{-1, ""} : Ident{r.Int64(0), r.Text(1)};
  };
  const Ident d0 = ident("/d"), a0 = ident("/a");
  ASSERT_TRUE(d0.inode_id.starts_with("pending:"));
  ASSERT_TRUE(a0.inode_id.starts_with("pending:"));
  EXPECT_EQ(ident("/b"), a0);

  MakeFlusher();
  Drain();
  EXPECT_FALSE(wb().FlushError().has_value()) << wb().FlushError()->message();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(ident("/d"), (Ident{d0.ino, "i:/d"}));
  EXPECT_EQ(ident("/a"), (Ident{a0.ino, "i:/a"}));
  EXPECT_EQ(ident("/b"), (Ident{a0.ino, "i:/a"}));
  EXPECT_EQ(SqlInt("SELECT dir_listed_at_ns FROM entries WHERE path='/d'"), 123);
  EXPECT_EQ(Count("inodes", "inode_id LIKE 'pending:%'"), 0);
}

TEST_F(FlusherTest, CommitJoinsAServiceIdTheMirrorKnowsAlready) {
  auto d = cache_->Mkdir(ctx_, "/d", 0755);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // A listing brought the service's record in under another path meanwhile.
  Store(FakeSource::Dir("/old", "i:/d"), kT0);
  const int64_t known_ino = SqlInt("SELECT ino FROM inodes WHERE inode_id='i:/d'");
  MakeFlusher();
  Drain();
  EXPECT_FALSE(wb().FlushError().has_value());
  EXPECT_EQ(SqlInt("SELECT i.ino FROM entries e JOIN inodes i ON i.inode_id=e.inode_id "
                   "WHERE e.path='/d'"),
            known_ino);
  EXPECT_EQ(Count("inodes", "inode_id LIKE 'pending:%'"), 0);
}

TEST_F(FlusherTest, ChangesQueuedDuringADrainWaitAndKeepTheMirrorsView) {
  Enqueue(Change("dir", "/x"));
  MakeFlusher();
  // While the first row's request is out, the path changes again here.
  src_.SetHook([&](std::string_view op, std::string_view, const base::Context&) {
    if (op == "Snapshot" && src_.Calls("Snapshot") == 1) {
      SnapshotEntry m = Change("meta", "/x");
      m.mode = 0700;
      Enqueue(m);
      Enqueue(Change("dir", "/late"));
    }
  });
  Drain();
  // A drain ships only the rows that existed when it began.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"meta /x", "dir /late"}));
  EXPECT_EQ(wb().Pending(), 2);
  EXPECT_EQ(src_.Calls("Snapshot"), 1);
  EXPECT_EQ(Count("entries", "path='/x'"), 0);  // the service's record is not written
}

TEST_F(FlusherTest, ConflictsReportedWithSuccessAreLoggedAndCounted) {
  Enqueue(Change("link", "/y", "/missing"));
  SnapshotEntry m = Change("meta", "/nowhere");
  m.mode = 0600;
  Enqueue(m);
  Enqueue(Change("dir", "/ok"));
  MakeFlusher();
  Drain();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(flusher_->ConflictCount(), 2);
  std::vector<api::SnapshotConflict> recent = flusher_->RecentConflicts();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].path, "/y");
  EXPECT_EQ(recent[1].path, "/nowhere");
  int logged = 0;
  for (const std::string& line : Logs()) {
    if (line.find("flush conflict") != std::string::npos &&
        (line.find("/y: link target missing") != std::string::npos ||
         line.find("/nowhere: no such path") != std::string::npos)) {
      logged++;
    }
  }
  EXPECT_EQ(logged, 2);
}

TEST_F(FlusherTest, AnUnparsableRowIsSetAsideAndTheRestShips) {
  Enqueue(Change("dir", "/a"));
  Enqueue(Change("dir", "/bad"));
  Enqueue(Change("dir", "/b"));
  Exec("UPDATE journal SET payload='{not json' WHERE path='/bad'");
  MakeFlusher();
  Drain();
  EXPECT_FALSE(wb().FlushError().has_value()) << wb().FlushError()->message();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(src_.SnapshotRequests().size(), 2u);  // /a, then /b after the row set aside
  EXPECT_EQ(Count("journal_rejected",
                  "seq=2 AND path='/bad' AND payload='{not json' AND "
                  "reason LIKE 'unparsable%' AND rejected_ns>0"),
            1);
  EXPECT_EQ(wb().Pending(), 0);
  EXPECT_EQ(wb().PinCount("/bad"), 0);
  EXPECT_EQ(wb().FlushedSeq(), 3);
  bool logged = false;
  for (const std::string& line : Logs()) {
    logged = logged || line.find("journal row 2 (/bad) set aside") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(FlusherTest, RowsWhoseStagedContentIsLostAreSetAside) {
  const std::string lost = std::string(64, 'c');  // never staged
  // /g is on the service (content "aaa...", 5 bytes) and was rewritten
  // here; /f never reached the service.
  src_.Put(FakeSource::File("/g", 5));
  Store(FakeSource::File("/g", 5), kT0);
  SnapshotEntry g = Change("file", "/g");
  g.oid = lost;
  g.expected_oid = std::string(64, 'a');
  auto st = wb().Enqueue(ctx_, g, 10, [&](Tx& tx) {
    return StampLocalWriteTx(tx, "/g", LocalWrite{lost, "", 10, kT0, kT0, std::nullopt});
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  SnapshotEntry f = Change("file", "/f");
  f.oid = lost;
  f.expected_oid = "";
  Enqueue(f, 10);
  Enqueue(Change("dir", "/d"));
  MakeFlusher();
  Drain();  // fails the batch and sets its two file rows aside
  EXPECT_EQ(Count("journal_rejected", "reason='staged content lost'"), 2);
  EXPECT_EQ(Count("journal_rejected_blobs", "oid='" + lost + "'"), 2);
  EXPECT_EQ(wb().counters().staged_by, 0);
  // The mirror shows the service's version of /g again.
  EXPECT_EQ(Count("inodes", "blob_oid='" + std::string(64, 'a') + "' AND size=5"), 1);
  EXPECT_EQ(Count("inodes", "blob_oid='" + lost + "'"), 0);
  Drain();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(wb().Pending(), 0);
  EXPECT_FALSE(wb().FlushError().has_value());
  EXPECT_FALSE(src_.Entry(ctx_, "/f")->has_value());
}

TEST_F(FlusherTest, BarriersWaitForTheChangesQueuedBeforeThem) {
  // An empty journal: at once, with or without a flusher.
  EXPECT_TRUE(cache_->FlushAll(ctx_).has_value());
  Enqueue(Change("dir", "/a"));
  Enqueue(Change("dir", "/b"));
  MakeFlusher().Start();
  // A barrier for /a waits for /b as well.
  auto st = cache_->FlushPath(ctx_, "/a");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(src_.Entry(ctx_, "/b")->has_value(), true);
}

// A barrier sits through attempts that failed for want of an answer (the
// flusher tries again, a little later each time): a service that fails
// once and then answers is a success. A refusal fails it at the first
// failed attempt. kBarrierTries attempts without an answer fail it; the
// service is then taken as away, and the next barrier fails at once.
TEST_F(FlusherTest, ConcurrentBarriersRideOutAFailureToAnswer) {
  MakeFlusher().Start();
  Enqueue(Change("dir", "/a"));
  src_.FailCall("Snapshot", 1, base::Error("fake: connection reset"));
  auto once = cache_->FlushAll(ctx_);
  EXPECT_TRUE(once.has_value()) << once.error().message();
  EXPECT_EQ(src_.Calls("Snapshot"), 2);

  Enqueue(Change("dir", "/b"));
  src_.SetError(api::MakeAPIError(403, "", "no"));
  auto refused = cache_->FlushAll(ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(api::IsForbidden(refused.error())) << refused.error().message();

  const int before = src_.Calls("Snapshot");
  src_.SetError(base::Error("fake: outage"));
  auto away = cache_->FlushAll(ctx_);
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().message(), "fake: outage");
  EXPECT_GE(src_.Calls("Snapshot") - before, Writeback::kBarrierTries);
  auto at_once = cache_->FlushAll(ctx_);
  ASSERT_FALSE(at_once.has_value());
  EXPECT_EQ(at_once.error().message(), "fake: outage");

  src_.SetError(std::nullopt);
  wb().Kick();
  EXPECT_TRUE(testkit::Eventually([&] { return Rows().empty(); }));
  EXPECT_TRUE(cache_->FlushAll(ctx_).has_value());
  flusher_->Stop();
}

TEST_F(FlusherTest, ConcurrentBarrierWakesOnCancellation) {
  Enqueue(Change("dir", "/a"));
  Latch sent;
  base::Context hang = ctx_.WithCancel();
  src_.SetHook([&](std::string_view op, std::string_view, const base::Context& ctx) {
    if (op != "Snapshot") return;
    sent.CountDown();
    while (!ctx.Done() && !hang.Done()) ctx.WaitFor(std::chrono::milliseconds(5));
  });
  MakeFlusher().Start();
  base::Context barrier = ctx_.WithCancel();
  base::Status got;
  std::thread waiter([&] { got = cache_->FlushAll(barrier); });
  ASSERT_TRUE(sent.Wait());
  barrier.Cancel();
  waiter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().message();
  EXPECT_EQ(Rows(), std::vector<std::string>{"dir /a *"});  // still on its way

  // The hanging request then fails: its claim is given back.
  src_.SetError(base::Error("fake: gone"));
  hang.Cancel();
  auto again = cache_->FlushAll(ctx_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "fake: gone");
  flusher_->Stop();
  EXPECT_EQ(Rows(), std::vector<std::string>{"dir /a"});
}

TEST_F(FlusherTest, StopTriesAFinalFlushOnlyForAShortBacklog) {
  // The service is unreachable: what Stop tries shows in the log.
  src_.SetError(base::Error("fake: unreachable"));
  for (int rows : {3, 300}) {
    SCOPED_TRACE(rows);
    EnqueueDirs(rows, "/s" + std::to_string(rows) + "-");
    MakeFlusher().Start();
    const size_t before = Logs().size();
    flusher_->Stop();
    EXPECT_EQ(wb().Pending(), rows);
    EXPECT_EQ(Count("journal", "flushing<>0"), 0);
    bool tried = false;
    std::vector<std::string> logs = Logs();
    for (size_t i = before; i < logs.size(); i++) {
      tried = tried || logs[i].find("before stopping") != std::string::npos;
    }
    EXPECT_EQ(tried, rows <= 256);
    flusher_.reset();
    Exec("DELETE FROM journal");
    ASSERT_TRUE(cache_->Close().has_value());
    cache_.reset();
    OpenCache();
  }
  // Reachable: the short backlog is shipped before Stop returns.
  src_.SetError(std::nullopt);
  EnqueueDirs(3);
  MakeFlusher().Start();
  flusher_->Stop();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
}

// Changes keep coming while the flusher ships: whatever the interleaving of
// claims and coalescing, the service ends with the last change of each path
// and the counters with nothing pending.
TEST_F(FlusherTest, ConcurrentChangesWhileDrainingEndAsWritten) {
  src_.Put(FakeSource::Dir("/x"));
  MakeFlusher(8).Start();
  std::thread writer([&] {
    for (uint32_t i = 0; i < 300; i++) {
      SnapshotEntry m = Change("meta", "/x");
      m.mode = 0400 + i;
      Enqueue(m);
      Enqueue(Change("dir", "/w" + std::to_string(i)));
    }
  });
  writer.join();
  auto st = cache_->FlushAll(ctx_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ((*src_.Entry(ctx_, "/x"))->mode, 0400u + 299);
  EXPECT_TRUE(src_.Entry(ctx_, "/w299")->has_value());
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(wb().Pending(), 0);
  EXPECT_EQ(wb().PinCount("/x"), 0);
  EXPECT_EQ(wb().PinCount("/"), 0);
}

// A mount that only writes keeps its blob store under its budget: content
// the service has becomes evictable once its hold has aged, and committed
// batches run the eviction (no download ever would).
TEST_F(FlusherTest, CommittedBatchesKeepTheBlobStoreUnderItsBudget) {
  ASSERT_TRUE(cache_->Close().has_value());
  cache_.reset();
  OpenOptions o = Options();
  o.max_blob = 6000;
  OpenCache(o);
  cache_->StartWriteback();
  auto write = [&](const std::string& path, char fill) {
    auto made = cache_->Create(path, 0644);
    EXPECT_TRUE(made.has_value());
    EXPECT_TRUE(made->handle->WriteAt(std::string(4096, fill), 0).has_value());
    EXPECT_TRUE(made->handle->Close().has_value());
    auto st = cache_->FlushAll(ctx_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    auto n = cache_->Lookup(ctx_, path);
    return n ? n->blob_oid : std::string();
  };
  const std::string a = write("/a", 'a');
  ASSERT_TRUE(p().blobs->HasBlob(a));
  // Its hold has outlived the grace period.
  const struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir_ + "/blobs/pins")) {
    ::utimensat(AT_FDCWD, f.path().c_str(), hour_ago, AT_SYMLINK_NOFOLLOW);
  }
  Advance(2'000'000'000);
  const std::string b = write("/b", 'b');
  EXPECT_FALSE(p().blobs->HasBlob(a));
  EXPECT_TRUE(p().blobs->HasBlob(b));  // held: written within the grace period
}

TEST_F(FlusherTest, RestartReleasesClaimsWithoutCountingRowsTwice) {
  Enqueue(Change("dir", "/a"));
  Enqueue(Change("dir", "/b"));
  Exec("UPDATE journal SET flushing=1");  // a run that ended mid-batch
  ASSERT_TRUE(cache_->Close().has_value());
  cache_.reset();
  OpenCache();
  EXPECT_EQ(wb().Pending(), 2);
  cache_->StartWriteback();
  auto st = cache_->FlushAll(ctx_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(wb().Pending(), 0);
  EXPECT_EQ(wb().counters().staged_by, 0);
  EXPECT_EQ(wb().PinCount("/"), 0);
}

}  // namespace
}  // namespace quorvel::cache
