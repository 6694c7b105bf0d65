#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/json_codec.h"
#include "cache/mirror/node_rows.h"
#include "testing/cache_peer.h"
#include "testing/mirror_test_util.h"

namespace quorvel::cache {
namespace {

class SeedTest : public MirrorTest {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    OpenCache();
    // What an earlier mount left: a row the service no longer has, with its
    // own inode, and a recorded absence.
    Store(FakeSource::File("/old"), kT0 - 100 * kSec);
    ASSERT_TRUE(PartsOf(*cache_).mirror->MarkNegative("/missing", kT0 - kSec).has_value());
  }
  static api::TreePage Page(std::vector<api::Entry> entries, std::optional<std::string> next) {
    api::TreePage p;
    p.entries = std::move(entries);
    p.next_cursor = std::move(next);
    return p;
  }
  int64_t Stamp(const std::string& path, const std::string& column = "fetched_at_ns") {
    return SqlInt("SELECT " + column + " FROM entries WHERE path='" + path + "'");
  }
};

// A record the mirror cannot hold costs only itself: a number out of range
// (left out when the page is decoded) and names no directory entry can show
// are skipped with one log line each, and the rest of the page is applied.
TEST_F(SeedTest, RecordsThatCannotBeHeldAreSkipped) {
  auto j =
      api::ToJson(Page({FakeSource::File("/ok"), FakeSource::File("/huge-uid")}, std::nullopt));
  j["entries"][1]["uid"] = 4294967296ULL;
  auto page = api::DecodeJson<api::TreePage>(j.dump());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  struct Bad {
    std::string path, name;
  };
  for (const Bad& b : {Bad{"/a/b", "a/b"}, Bad{"/.", "."}, Bad{"/..", ".."},
                       Bad{std::string("/n\0b", 4), std::string("n\0b", 3)}, Bad{"/e", ""}}) {
    api::Entry e = FakeSource::File("/x");
    e.path = b.path;
    e.parent_path = "/";
    e.name = b.name;
    e.inode_id = "i:" + b.path;
    page->entries.push_back(e);
  }
  src_.SetTreePages({*page});
  ASSERT_TRUE(cache_->Seed(ctx_).has_value());
  EXPECT_EQ(Count("entries"), 2);  // "/" and "/ok"
  EXPECT_EQ(Stamp("/ok"), kT0);
  std::vector<std::string> logs = Logs();
  ASSERT_EQ(logs.size(), 5u);  // at most kSkipLogBurst a minute
  EXPECT_THAT(logs[0], ::testing::HasSubstr("quorvel-fs: skipped record \"/huge-uid\": "));
  EXPECT_THAT(logs[0], ::testing::HasSubstr("out of range"));
  EXPECT_EQ(logs[1], "quorvel-fs: skipped record \"/a/b\": name holds \"/\"");
  EXPECT_EQ(logs[2], "quorvel-fs: skipped record \"/.\": name is \".\"");
  // A minute later the next line says how many were left out meanwhile.
  Advance(Mirror::kSkipLogWindowNs);
  PartsOf(*cache_).mirror->NoteSkipped("\"/later\": test");
  EXPECT_EQ(Logs().back(), "quorvel-fs: skipped record \"/later\": test (1 more not logged)");
}

TEST_F(SeedTest, WalksEveryPageThenCleansUp) {
  src_.SetTreePages({
      Page({FakeSource::Dir("/d"), FakeSource::File("/d/f")}, "c1"),
      Page({FakeSource::Dir("/d/e")}, "c2"),
      Page({FakeSource::File("/top")}, std::nullopt),
  });
  // Progress comes after each page is stored, counting what was received.
  std::vector<int64_t> progress;
  std::vector<int> stored;
  ASSERT_TRUE(cache_
                  ->Seed(ctx_,
                         [&](int64_t entries) {
                           progress.push_back(entries);
                           stored.push_back(Count("entries", "path IN ('/d/f','/d/e','/top')"));
                         })
                  .has_value());
  EXPECT_EQ(src_.TreeCursors(), (std::vector<std::string>{"", "c1", "c2"}));
  EXPECT_EQ(progress, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(stored, (std::vector<int>{1, 2, 3}));

  for (const char* p : {"/", "/d", "/d/f", "/d/e", "/top"}) EXPECT_EQ(Stamp(p), kT0) << p;
  for (const char* p : {"/", "/d", "/d/e"}) EXPECT_EQ(Stamp(p, "dir_listed_at_ns"), kT0) << p;
  EXPECT_EQ(Stamp("/d/f", "dir_listed_at_ns"), 0);
  EXPECT_EQ(Count("entries", "path='/old'"), 0);
  EXPECT_EQ(Count("inodes", "inode_id='i:/old'"), 0);
  EXPECT_EQ(Count("negatives"), 0);

  // Seeded directories answer for missing names until their listing expires.
  EXPECT_FALSE(Lookup("/d/nope").has_value());
  EXPECT_FALSE(Lookup("/nope").has_value());
  EXPECT_EQ(Fg("Entry"), 0);
  Advance(30 * kSec);
  EXPECT_FALSE(Lookup("/d/nope").has_value());
  EXPECT_EQ(Fg("Entry"), 1);
}

TEST_F(SeedTest, EmptyRepositoryKeepsOnlyTheRoot) {
  src_.SetTreePages({Page({}, std::nullopt)});
  ASSERT_TRUE(cache_->Seed(ctx_).has_value());
  EXPECT_EQ(Count("entries"), 1);
  EXPECT_EQ(Count("inodes"), 1);
  EXPECT_EQ(Count("inodes", "inode_id=''"), 1);  // the placeholder keeps its attributes
  EXPECT_EQ(Stamp("/"), kT0);
  EXPECT_EQ(Stamp("/", "dir_listed_at_ns"), kT0);
}

TEST_F(SeedTest, EmptyNextCursorEndsTheWalk) {
  src_.SetTreePages(
      {Page({FakeSource::File("/a")}, ""), Page({FakeSource::File("/b")}, std::nullopt)});
  ASSERT_TRUE(cache_->Seed(ctx_).has_value());
  EXPECT_EQ(src_.TreeCursors().size(), 1u);
  EXPECT_EQ(Count("entries", "path='/a'"), 1);
}

TEST_F(SeedTest, RootRecordReplacesThePlaceholder) {
  api::Entry root = FakeSource::Dir("/", "service-root");
  root.mode = 0700;
  src_.SetTreePages({Page({root}, std::nullopt)});
  ASSERT_TRUE(cache_->Seed(ctx_).has_value());
  auto r = PartsOf(*cache_).mirror->QueryNode("/");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->node.inode_id, "service-root");
  EXPECT_EQ((*r)->node.mode, 0700u);
  EXPECT_EQ((*r)->fetched_at_ns, kT0);
  EXPECT_EQ(Count("inodes", "inode_id=''"), 0);
}

TEST_F(SeedTest, FailedPageKeepsWhatWasStored) {
  const base::Error boom("api: 502 bad gateway");
  src_.SetTreePages(
      {Page({FakeSource::File("/a")}, "c1"), Page({FakeSource::File("/b")}, std::nullopt)},
      /*fail_page=*/1, boom);
  auto st = cache_->Seed(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(boom));
  EXPECT_EQ(Stamp("/a"), kT0);
  EXPECT_EQ(Count("entries", "path='/b'"), 0);
  EXPECT_EQ(Count("entries", "path='/old'"), 1);
  EXPECT_EQ(Count("negatives"), 1);
  EXPECT_EQ(Stamp("/", "dir_listed_at_ns"), 0);
}

TEST_F(SeedTest, FailedPageTransactionRollsThePageBack) {
  api::Entry bad = FakeSource::File("/bad");
  // An inode id another entry cannot name twice as a different kind is fine;
  // a NULL-violating record is not producible, so break the table instead.
  src_.SetTreePages({Page({FakeSource::File("/ok"), bad}, std::nullopt)});
  Exec(
      "CREATE TRIGGER no_bad BEFORE INSERT ON entries WHEN NEW.path='/bad' BEGIN SELECT "
      "RAISE(ABORT,'bad row'); END");
  auto st = cache_->Seed(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "bad row");
  EXPECT_EQ(Count("entries", "path='/ok'"), 0);
  EXPECT_EQ(Count("entries", "path='/old'"), 1);
}

// Paths with local changes the service has not seen (journal rows, or a
// file open for writing) stay exactly as the mirror has them, whichever
// service answer arrives: the walk, a listing, a refresh, and also after
// the cache is opened again with the journal an earlier run left.
TEST_F(SeedTest, LocalChangesSurviveServiceAnswers) {
  Writeback* wb = nullptr;
  auto enqueue = [&](std::string kind, std::string path, Writeback::ApplyFn apply) {
    api::SnapshotEntry e;
    e.kind = std::move(kind);
    e.path = std::move(path);
    auto st = wb->Enqueue(ctx_, e, 0, apply);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  };
  auto upsert = [](api::Entry e) { return [e](Tx& tx) { return UpsertEntry(tx, kT0, e); }; };
  // What the service has, older than the local changes.
  api::Entry edited = FakeSource::File("/edited", 5);
  std::vector<api::Entry> service = {edited, FakeSource::File("/removed"), FakeSource::Dir("/d")};
  auto answers_agree = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(SqlInt("SELECT size FROM inodes i JOIN entries e USING(inode_id) "
                     "WHERE e.path='/edited'"),
              7);
    EXPECT_EQ(Count("entries", "path='/removed'"), 0);
    EXPECT_EQ(Count("negatives", "path='/removed'"), 1);
    EXPECT_EQ(Count("entries", "path='/d/new'"), 1);
    EXPECT_EQ(Count("entries", "path='/open'"), 1);
  };
  struct Case {
    std::string name;
    std::function<void()> answer;
  };
  std::vector<Case> cases = {
      {"seeding",
       [&] {
         src_.SetTreePages({Page(service, std::nullopt)});
         ASSERT_TRUE(cache_->Seed(ctx_).has_value());
       }},
      {"listings",
       [&] {
         api::ListResponse root;
         root.entry = FakeSource::Dir("/");
         root.children = service;
         Advance(kSec);
         ASSERT_TRUE(PartsOf(*cache_).mirror->ApplyListing("/", root, now_).has_value());
         api::ListResponse d;
         d.entry = FakeSource::Dir("/d");
         ASSERT_TRUE(PartsOf(*cache_).mirror->ApplyListing("/d", d, now_).has_value());
       }},
      {"refreshes",
       [&] {
         Mirror& m = *PartsOf(*cache_).mirror;
         m.ApplyEntryGuarded("/edited", edited, now_, wb->Gen());
         m.ApplyEntryGuarded("/removed", FakeSource::File("/removed"), now_, wb->Gen());
         m.ApplyEntryGuarded("/open", std::nullopt, now_, wb->Gen());
       }},
  };
  for (bool reopened : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (reopened ? ", after reopening" : ""));
      (void)cache_->Close();
      cache_.reset();
      std::filesystem::remove_all(dir_ + "/repos");
      OpenCache();
      wb = PartsOf(*cache_).writeback.get();
      for (const api::Entry& e : service) Store(e, kT0);
      api::Entry local = edited;
      local.size = 7;
      enqueue("file", "/edited", upsert(local));
      enqueue("delete", "/removed",
              [&](Tx& tx) { return PartsOf(*cache_).mirror->MarkNegativeTx(tx, "/removed", kT0); });
      enqueue("dir", "/d/new", upsert(SynthEntry("/d/new", "dir", 0755, kT0)));
      if (reopened) {
        (void)cache_->Close();
        cache_.reset();
        OpenCache();
        wb = PartsOf(*cache_).writeback.get();
        EXPECT_EQ(wb->Pending(), 3);
      }
      // A new file open for writing (in this run: a file created before a
      // crash and never committed does not outlive it): pinned by its
      // handle only.
      Store(SynthEntry("/open", "file", 0644, kT0), kT0);
      wb->Pin("/open");
      c.answer();
      answers_agree("after the answer");
    }
  }
}

}  // namespace
}  // namespace quorvel::cache
