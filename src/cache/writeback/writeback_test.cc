// Tests of the write-back's Enqueue over a real mirror: the journal rows it
// leaves, its counters and pins, atomicity, backpressure and the wake-up
// queue.
#include "cache/writeback/writeback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "cache/db/db.h"
#include "cache/db/errors.h"
#include "cache/mirror/node.h"
#include "cache/writeback/journal.h"
#include "testing/cache_peer.h"
#include "testing/cache_test_util.h"

namespace quorvel::cache {
namespace {

using api::SnapshotEntry;

// Sets path and kind only; the other fields keep their defaults, so a test adds just what its
// change carries, such as a mode or an attribute set.
SnapshotEntry Change(std::string kind, std::string path) {
  SnapshotEntry e;
  e.path = std::move(path);
  e.kind = std::move(kind);
  return e;
}
// `expected` is the content the change assumes the service holds for the path. Empty means none,
// and this is what lets a later removal cancel the queued row altogether.
SnapshotEntry File(std::string path, std::string oid, std::string expected) {
  SnapshotEntry e = Change("file", std::move(path));
  e.oid = std::move(oid);
  e.mode = 0644;
  e.expected_oid = std::move(expected);
  return e;
}
SnapshotEntry Link(std::string path, std::string target) {
  SnapshotEntry e = Change("link", std::move(path));
  e.target = std::move(target);
  return e;
}

// A mirror change: records `path` as absent (any row of the mirror will do).
Writeback::ApplyFn MarkAbsent(Db* db, std::string path) {
  // The path is captured by value because the function runs later, inside the transaction of
  // Enqueue, when the caller's string may be gone. The insert goes through `tx`, so it is rolled
  // back together with the journal row.
  return [db, path](Tx& tx) -> Status {
    QV_TRY(db->ExecTx(tx, "INSERT INTO negatives(path,fetched_at_ns) VALUES(?,1)", path));
    return {};
  };
}

// Runs each test against an opened cache and its own write-back. No flusher ships the journal
// here, so rows stay queued until a later change folds them or a test deletes them, and their
// counts can be checked exactly.
class WritebackTest : public CacheTest {
 public:
  void SetUp() override {
    CacheTest::SetUp();
    OpenCache();
  }

  // Looked up through `cache_` at each call, because a test may close the cache and open another
  // one with different options.
  Writeback& wb() { return *PartsOf(*cache_).writeback; }
  Db& db() { return *PartsOf(*cache_).db; }

  // Passes no mirror change, so only the journal, the counters and the pins move. `chunks` is a
  // vector held by this frame, as Enqueue takes a span that owns nothing. A failed ASSERT leaves
  // this helper only; the calling test goes on.
  void Enqueue(Writeback& w, const SnapshotEntry& e, int64_t size = 0,
               std::vector<std::string> chunks = {}) {
    auto st = w.Enqueue(ctx_, e, size, nullptr, chunks);
    ASSERT_TRUE(st.has_value()) << e.kind << " " << e.path << ": " << st.error().message();
  }
  void Enqueue(const SnapshotEntry& e, int64_t size = 0, std::vector<std::string> chunks = {}) {
    Enqueue(wb(), e, size, std::move(chunks));
  }

  // The journal as "kind path" lines (seq order), with " *" on claimed rows.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    // The order by seq is the order in which rows were appended, so a comparison with the expected
    // list also checks that order.
    auto rows = db().Query("SELECT kind,path,flushing FROM journal ORDER BY seq");
    EXPECT_TRUE(rows.has_value());
    while (rows && *rows->Next()) {
      out.push_back(rows->Text(0) + " " + rows->Text(1) + (rows->Int64(2) ? " *" : ""));
    }
    return out;
  }
  // Everything a failed Enqueue must leave as it was.
  std::string Snapshot() {
    std::string out;
    // Each branch yields seven columns, as UNION ALL and the loop below need. The leading letter
    // keeps the three tables apart, and sorting by letter, seq and then path or oid makes two
    // readings of the same state equal.
    auto rows = db().Query(
        "SELECT 'j',seq,path,kind,IFNULL(oid,''),size,payload FROM journal UNION ALL "
        "SELECT 'b',seq,oid,'','',0,'' FROM journal_blobs UNION ALL "
        "SELECT 'n',0,path,'','',0,'' FROM negatives ORDER BY 1,2,3");
    EXPECT_TRUE(rows.has_value());
    while (rows && *rows->Next()) {
      for (int i = 0; i < 7; i++) out += rows->Text(i) + "|";
      out += "\n";
    }
    Writeback::Counters c = wb().counters();
    out += fmt::format("pending {} staged {} last {}\n", c.pending, c.staged_by, c.last_seq);
    // A row for /d/f or /d/g also pins its parent /d, so the parent's count shows a pin that was
    // leaked or dropped for either of them.
    for (const char* p : {"/", "/d", "/d/f", "/d/g"}) {
      out += fmt::format("pin {} {}\n", p, wb().PinCount(p));
    }
    return out;
  }
};

std::string Oid(char c) { return std::string(64, c); }

TEST_F(WritebackTest, RepeatedSavesLeaveTheLastContent) {
  Enqueue(File("/d/f", Oid('a'), ""), 10);
  // Expects the content that the queued first save will leave. After folding, the single row must
  // go back to the first save's expectation, none, or the removal at the end could not drop it.
  Enqueue(File("/d/f", Oid('b'), Oid('a')), 20);
  Enqueue(File("/d/f", Oid('c'), Oid('b')), 30);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"file /d/f"}));
  Writeback::Counters c = wb().counters();
  // Each save replaces the queued row by a new one. The row count stays 1 and the bytes go 10, 20,
  // 30 instead of adding up to 60, while the seq still advances to 3.
  EXPECT_EQ(c.pending, 1);
  EXPECT_EQ(c.staged_by, 30);
  EXPECT_EQ(c.last_seq, 3);
  EXPECT_EQ(wb().PinCount("/d/f"), 1);
  EXPECT_EQ(wb().PinCount("/d"), 1);
  EXPECT_EQ(Count("journal", "oid='" + Oid('c') + "' AND size=30"), 1);
  // It still expects no content on the service, so a removal drops it.
  Enqueue(Change("delete", "/d/f"));
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  EXPECT_EQ(wb().counters().pending, 0);
  EXPECT_EQ(wb().counters().staged_by, 0);
  EXPECT_FALSE(wb().Pinned("/d/f"));
  EXPECT_FALSE(wb().Pinned("/d"));
}

// Feeds short series of changes through coalescing and compares the rows left. Without a link,
// creating and removing a file leaves nothing; once a queued link names the file as its source,
// the file's row must stay ahead of the link, and later changes to the source become rows of their
// own.
TEST_F(WritebackTest, Sequences) {
  struct Case {
    std::string name;
    std::vector<SnapshotEntry> changes;
    std::vector<std::string> want;
  };
  SnapshotEntry chmod = Change("meta", "/d");
  chmod.mode = 0700;
  const Case cases[] = {
      {"mkdir then chmod: one dir row", {Change("dir", "/d"), chmod}, {"dir /d"}},
      {"link keeps its source through a removal",
       {File("/a", Oid('a'), ""), Link("/b", "/a"), Change("delete", "/a")},
       {"file /a", "link /b", "delete /a"}},
      {"link keeps its source through a rewrite",
       {File("/f", Oid('a'), ""), Link("/g", "/f"), File("/f", Oid('b'), Oid('a'))},
       {"file /f", "link /g", "file /f"}},
      {"a removed path stays removed after re-creation and removal",
       {Change("delete", "/f"), File("/f", Oid('a'), ""), Change("delete", "/f")},
       {"delete /f"}},
      {"a re-created link source does not take over its rows",
       {File("/f", Oid('a'), ""), Link("/g", "/f"), Change("delete", "/f"),
        File("/f", Oid('b'), "")},
       {"file /f", "link /g", "delete /f", "file /f"}},
  };
  for (const Case& tc : cases) {
    // Clears the table behind the write-back's back, so its counters and pins no longer match the
    // journal. For that reason only rows are compared here.
    Exec("DELETE FROM journal");
    for (const SnapshotEntry& e : tc.changes) Enqueue(e);
    EXPECT_EQ(Rows(), tc.want) << tc.name;
  }
  // The dir row carries the new mode.
  Exec("DELETE FROM journal");
  // Repeats the first case because Rows() shows only kind and path. The mode has to be read from
  // the payload, where octal 0700 appears as decimal 448 (7 * 64).
  Enqueue(Change("dir", "/d"));
  Enqueue(chmod);
  EXPECT_EQ(Count("journal", R"(payload='{"path":"/d","kind":"dir","mode":448}')"), 1);
}

TEST_F(WritebackTest, ClaimedRowsAreNeverTouched) {
  Enqueue(File("/x", Oid('a'), ""), 5);
  // Marks the row as claimed, as if a batch were already taking it. Unclaimed, the removal would
  // cancel the creation and leave no row; now the delete has to queue behind it, and both count as
  // pending.
  Exec("UPDATE journal SET flushing=1");
  Enqueue(Change("delete", "/x"));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"file /x *", "delete /x"}));
  EXPECT_EQ(wb().counters().pending, 2);
}

TEST_F(WritebackTest, EmptyAttributeSetIsStored) {
  SnapshotEntry clear = Change("meta", "/f");
  // An attribute set with no entries differs from no set at all. A change without one has no
  // "xattrs" key in its payload, while this one must store {}, or the request to clear the
  // attributes would be lost.
  clear.xattrs = api::Xattrs{};
  Enqueue(clear);
  EXPECT_EQ(Count("journal", R"(payload='{"path":"/f","kind":"meta","xattrs":{}}')"), 1);
}

TEST_F(WritebackTest, JournalRowsKeepTheirBlobsFromEviction) {
  // The size limit is an option given at opening, so the cache made by SetUp is closed first.
  cache_.reset();
  OpenOptions o = Options();
  o.max_blob = 1;  // everything not needed goes
  OpenCache(o);
  BlobStore& blobs = *PartsOf(*cache_).blobs;
  // The id is the hash of the data, so each text becomes a separate object. EXPECT is used because
  // ASSERT cannot return from a lambda that yields a value.
  auto stage = [&](const std::string& data) {
    std::string oid = base::Sha256Hex(data);
    EXPECT_TRUE(blobs.StageFetched(oid, data).has_value());
    return oid;
  };
  std::string manifest = stage("manifest"), c1 = stage("chunk one"), c2 = stage("chunk two");
  std::string loose = stage("nobody names me");
  SnapshotEntry f = File("/big", manifest, "");
  f.encoding = "chunked";
  // The size is that of the file's content, the two 9-byte chunks, 18 in total, and not that of
  // the manifest. The row names the manifest as its oid, and the chunks get one journal_blobs row
  // each.
  Enqueue(f, 18, {c1, c2});
  EXPECT_EQ(Count("journal_blobs"), 2);
  blobs.Evict();
  for (const std::string& oid : {manifest, c1, c2}) EXPECT_TRUE(blobs.HasBlob(oid)) << oid;
  EXPECT_FALSE(blobs.HasBlob(loose));
  // A later save replaces the row and no longer needs its chunks (the
  // store's holds let them go after their grace time).
  std::string small = stage("small");
  Enqueue(File("/big", small, manifest), 5);
  EXPECT_EQ(Count("journal_blobs"), 0);
  // Asks the journal which objects it needs, since the presence of a blob proves nothing while a
  // hold keeps it. The list must hold the new content alone: the old manifest has gone from it
  // along with the chunks.
  auto needed = PartsOf(*cache_).journal->NeededObjectIds();
  ASSERT_TRUE(needed.has_value());
  EXPECT_EQ(*needed, std::vector<std::string>{small});
}

// Makes Enqueue fail at different steps of its transaction and checks that nothing is left behind,
// neither rows, chunk rows, mirror marks, counters and pins nor a wake-up.
TEST_F(WritebackTest, FailedEnqueueLeavesEverythingAsBefore) {
  struct Case {
    std::string name;
    std::string trigger;  // makes one statement of the transaction fail
    bool apply_fails;
  };
  const Case cases[] = {
      {"apply fails", "", true},
      {"row insert fails",
       "CREATE TRIGGER boom BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT,'boom'); END", false},
      {"chunk insert fails",
       "CREATE TRIGGER boom BEFORE INSERT ON journal_blobs WHEN NEW.oid='" + Oid('z') +
           "' BEGIN SELECT RAISE(ABORT,'boom'); END",
       false},
      {"coalescing delete fails",
       "CREATE TRIGGER boom BEFORE DELETE ON journal BEGIN SELECT RAISE(ABORT,'boom'); END", false},
  };
  for (const Case& tc : cases) {
    Exec("DELETE FROM journal");
    Exec("DELETE FROM journal_blobs");
    // Gives the failing change a row to fold, with its own size and chunk, so that a partial
    // rollback would show. The second row gives /d another pin that must survive as well.
    Enqueue(File("/d/f", Oid('a'), ""), 7, {Oid('y')});
    Enqueue(Change("dir", "/d/g"));
    // Installed after the setup rows are in, as it would otherwise abort those inserts too.
    if (!tc.trigger.empty()) Exec(tc.trigger);
    const std::string before = Snapshot();
    const int64_t gen = wb().Gen();
    wb().Kick();  // fill the wake-up queue so that a stray wake-up shows
    // The setup enqueues may have left a wake-up already, in which case the Kick above was
    // dropped. Either way the queue is empty after this take, so a wake-up found later can only
    // come from the failed call.
    ASSERT_TRUE(wb().TakeWake(std::chrono::nanoseconds(0)));

    auto st = wb().Enqueue(
        ctx_, File("/d/f", Oid('b'), Oid('a')), 9,
        [&](Tx& tx) -> Status {
          EXPECT_EQ(wb().Gen(), gen + 1) << tc.name;  // moved before
          // Writes to the mirror before failing, so that the "apply fails" case has a real change
          // to roll back.
          QV_TRY(MarkAbsent(&db(), "/d/f")(tx));
          if (tc.apply_fails) return base::Fail(Error("apply: no"));
          return {};
        },
        std::vector<std::string>{Oid('z')});
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_EQ(st.error().message(), tc.apply_fails ? "apply: no" : "boom") << tc.name;
    EXPECT_EQ(Snapshot(), before) << tc.name;
    EXPECT_FALSE(wb().TakeWake(std::chrono::nanoseconds(0))) << tc.name;
    // Must go before the next round, whose clean-up deletes from the journal and would hit the
    // delete trigger. IF EXISTS covers the case that made none.
    Exec("DROP TRIGGER IF EXISTS boom");
  }
}

// A write-back of its own, with small marks.
class BackpressureTest : public WritebackTest {
 public:
  // Builds a second write-back over the cache's database and journal. Rows block at 4 and release
  // at 2, bytes block at 1000 and release at 500; a release needs both to be at or under their low
  // marks.
  void SetUp() override {
    WritebackTest::SetUp();
    WritebackMarks m;
    m.high_rows = 4;
    m.low_rows = 2;
    m.high_bytes = 1000;
    m.low_bytes = 500;
    w_ = std::make_unique<Writeback>(PartsOf(*cache_).db.get(), PartsOf(*cache_).journal.get(),
                                     PartsOf(*cache_).env, m);
  }
  // Starts an enqueue of `e` on its own thread and returns once it waits.
  void StartBlocked(const SnapshotEntry& e, int64_t size) {
    // A context of its own, so that cancelling it ends only the blocked call while `ctx_` still
    // serves the enqueues that release it.
    blocked_ctx_ = ctx_.WithCancel();
    blocked_ =
        std::thread([this, e, size] { result_ = w_->Enqueue(blocked_ctx_, e, size, nullptr); });
    while (w_->BackpressureWaiters() == 0) std::this_thread::yield();
  }
  void Join() {
    // The thread writes `result_` without a lock, so it may be read only after the join. The
    // result is a success for every way of release, as the change was committed before the wait
    // began.
    blocked_.join();
    ASSERT_TRUE(result_.has_value()) << result_.error().message();
  }

  std::unique_ptr<Writeback> w_;
  base::Context blocked_ctx_ = base::Context::Background();  // the blocked enqueue's caller
  std::thread blocked_;
  Status result_;
};

TEST_F(BackpressureTest, BlocksAtHighMarksUntilReleased) {
  struct Case {
    std::string name;
    bool bytes;  // fill by bytes, else by rows
    std::function<void(BackpressureTest*)> release;
  };
  const Case cases[] = {
      {"rows drain to the low mark", false,
       [](BackpressureTest* t) {
         // Removing a queued dir cancels its row, so 4 rows become 3. That is under the high mark,
         // so this call does not block itself.
         t->Enqueue(*t->w_, Change("delete", "/d1"));
         EXPECT_EQ(t->w_->BackpressureWaiters(), 1);  // 3 rows: still above the low mark
         // Brings the journal to 2 rows, exactly the low mark, which is enough to let the waiter
         // go.
         t->Enqueue(*t->w_, Change("delete", "/d2"));
       }},
      {"bytes drain to the low mark", true,
       [](BackpressureTest* t) { t->Enqueue(*t->w_, Change("delete", "/big")); }},
      {"a flush attempt fails", false,
       [](BackpressureTest* t) { t->w_->NoteFlushAttempt(Error("api: unreachable")); }},
      {"the write-back stops", false, [](BackpressureTest* t) { t->w_->Stop(); }},
      // The change is in the journal already; the caller stops waiting.
      {"the caller gives up", false, [](BackpressureTest* t) { t->blocked_ctx_.Cancel(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The new write-back starts its counters at 0 and does not load the journal, so rows of the
    // previous case must not be there to be folded.
    Exec("DELETE FROM journal");
    SetUp();  // a fresh write-back: counters, error and stop start over
    if (tc.bytes) {
      // One row of exactly 1000 bytes: the row count is far from its mark, so the bytes alone
      // cause the wait, and reaching the mark is enough.
      StartBlocked(File("/big", Oid('a'), ""), 1000);
    } else {
      // Three rows stay under the mark of 4, so these calls return on the test's thread; the
      // fourth reaches it and must run on its own thread.
      for (const char* d : {"/d1", "/d2", "/d3"}) Enqueue(*w_, Change("dir", d));
      StartBlocked(Change("dir", "/d4"), 0);
    }
    tc.release(this);
    Join();
  }
}

TEST_F(BackpressureTest, StandingFlushErrorDoesNotBlock) {
  w_->NoteFlushAttempt(Error("api: unreachable"));
  // The fourth and fifth rows are at or over the high mark. They run on the test's own thread, so
  // a wait here would hang the test, as nothing would end it.
  for (const char* d : {"/d1", "/d2", "/d3", "/d4", "/d5"}) Enqueue(*w_, Change("dir", d));
  EXPECT_EQ(w_->counters().pending, 5);
}

TEST_F(WritebackTest, WakeUpQueueHoldsOne) {
  EXPECT_FALSE(wb().TakeWake(std::chrono::nanoseconds(0)));
  wb().Kick();
  wb().Kick();  // dropped: the queue is full
  EXPECT_TRUE(wb().TakeWake(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(wb().TakeWake(std::chrono::nanoseconds(0)));
  // A committed enqueue wakes the flusher by itself, without an explicit Kick.
  Enqueue(Change("dir", "/d"));
  EXPECT_TRUE(wb().TakeWake(std::chrono::nanoseconds(0)));
}

TEST_F(WritebackTest, FlushAllFailsWhileRowsAreQueued) {
  EXPECT_TRUE(cache_->FlushAll(ctx_).has_value());
  Enqueue(Change("dir", "/d"));
  auto st = cache_->FlushAll(ctx_);
  ASSERT_FALSE(st.has_value());
  // Matches by identity with Is, because the returned error wraps ErrNoFlusher with the count of
  // queued rows and its message differs.
  EXPECT_TRUE(st.error().Is(ErrNoFlusher)) << st.error().message();
  // Rows an earlier run left count too, although no counter knows them.
  Exec("DELETE FROM journal");
  Exec(
      "INSERT INTO journal(path,parent,kind,size,payload,created_ns) "
      "VALUES('/old','/','dir',0,'{}',1)");
  EXPECT_FALSE(cache_->FlushAll(ctx_).has_value());
}

TEST_F(WritebackTest, ConcurrentEnqueuesOnOverlappingPaths) {
  // Makes 1200 changes of at most 100 bytes each, far below the default high marks, so no thread
  // is ever held in Backpressure.
  constexpr int kThreads = 8, kOps = 150;
  const std::vector<std::string> paths = {"/d/a", "/d/b", "/d/c", "/e/a"};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number, so each thread draws the same numbers on every run; only
      // the interleaving varies.
      std::mt19937 rng(t);
      for (int i = 0; i < kOps; i++) {
        const std::string& p = paths[rng() % paths.size()];
        SnapshotEntry e;
        switch (rng() % 5) {
          case 0:
            // The content is one of six ids, 'a' to 'f'. Expecting none lets a later removal
            // cancel the row, while 'x' stands for content already on the service.
            e = File(p, Oid('a' + rng() % 6), rng() % 2 ? "" : Oid('x'));
            break;
          case 1:
            e = Change("meta", p);
            e.mode = rng() % 0777;
            break;
          case 2:
            e = Change("delete", p);
            break;
          case 3:
            e = Link(p, paths[rng() % paths.size()]);
            break;
          default:
            e = Change("dir", p);
            break;
        }
        int64_t size = e.kind == "file" ? 1 + rng() % 100 : 0;
        // Unique by path, thread and step, so each successful change leaves a separate row to be
        // counted at the end.
        std::string mark = fmt::format("{}/{}.{}", p, t, i);
        if (!wb().Enqueue(ctx_, e, size, MarkAbsent(&db(), mark)).has_value()) {
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The counters and pins agree with the journal.
  Writeback::Counters c = wb().counters();
  EXPECT_EQ(c.pending, Count("journal"));
  EXPECT_EQ(c.staged_by, SqlInt("SELECT IFNULL(SUM(size),0) FROM journal"));
  // SQLite keeps the highest seq ever handed out here, even when that row has since been folded
  // away, so the largest seq still in the journal could be lower than the counter.
  EXPECT_EQ(c.last_seq, SqlInt("SELECT seq FROM sqlite_sequence WHERE name='journal'"));
  for (const std::string& p : paths) {
    int64_t rows = Count("journal", "path='" + p + "'");
    EXPECT_EQ(wb().PinCount(p), rows) << p;
  }
  for (const char* dir : {"/d", "/e"}) {
    // A directory holds one pin for each queued row directly under it, so /d adds up the rows of
    // three paths. No change names /d or /e itself, which would add pins of its own.
    EXPECT_EQ(wb().PinCount(dir), Count("journal", std::string("parent='") + dir + "'")) << dir;
  }
  EXPECT_EQ(Count("journal_blobs", "seq NOT IN (SELECT seq FROM journal)"), 0);
  EXPECT_EQ(Count("negatives"), kThreads * kOps);  // every mirror change landed
}

}  // namespace
}  // namespace quorvel::cache
