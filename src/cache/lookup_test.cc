#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cache/cache_metrics.h"
#include "cache/mirror/node_rows.h"
#include "cache/statfs_memo.h"
#include "testing/cache_peer.h"
#include "testing/eventually.h"
#include "testing/mirror_test_util.h"

namespace quorvel::cache {
namespace {

using ::testing::HasSubstr;

class LookupTest : public MirrorTest {
 public:
  void SetUp() override {
    MirrorTest::SetUp();
    OpenCache();
  }
  // A listing of `dir` with these children, applied at `at`.
  void List(const std::string& dir, const std::vector<api::Entry>& children, int64_t at) {
    api::ListResponse l;
    l.path = dir;
    l.entry = dir == "/" ? FakeSource::Dir("/", "root") : FakeSource::Dir(dir);
    l.children = children;
    auto st = PartsOf(*cache_).mirror->ApplyListing(dir, l, at);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
};

// Every freshness state of a path, with the number of foreground service
// calls it costs and whether it is offered for a background refresh.
TEST_F(LookupTest, FreshnessStates) {
  struct Case {
    std::string name;
    std::function<void(LookupTest*)> setup;
    std::string path;
    bool found;
    int calls;
    bool refresh;
    int64_t size = 0;  // of the node returned
  };
  const int64_t now = kT0;
  const Case cases[] = {
      {"fresh", [&](LookupTest* t) { t->Store(FakeSource::File("/a", 1), now - 10 * kSec); }, "/a",
       true, 0, false, 1},
      {"stale", [&](LookupTest* t) { t->Store(FakeSource::File("/a", 1), now - 40 * kSec); }, "/a",
       true, 0, true, 1},
      {"stale at exactly the lifetime",
       [&](LookupTest* t) { t->Store(FakeSource::File("/a", 1), now - 30 * kSec); }, "/a", true, 0,
       true, 1},
      {"placeholder root", [&](LookupTest* t) { t->Advance(3600 * kSec); }, "/", true, 0, false},
      {"unconfirmed", [&](LookupTest* t) { t->Store(FakeSource::File("/a", 1), 0); }, "/a", true, 1,
       false, 2},
      {"unconfirmed, pinned",
       [&](LookupTest* t) {
         t->Store(FakeSource::File("/a", 1), 0);
         PartsOf(*t->cache_).writeback->Pin("/a");
       },
       "/a", true, 0, false, 1},
      {"stale, pinned",
       [&](LookupTest* t) {
         t->Store(FakeSource::File("/a", 1), now - 40 * kSec);
         PartsOf(*t->cache_).writeback->Pin("a/");
       },
       "/a", true, 0, false, 1},
      {"pinned, no row", [&](LookupTest* t) { PartsOf(*t->cache_).writeback->Pin("/a"); }, "/a",
       false, 0, false},
      {"absence recorded 2 s ago",
       [&](LookupTest* t) { (void)PartsOf(*t->cache_).mirror->MarkNegative("/a", now - 2 * kSec); },
       "/a", false, 0, false},
      {"absence recorded 6 s ago",
       [&](LookupTest* t) { (void)PartsOf(*t->cache_).mirror->MarkNegative("/a", now - 6 * kSec); },
       "/a", true, 1, false, 2},
      {"implied by a listing 5 s old", [&](LookupTest* t) { t->List("/d", {}, now - 5 * kSec); },
       "/d/a", false, 0, false},
      {"implied by a pinned parent",
       [&](LookupTest* t) { PartsOf(*t->cache_).writeback->Pin("/d"); }, "/d/a", false, 0, false},
      {"parent listing expired", [&](LookupTest* t) { t->List("/d", {}, now - 31 * kSec); }, "/d/a",
       true, 1, false, 2},
      {"not on record", [](LookupTest*) {}, "/a", true, 1, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cache_->Close().has_value());
    std::filesystem::remove_all(dir_ + "/repos");
    now_ = now;
    OpenCache();
    src_.Put(FakeSource::File("/a", 2));
    src_.Put(FakeSource::File("/d/a", 2));
    c.setup(this);
    const int before = Fg("Entry");
    const CacheCounters& counted = CacheCounters::Get();
    const uint64_t hits = counted.lookup_hits.Value(), misses = counted.lookup_misses.Value();

    auto n = Lookup(c.path);
    ASSERT_EQ(n.has_value(), c.found) << (n ? "" : n.error().message());
    if (n) {
      EXPECT_EQ(n->path, c.path);
      EXPECT_EQ(n->size, c.size);
    } else {
      EXPECT_TRUE(n.error().Is(ErrNotFound)) << n.error().message();
    }
    EXPECT_EQ(Fg("Entry") - before, c.calls);
    // A lookup is a mirror miss exactly when it asked the service.
    EXPECT_EQ(counted.lookup_misses.Value() - misses, static_cast<uint64_t>(c.calls));
    EXPECT_EQ(counted.lookup_hits.Value() - hits, static_cast<uint64_t>(1 - c.calls));
    EXPECT_EQ(PartsOf(*cache_).refresher->InFlight(c.path, false), c.refresh);
  }
}

// Repeated lookups of a fresh row are answered from memory; every later
// write to the mirror, and the row's ageing, still show at the next lookup.
// A listing with children the mirror cannot hold (names with "/" or NUL,
// "." or "..") still lists the rest; each bad child is logged.
TEST_F(LookupTest, ListingSkipsChildrenThatCannotBeHeld) {
  OpenCache();
  src_.Put(FakeSource::Dir("/d"));
  src_.Put(FakeSource::File("/d/ok"));
  for (const std::string& name :
       std::vector<std::string>{"a/b", ".", "..", std::string("n\0b", 3)}) {
    api::Entry e = FakeSource::File("/d/x");
    e.path = "/d/" + name;
    e.parent_path = "/d";
    e.name = name;
    src_.Put(e);
  }
  auto kids = cache_->Readdir(ctx_, "/d");
  ASSERT_TRUE(kids.has_value()) << kids.error().message();
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].name, "ok");
  EXPECT_EQ(Logs().size(), 4u);
  for (const std::string& line : Logs()) EXPECT_THAT(line, HasSubstr("quorvel-fs: skipped record"));
}

TEST_F(LookupTest, RepeatedLookupsFollowEveryChange) {
  Store(FakeSource::File("/a", 1), kT0 - 10 * kSec);
  auto size = [&] {
    auto n = Lookup("/a");
    return n ? n->size : -1;
  };
  EXPECT_EQ(size(), 1);
  EXPECT_EQ(size(), 1);

  Store(FakeSource::File("/a", 5), kT0 - 10 * kSec);  // an applied answer
  EXPECT_EQ(size(), 5);
  Exec("UPDATE inodes SET size=7");  // any statement that writes
  EXPECT_EQ(size(), 7);
  EXPECT_EQ(Fg("Entry"), 0);
  EXPECT_FALSE(PartsOf(*cache_).refresher->InFlight("/a", false));

  Advance(25 * kSec);  // the remembered row is now past its lifetime
  EXPECT_EQ(size(), 7);
  EXPECT_TRUE(PartsOf(*cache_).refresher->InFlight("/a", false));

  ASSERT_TRUE(PartsOf(*cache_).mirror->MarkNegative("/a", now_).has_value());
  EXPECT_EQ(size(), -1);
  EXPECT_EQ(Fg("Entry"), 0);
}

// Readers keep refilling the memory of recent rows while a writer changes
// the row: right after each write, the writer's own lookup sees it, and no
// reader ever sees a row older than one it saw before.
TEST_F(LookupTest, ConcurrentLookupsNeverOutliveAWrite) {
  Store(FakeSource::File("/a", 0), kT0);
  std::atomic<bool> stop{false};
  std::atomic<int> regressions{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      MarkForeground();
      int64_t last = 0;
      while (!stop) {
        auto n = Lookup("/a");
        if (!n) continue;
        if (n->size < last) regressions++;
        last = n->size;
      }
    });
  }
  for (int64_t size = 1; size <= 300; size++) {
    Store(FakeSource::File("/a", size), kT0);
    auto n = Lookup("/a");
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(n->size, size);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(regressions, 0);
  EXPECT_EQ(Fg("Entry"), 0);
}

TEST_F(LookupTest, AbsenceReportedByTheServiceIsRecorded) {
  Store(FakeSource::File("/a", 0, "shared"), 0);
  Store(FakeSource::File("/b", 0, "shared"), kT0);
  Store(FakeSource::File("/c"), 0);
  Exec(
      "INSERT INTO entries(path,parent_path,name,inode_id,fetched_at_ns) "
      "VALUES('/c/x','/c','x','i:/c',0)");

  for (const char* p : {"/a", "/c"}) {
    auto n = Lookup(p);
    ASSERT_FALSE(n.has_value()) << p;
    EXPECT_TRUE(n.error().Is(ErrNotFound));
  }
  EXPECT_EQ(Fg("Entry"), 2);
  EXPECT_EQ(Count("entries", "path IN ('/a','/c')"), 0);
  EXPECT_EQ(Count("inodes", "inode_id='shared'"), 1);  // /b still names it
  EXPECT_EQ(Count("negatives", "path IN ('/a','/c') AND fetched_at_ns=" + std::to_string(kT0)), 2);

  Advance(4 * kSec);
  EXPECT_FALSE(Lookup("/a").has_value());
  EXPECT_EQ(Fg("Entry"), 2);
}

TEST_F(LookupTest, ServiceErrorsHiddenWhenTheMirrorHasSomething) {
  const base::Error down("dial tcp: connection refused");
  Store(FakeSource::File("/known", 5), 0);
  Store(FakeSource::File("/d/child", 1), kT0);  // /d itself was never listed
  src_.SetError(down);

  auto known = Lookup("/known");
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->size, 5);

  auto unknown = Lookup("/unknown");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(down));

  auto kids = cache_->Readdir(ctx_, "/d");
  ASSERT_TRUE(kids.has_value());
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].path, "/d/child");

  auto empty = cache_->Readdir(ctx_, "/e");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(down));
  EXPECT_EQ(Fg("Entry"), 2);
  EXPECT_EQ(Fg("List"), 2);
}

TEST_F(LookupTest, RecordStoredUnderAnotherPath) {
  src_.PutAt("/asked", FakeSource::File("/elsewhere"));
  auto n = Lookup("/asked");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrNotFound));
  EXPECT_EQ(Count("entries", "path='/elsewhere'"), 1);
  EXPECT_EQ(Count("entries", "path='/asked'"), 0);
}

TEST_F(LookupTest, ReaddirStates) {
  src_.Put(FakeSource::Dir("/d"));
  src_.Put(FakeSource::File("/d/b"));
  src_.Put(FakeSource::Dir("/d/a"));
  src_.Put(FakeSource::File("/d/c"));

  // Never listed: one List call, children ordered by kind, then name.
  auto kids = cache_->Readdir(ctx_, "/d");
  ASSERT_TRUE(kids.has_value());
  std::vector<std::string> names;
  for (const Node& n : *kids) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Fg("List"), 1);
  EXPECT_EQ(SqlInt("SELECT dir_listed_at_ns FROM entries WHERE path='/d'"), kT0);

  // Fresh listing: no call; a missing name is absent without a call.
  Advance(29 * kSec);
  ASSERT_TRUE(cache_->Readdir(ctx_, "/d").has_value());
  EXPECT_FALSE(Lookup("/d/zz").has_value());
  EXPECT_EQ(Fg("List"), 1);
  EXPECT_EQ(Fg("Entry"), 0);
  EXPECT_EQ(Count("negatives"), 0);

  // Stale listing: served, offered to the refresher.
  Advance(1 * kSec);
  ASSERT_EQ(cache_->Readdir(ctx_, "/d")->size(), 3u);
  EXPECT_EQ(Fg("List"), 1);
  EXPECT_TRUE(PartsOf(*cache_).refresher->InFlight("/d", true));

  // Pinned and never listed: the mirror answers.
  PartsOf(*cache_).writeback->Pin("/p");
  auto pinned = cache_->Readdir(ctx_, "/p");
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->empty());
  EXPECT_EQ(Fg("List"), 1);
}

TEST_F(LookupTest, ListingReplacesChildrenButNeverTheRootRow) {
  Store(FakeSource::Dir("/d/gone"), kT0 - kSec);
  Store(FakeSource::File("/d/gone/deep"), kT0 - kSec);
  Store(FakeSource::File("/d/link", 0, "shared"), kT0 - kSec);
  Store(FakeSource::File("/other", 0, "shared"), kT0 - kSec);
  Store(FakeSource::File("/d/later"), kT0 + kSec);  // written after the listing was taken

  List("/d", {FakeSource::File("/d/kept")}, kT0);
  EXPECT_EQ(Count("entries", "parent_path='/d'"), 2);  // kept, later
  EXPECT_EQ(Count("entries", "path IN ('/d/kept','/d/later')"), 2);
  EXPECT_EQ(Count("inodes", "inode_id='i:/d/gone'"), 0);
  EXPECT_EQ(Count("inodes", "inode_id='shared'"), 1);     // /other still names it
  EXPECT_EQ(Count("entries", "path='/d/gone/deep'"), 1);  // only direct children go
  EXPECT_EQ(SqlInt("SELECT dir_listed_at_ns FROM entries WHERE path='/d'"), kT0);

  api::ListResponse root;
  root.path = "/";
  root.entry = FakeSource::Dir("/", "service-root");
  root.entry.mode = 0700;
  root.children = {FakeSource::Dir("/d")};
  ASSERT_TRUE(PartsOf(*cache_).mirror->ApplyListing("/", root, kT0 + 2 * kSec).has_value());
  auto r = PartsOf(*cache_).mirror->QueryNode("/");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->node.inode_id, "");
  EXPECT_EQ((*r)->node.mode, 0755u);
  EXPECT_EQ((*r)->fetched_at_ns, 0);
  EXPECT_EQ(SqlInt("SELECT dir_listed_at_ns FROM entries WHERE path='/'"), kT0 + 2 * kSec);
  EXPECT_EQ(Count("entries", "path='/other'"), 0);
}

TEST_F(LookupTest, GuardDropsAnswersOlderThanALocalChange) {
  Store(FakeSource::File("/d/f", 1), kT0 - 40 * kSec);
  const int64_t gen = PartsOf(*cache_).writeback->Gen();
  PartsOf(*cache_).writeback->NoteMutation();

  api::ListResponse l;
  l.path = "/d";
  l.entry = FakeSource::Dir("/d");
  l.children = {FakeSource::File("/d/new")};
  auto applied = PartsOf(*cache_).mirror->ApplyListingGuarded("/d", l, kT0, gen);
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(*applied);
  PartsOf(*cache_).mirror->ApplyEntryGuarded("/d/f", FakeSource::File("/d/f", 9), kT0, gen);
  PartsOf(*cache_).mirror->ApplyEntryGuarded("/d/f", std::nullopt, kT0, gen);
  EXPECT_EQ(Count("entries"), 2);  // the root and /d/f, untouched
  EXPECT_EQ(SqlInt("SELECT size FROM inodes WHERE inode_id='i:/d/f'"), 1);
  EXPECT_EQ(Count("negatives"), 0);

  const int64_t current = PartsOf(*cache_).writeback->Gen();
  applied = PartsOf(*cache_).mirror->ApplyListingGuarded("/d", l, kT0, current);
  ASSERT_TRUE(applied.has_value());
  EXPECT_TRUE(*applied);
  EXPECT_EQ(Count("entries", "path='/d/f'"), 0);
  PartsOf(*cache_).mirror->ApplyEntryGuarded("/d/x", std::nullopt, kT0, current);
  EXPECT_EQ(Count("negatives", "path='/d/x'"), 1);
}

// The observer hears of every answer of the service the mirror stores,
// from a foreground lookup or listing and from the refresher; never of a
// question the mirror answered alone.
TEST_F(LookupTest, ObserverHearsEveryAnswerApplied) {
  MarkForeground();
  std::vector<std::string> heard;
  base::Mutex mu;
  cache_->SetMirrorObserver([&](std::string_view path, bool listing) {
    base::MutexLock l(&mu);
    heard.push_back(std::string(listing ? "list " : "entry ") + std::string(path));
  });
  auto Heard = [&] {
    base::MutexLock l(&mu);
    return std::exchange(heard, {});
  };
  src_.Put(FakeSource::Dir("/d"));
  src_.Put(FakeSource::File("/d/f", 1));
  src_.Put(FakeSource::File("/g", 1));
  ASSERT_TRUE(cache_->Readdir(ctx_, "/d").has_value());
  ASSERT_TRUE(Lookup("/g").has_value());
  EXPECT_FALSE(Lookup("/none").has_value());
  EXPECT_EQ(Heard(), (std::vector<std::string>{"list /d", "entry /g", "entry /none"}));
  ASSERT_TRUE(Lookup("/d/f").has_value());  // fresh: no answer to apply
  EXPECT_EQ(Heard(), std::vector<std::string>{});

  // A stale row is served and revalidated in the background.
  Advance(31 * kSec);
  src_.Put(FakeSource::File("/g", 2));
  ASSERT_TRUE(Lookup("/g").has_value());
  OpenGate();
  WaitHandled("/g", false);
  EXPECT_EQ(Heard(), std::vector<std::string>{"entry /g"});
}

TEST_F(LookupTest, StatfsAsksTheService) {
  src_.Put(FakeSource::File("/a"));
  auto s = cache_->Statfs(ctx_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->entry_count, 1);
  EXPECT_EQ(Fg("Statfs"), 1);
}

// Usage figures are remembered: a statfs asks the service only when the
// mount has none; stale ones are answered at once and refreshed in the
// background, at most once per lifetime, and kept while the service fails.
TEST_F(LookupTest, StatfsIsRememberedAndRefreshedInTheBackground) {
  OpenGate();  // background calls go through as they come
  auto entries = [&] {
    auto s = cache_->Statfs(ctx_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? s->entry_count : -1;
  };
  auto refreshes = [&] {
    int n = 0;
    for (const std::string& call : Bg()) n += call.starts_with("Statfs") ? 1 : 0;
    return n;
  };
  src_.Put(FakeSource::File("/a"));
  EXPECT_EQ(entries(), 1);
  EXPECT_EQ(Fg("Statfs"), 1);
  src_.Put(FakeSource::File("/b"));
  EXPECT_EQ(entries(), 1);  // fresh: the service is not asked
  EXPECT_EQ(Fg("Statfs") + refreshes(), 1);

  Advance(StatfsMemo::kFreshNs);
  EXPECT_EQ(entries(), 1);  // stale: answered at once, refreshed behind
  ASSERT_TRUE(testkit::Eventually([&] { return entries() == 2; }));
  EXPECT_EQ(Fg("Statfs"), 1);
  EXPECT_EQ(refreshes(), 1);

  // A failing service: one refresh per lifetime, and the figures stay.
  src_.SetError(base::Error("dial tcp: connection refused"));
  Advance(StatfsMemo::kFreshNs);
  EXPECT_EQ(entries(), 2);
  ASSERT_TRUE(testkit::Eventually([&] { return refreshes() == 2; }));
  for (int i = 0; i < 5; i++) EXPECT_EQ(entries(), 2);
  EXPECT_EQ(refreshes(), 2);
  EXPECT_EQ(Fg("Statfs"), 1);
  src_.SetError(std::nullopt);
}

// A mount started while the service is away answers with the figures the
// last mount had (df works offline), and asks for new ones behind.
TEST_F(LookupTest, StatfsFiguresOutliveTheMount) {
  OpenGate();
  src_.Put(FakeSource::File("/a"));
  ASSERT_TRUE(cache_->Statfs(ctx_).has_value());
  ASSERT_TRUE(cache_->Close().has_value());
  cache_.reset();
  OpenCache();
  src_.SetError(base::Error("dial tcp: connection refused"));
  auto s = cache_->Statfs(ctx_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->entry_count, 1);
  src_.SetError(std::nullopt);
}

}  // namespace
}  // namespace quorvel::cache
