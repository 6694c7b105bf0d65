// Tests of the namespace changes of the façade over a real mirror and the
// in-memory service: the mirror rows and journal rows each change leaves,
// link counts, directory removal, attribute patches and renames.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "cache/db/errors.h"
#include "cache/mirror/local_rows.h"
#include "cache/mirror/namespace_rows.h"
#include "cache/write/write_handle.h"
#include "cache/writeback/batch_commit.h"
#include "cache/writeback/writeback.h"
#include "testing/cache_peer.h"
#include "testing/cache_test_util.h"

namespace quorvel::cache {
namespace {

using Lines = std::vector<std::string>;

// The error of an operation that also returns a node.
Status Done(const Result<std::optional<Node>>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// The error of an operation that returns a value.
template <class T>
Status Ok(const Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// The inode columns a change may touch, as the tests compare them.
constexpr const char* kInodeColumns[] = {"kind",     "mode",     "uid",      "gid",      "flags",
                                         "xattrs",   "blob_oid", "target",   "size",     "nlink",
                                         "mtime_ns", "atime_ns", "ctime_ns", "crtime_ns"};

class NamespaceTest : public CacheTest {
 public:
  void SetUp() override {
    CacheTest::SetUp();
    OpenCache();
  }

  Db& db() { return *PartsOf(*cache_).db; }

  // The journal as "kind path" lines in seq order.
  Lines Journal() {
    Lines out;
    auto rows = db().Query("SELECT kind,path FROM journal ORDER BY seq");
    EXPECT_TRUE(rows.has_value());
    while (rows && *rows->Next()) out.push_back(rows->Text(0) + " " + rows->Text(1));
    return out;
  }
  // The payload of the latest journal row of `path`; "" when none.
  std::string Payload(const std::string& path) {
    Row r =
        db().QueryRow("SELECT payload FROM journal WHERE path=? ORDER BY seq DESC LIMIT 1", path);
    return r.Err() ? "" : r.Text(0);
  }
  // The mirror's node of `path`; a failed expectation when there is none.
  Node Get(const std::string& path) {
    auto n = QueryAfterApply(*PartsOf(*cache_).mirror, path);
    EXPECT_TRUE(n.has_value()) << path << ": " << n.error().message();
    return n ? *n : Node{};
  }
  bool Has(const std::string& path) { return Count("entries", "path='" + path + "'") == 1; }
  int64_t ListedAt(const std::string& path) {
    return SqlInt("SELECT dir_listed_at_ns FROM entries WHERE path='" + path + "'");
  }
  // The kInodeColumns of the inode the path names.
  std::map<std::string, std::string> InodeRow(const std::string& path) {
    std::map<std::string, std::string> out;
    for (const char* col : kInodeColumns) {
      Row r = db().QueryRow(std::string("SELECT IFNULL(i.") + col +
                                ",'NULL') FROM inodes i JOIN entries e ON "
                                "e.inode_id=i.inode_id WHERE e.path=?",
                            path);
      out[col] = r.Err() ? "?" : r.Text(0);
    }
    return out;
  }
  // Both the service and the mirror (confirmed now) hold `e`.
  void Known(const api::Entry& e) {
    src_.Put(e);
    Store(e, now_);
  }
  // Runs `fn` in a transaction of its own and commits.
  void InTx(const std::function<Status(Tx&)>& fn) {
    auto tx = db().Begin();
    ASSERT_TRUE(tx.has_value());
    auto st = fn(*tx);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE(tx->Commit().has_value());
  }
};

// Mkdir, Symlink and Mknod: the node they leave, the change they queue, all
// without a word to the service.
TEST_F(NamespaceTest, LocalCreations) {
  struct Case {
    std::string name;
    std::function<Result<std::optional<Node>>(Cache&, const base::Context&, Owner)> op;
    Owner owner;  // whom the mirror and the change both name
    std::string path;
    std::string kind;
    uint32_t mode;
    uint32_t nlink;
    int64_t size;
    std::string target;
    std::optional<std::pair<uint32_t, uint32_t>> dev;
    std::string payload;
  };
  const Case cases[] = {
      {"mkdir",
       [](Cache& c, auto& ctx, Owner o) { return c.Mkdir(ctx, "/d/", 042755, o); },
       {1000, 100},
       "/d",
       "dir",
       02755,
       2,
       0,
       "",
       std::nullopt,
       R"({"path":"/d","kind":"dir","mode":1517,"uid":1000,"gid":100})"},
      {"symlink",
       [](Cache& c, auto& ctx, Owner o) { return c.Symlink(ctx, "/l", "../t", o); },
       {1001, 101},
       "/l",
       "symlink",
       0777,
       1,
       4,
       "../t",
       std::nullopt,
       R"({"path":"/l","kind":"symlink","target":"../t","uid":1001,"gid":101})"},
      {"fifo",
       [](Cache& c, auto& ctx, Owner o) { return c.Mknod(ctx, "/p", "fifo", 8, 1, 010644, o); },
       {0, 0},
       "/p",
       "fifo",
       0644,
       1,
       0,
       "",
       std::nullopt,
       R"({"path":"/p","kind":"fifo","mode":420,"uid":0,"gid":0})"},
      {"block device",
       [](Cache& c, auto& ctx, Owner o) { return c.Mknod(ctx, "/b", "block", 8, 1, 060660, o); },
       {1003, 103},
       "/b",
       "block",
       0660,
       1,
       0,
       "",
       std::pair<uint32_t, uint32_t>{8, 1},
       R"({"path":"/b","kind":"block","mode":432,"devMajor":8,"devMinor":1,"uid":1003,"gid":103})"},
  };
  for (const Case& tc : cases) {
    auto got = tc.op(*cache_, ctx_, tc.owner);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message();
    ASSERT_TRUE(got->has_value()) << tc.name;
    const Node& n = **got;
    EXPECT_EQ(n.path, tc.path) << tc.name;
    EXPECT_EQ(n.kind, tc.kind) << tc.name;
    EXPECT_EQ(n.mode, tc.mode) << tc.name;
    EXPECT_EQ(n.uid, tc.owner.uid) << tc.name;
    EXPECT_EQ(n.gid, tc.owner.gid) << tc.name;
    EXPECT_EQ(n.nlink, tc.nlink) << tc.name;
    EXPECT_EQ(n.size, tc.size) << tc.name;
    EXPECT_EQ(n.target, tc.target) << tc.name;
    EXPECT_EQ(n.inode_id, "pending:" + tc.path) << tc.name;
    EXPECT_EQ(n.has_dev, tc.dev.has_value()) << tc.name;
    if (tc.dev) {
      EXPECT_EQ(std::pair(n.dev_major, n.dev_minor), *tc.dev) << tc.name;
    }
    EXPECT_EQ(n.mtime_ns, kT0) << tc.name;
    EXPECT_EQ(Payload(tc.path), tc.payload) << tc.name;
  }
  EXPECT_EQ(Journal(), (Lines{"dir /d", "symlink /l", "fifo /p", "block /b"}));
  // A new directory is completely listed: empty, and nobody asks.
  EXPECT_EQ(ListedAt("/d"), kT0);
  auto kids = cache_->Readdir(ctx_, "/d");
  ASSERT_TRUE(kids.has_value());
  EXPECT_TRUE(kids->empty());
  EXPECT_EQ(src_.TotalCalls(), 0);
}

// Every local change moves the parent's listing stamp, but only when the
// parent was listed: an unlisted parent stays unlisted.
TEST_F(NamespaceTest, ParentListingStamp) {
  struct Case {
    std::string name;
    std::function<Status(Cache&, const base::Context&)> op;
  };
  const Case cases[] = {
      {"mkdir", [](Cache& c, auto& ctx) { return Done(c.Mkdir(ctx, "/a/b", 0755)); }},
      {"symlink", [](Cache& c, auto& ctx) { return Done(c.Symlink(ctx, "/a/b", "x")); }},
      {"mknod",
       [](Cache& c, auto& ctx) { return Done(c.Mknod(ctx, "/a/b", "socket", 0, 0, 0600)); }},
      {"link", [](Cache& c, auto& ctx) { return Done(c.Link(ctx, "/f", "/a/b")); }},
      {"unlink", [](Cache& c, auto& ctx) { return c.Unlink(ctx, "/a/b"); }},
  };
  Known(FakeSource::File("/f"));
  for (const Case& tc : cases) {
    for (int64_t before : {int64_t{0}, kT0 - 100 * kSec}) {
      Exec("DELETE FROM journal");
      Exec("DELETE FROM entries WHERE path='/a/b'");
      Known(FakeSource::Dir("/a"));
      Exec("UPDATE entries SET dir_listed_at_ns=" + std::to_string(before) + " WHERE path='/a'");
      auto st = tc.op(*cache_, ctx_);
      ASSERT_TRUE(st.has_value()) << tc.name << ": " << st.error().message();
      EXPECT_EQ(ListedAt("/a"), before == 0 ? 0 : kT0) << tc.name << " after " << before;
    }
  }
}

// Each change of a name stamps the folders it changes in the same
// transaction, as a local disk does: mtime and ctime move to now, and a
// folder made or removed in one counts in its link count (2 + subfolders);
// a new link stamps its source's ctime.
TEST_F(NamespaceTest, ChangesStampTheirFoldersAtOnce) {
  struct Case {
    std::string name;
    std::function<Status(Cache&, const base::Context&)> op;
    Lines stamped;   // the folders whose times move to now
    int a_links;     // /a's link count afterwards
    bool f_changed;  // /a/f's ctime moves too
  };
  const Case cases[] = {
      {"create",
       [](Cache& c, auto&) {
         auto made = c.Create("/a/n", 0644);
         if (!made) return Status(base::Fail(made.error()));
         return made->handle->Close();
       },
       {"/a"},
       3,
       false},
      {"mkdir",
       [](Cache& c, auto& ctx) { return Done(c.Mkdir(ctx, "/a/n", 0755)); },
       {"/a"},
       4,
       false},
      {"mknod",
       [](Cache& c, auto& ctx) { return Done(c.Mknod(ctx, "/a/n", "fifo", 0, 0, 0600)); },
       {"/a"},
       3,
       false},
      {"symlink",
       [](Cache& c, auto& ctx) { return Done(c.Symlink(ctx, "/a/n", "f")); },
       {"/a"},
       3,
       false},
      {"link",
       [](Cache& c, auto& ctx) { return Done(c.Link(ctx, "/a/f", "/b/n")); },
       {"/b"},
       3,
       true},
      {"unlink", [](Cache& c, auto& ctx) { return c.Unlink(ctx, "/a/f"); }, {"/a"}, 3, false},
      {"rmdir", [](Cache& c, auto& ctx) { return c.Rmdir(ctx, "/a/s"); }, {"/a"}, 2, false},
      {"rename of a file",
       [](Cache& c, auto& ctx) { return Ok(c.Rename(ctx, "/a/f", "/b/f")); },
       {"/a", "/b"},
       3,
       false},
      {"rename of a folder",
       [](Cache& c, auto& ctx) { return Ok(c.Rename(ctx, "/a/s", "/b/s")); },
       {"/a", "/b"},
       2,
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Exec("DELETE FROM journal");
    Exec("DELETE FROM entries WHERE path<>'/'");
    Exec("DELETE FROM inodes WHERE inode_id NOT IN (SELECT inode_id FROM entries)");
    const int64_t before = now_.load();
    for (const char* d : {"/a", "/b", "/a/s"}) {
      api::Entry e = FakeSource::Dir(d);
      e.nlink = std::string(d) == "/a" ? 3 : 2;
      e.mtime = e.ctime = Rfc3339(before);
      Known(e);
      Exec(std::string("UPDATE entries SET dir_listed_at_ns=1 WHERE path='") + d + "'");
    }
    api::Entry f = FakeSource::File("/a/f");
    f.ctime = Rfc3339(before);
    Known(f);
    Advance(kSec);
    auto st = tc.op(*cache_, ctx_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    for (const char* d : {"/a", "/b"}) {
      const bool stamped = std::ranges::find(tc.stamped, d) != tc.stamped.end();
      const Node n = Get(d);
      EXPECT_EQ(n.mtime_ns, stamped ? now_.load() : before) << d;
      EXPECT_EQ(n.ctime_ns, stamped ? now_.load() : before) << d;
    }
    EXPECT_EQ(Get("/a").nlink, static_cast<uint32_t>(tc.a_links));
    if (tc.f_changed) {
      EXPECT_EQ(Get("/a/f").ctime_ns, now_.load());
    }
  }
}

// A path created again while a hard link still names its earlier inode
// gets an inode of its own: the link keeps showing the old one.
TEST_F(NamespaceTest, RecreatedPathLeavesTheLinkedInodeAlone) {
  ASSERT_TRUE(cache_->Symlink(ctx_, "/s", "old").has_value());
  ASSERT_TRUE(cache_->Link(ctx_, "/s", "/h").has_value());
  ASSERT_TRUE(cache_->Unlink(ctx_, "/s").has_value());
  auto again = cache_->Symlink(ctx_, "/s", "new");
  ASSERT_TRUE(again.has_value() && again->has_value());
  Node h = Get("/h"), s = Get("/s");
  EXPECT_EQ(h.target, "old");
  EXPECT_EQ(s.target, "new");
  EXPECT_NE(h.inode_id, s.inode_id);
  EXPECT_NE(h.ino, s.ino);
  EXPECT_EQ(h.nlink, 1u);
}

TEST_F(NamespaceTest, Link) {
  // A missing source: nothing is queued.
  auto missing = cache_->Link(ctx_, "/nope", "/b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound)) << missing.error().message();
  EXPECT_EQ(Journal(), Lines{});

  Known(FakeSource::File("/a", 5));
  ASSERT_TRUE(PartsOf(*cache_).mirror->MarkNegative("/b", kT0).has_value());
  auto got = cache_->Link(ctx_, "/a", "b/");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->path, "/b");
  EXPECT_EQ((*got)->inode_id, "i:/a");
  EXPECT_EQ((*got)->size, 5);
  EXPECT_EQ(Get("/a").nlink, 2u);
  EXPECT_EQ(Get("/a").ino, (*got)->ino);
  EXPECT_EQ(Count("negatives", "path='/b'"), 0);
  EXPECT_EQ(Payload("/b"), R"({"path":"/b","kind":"link","target":"/a"})");
}

// Removing a name of an inode that another name still shows takes one link
// away from it, never the last one.
TEST_F(NamespaceTest, LinkCountsFollowRemovals) {
  struct Case {
    std::string name;
    uint32_t service_nlink;  // of the shared inode, as first stored
    Lines names;             // the shared inode's names before
    Lines links;             // Link(names[0], each) made here
    std::string removed;
    std::map<std::string, uint32_t> want;
  };
  const Case cases[] = {
      {"ln a b; rm a", 1, {"/a"}, {"/b"}, "/a", {{"/b", 1}}},
      {"ln a b; ln a c; rm a", 1, {"/a"}, {"/b", "/c"}, "/a", {{"/b", 2}, {"/c", 2}}},
      {"rm a of two names the service reported", 2, {"/a", "/b"}, {}, "/a", {{"/b", 1}}},
      {"never below one", 1, {"/a", "/b"}, {}, "/a", {{"/b", 1}}},
  };
  for (const Case& tc : cases) {
    Exec("DELETE FROM entries WHERE path<>'/'");
    Exec("DELETE FROM inodes WHERE inode_id<>(SELECT inode_id FROM entries WHERE path='/')");
    for (const std::string& p : tc.names) {
      api::Entry e = FakeSource::File(p, 1, "i:shared");
      e.nlink = tc.service_nlink;
      Known(e);
    }
    for (const std::string& p : tc.links) {
      ASSERT_TRUE(cache_->Link(ctx_, tc.names[0], p).has_value()) << tc.name;
    }
    ASSERT_TRUE(cache_->Unlink(ctx_, tc.removed).has_value()) << tc.name;
    EXPECT_FALSE(Has(tc.removed)) << tc.name;
    for (const auto& [p, n] : tc.want) EXPECT_EQ(Get(p).nlink, n) << tc.name << " " << p;
  }
}

// A write and a change of mode made through one name of a file, then that
// name removed: the other name shows both, and both still reach the
// service, before the removal. The second name is one the service reported,
// or one linked here.
TEST_F(NamespaceTest, ChangesThroughARemovedSecondNameStay) {
  struct Case {
    std::string name;
    bool linked_here;
    Lines journal;
  };
  const Case cases[] = {
      {"two names the service reported", false, {"file /b", "delete /b"}},
      {"a name linked here", true, {"link /b", "file /b", "delete /b"}},
  };
  bool first = true;
  for (const Case& tc : cases) {
    if (!std::exchange(first, false)) {
      (void)cache_->Close();
      cache_.reset();
      SetUp();
    }
    api::Entry a = FakeSource::File("/a", 3, "i:shared");
    a.nlink = tc.linked_here ? 1 : 2;
    Known(a);
    if (tc.linked_here) {
      ASSERT_TRUE(Done(cache_->Link(ctx_, "/a", "/b")).has_value()) << tc.name;
    } else {
      api::Entry b = a;
      b.path = "/b";
      b.name = "b";
      Known(b);
    }
    auto h = cache_->OpenWrite(ctx_, "/b", /*truncate=*/true);
    ASSERT_TRUE(h.has_value()) << tc.name << ": " << h.error().message();
    ASSERT_TRUE((*h)->WriteAt("new", 0).has_value()) << tc.name;
    ASSERT_TRUE((*h)->Close().has_value()) << tc.name;
    api::MetaPatch patch;
    patch.mode = 0600;
    ASSERT_TRUE(Done(cache_->SetMeta(ctx_, "/b", patch)).has_value()) << tc.name;
    ASSERT_TRUE(cache_->Unlink(ctx_, "/b").has_value()) << tc.name;

    EXPECT_EQ(Journal(), tc.journal) << tc.name;
    const Node left = Get("/a");
    EXPECT_EQ(left.size, 3) << tc.name;
    EXPECT_EQ(left.mode, 0600u) << tc.name;
    EXPECT_EQ(left.nlink, 1u) << tc.name;
    Row file = db().QueryRow("SELECT payload FROM journal WHERE kind='file'");
    const std::string shipped = file.Err() ? "" : file.Text(0);
    EXPECT_NE(shipped.find(R"("mode":384)"), std::string::npos) << tc.name << ": " << shipped;
    EXPECT_NE(shipped.find(R"("oid":")" + left.blob_oid), std::string::npos)
        << tc.name << ": " << shipped;
  }
}

// The service's answer for one name of a file arrives while a write
// through another name is still queued: the mirror's row, which every name
// shows, keeps the write.
// An answer for one name of a file arrives while a write made through
// another name waits: also once that other name has come to name another
// file (a rename over it), the mirror keeps the write.
TEST_F(NamespaceTest, AnswerForOneNameLeavesAWriteQueuedThroughAnother) {
  for (const bool renamed_over : {false, true}) {
    SCOPED_TRACE(renamed_over ? "the writer's name then names another file" : "");
    const std::string a = renamed_over ? "/a2" : "/a", b = renamed_over ? "/b2" : "/b";
    const std::string id = "i:shared" + a;
    for (const std::string& p : {a, b}) {
      api::Entry e = FakeSource::File(p, 3, id);
      e.nlink = 2;
      Known(e);
    }
    Known(FakeSource::File("/c" + a.substr(1), 1));
    auto h = cache_->OpenWrite(ctx_, a, /*truncate=*/true);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    ASSERT_TRUE((*h)->WriteAt("written", 0).has_value());
    ASSERT_TRUE((*h)->Close().has_value());
    if (renamed_over) {
      auto moved = cache_->Rename(ctx_, "/c" + a.substr(1), a);
      ASSERT_TRUE(moved.has_value()) << moved.error().message();
    }
    api::Entry old = FakeSource::File(b, 3, id);
    old.nlink = 2;
    ASSERT_TRUE(CommitFlushed(db(), *PartsOf(*cache_).journal, {}, {old}, now_).has_value());
    EXPECT_EQ(Get(b).size, 7);
    if (!renamed_over) {
      EXPECT_EQ(Get(a).size, 7);
    }
  }
}

TEST_F(NamespaceTest, UnlinkRecordsAbsenceAndQueuesEveryRemoval) {
  Known(FakeSource::File("/f"));
  ASSERT_TRUE(cache_->Unlink(ctx_, "/f").has_value());
  EXPECT_EQ(Count("negatives", "path='/f' AND fetched_at_ns=" + std::to_string(kT0)), 1);
  EXPECT_EQ(Count("inodes", "inode_id='i:/f'"), 0);
  auto gone = cache_->Lookup(ctx_, "/f");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
  // The second removal, of a path the mirror no longer holds, is queued too.
  ASSERT_TRUE(cache_->Unlink(ctx_, "/f").has_value());
  EXPECT_EQ(Journal(), (Lines{"delete /f", "delete /f"}));
  EXPECT_EQ(Payload("/f"), R"({"path":"/f","kind":"delete"})");
  EXPECT_EQ(src_.TotalCalls(), 0);
}

TEST_F(NamespaceTest, Rmdir) {
  struct Case {
    std::string name;
    std::vector<api::Entry> service;  // what the service holds
    std::optional<base::Error> service_err;
    std::string path;
    std::optional<base::Error> want_err;  // none: the removal is queued
  };
  const base::Error outage = api::MakeAPIError(503, "", "down");
  // Each case has paths of its own: a queued removal pins its path.
  const Case cases[] = {
      {"a child the service lists",
       {FakeSource::Dir("/d1"), FakeSource::File("/d1/x")},
       std::nullopt,
       "/d1",
       ErrNotEmpty},
      {"an empty directory", {FakeSource::Dir("/d2")}, std::nullopt, "/d2", std::nullopt},
      {"a directory the service does not know", {}, std::nullopt, "/u", std::nullopt},
      {"the service fails", {FakeSource::Dir("/d4")}, outage, "/d4", outage},
  };
  for (const Case& tc : cases) {
    Exec("DELETE FROM journal");
    for (const api::Entry& e : tc.service) src_.Put(e);
    src_.SetError(tc.service_err);
    Status st = cache_->Rmdir(ctx_, tc.path);
    src_.SetError(std::nullopt);
    if (tc.want_err) {
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_EQ(st.error().message(), tc.want_err->message()) << tc.name;
      EXPECT_EQ(Journal(), Lines{}) << tc.name;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << tc.name << ": " << st.error().message();
    EXPECT_EQ(Journal(), Lines{"delete " + tc.path}) << tc.name;
    EXPECT_FALSE(Has(tc.path)) << tc.name;
    EXPECT_EQ(Count("negatives", "path='" + tc.path + "'"), 1) << tc.name;
  }
}

// The subtree removal takes exactly the paths below the directory, and an
// inode below it that a name outside still shows loses a link.
TEST_F(NamespaceTest, SubtreeRemoval) {
  for (const char* p : {"/d", "/d/y"}) Store(FakeSource::Dir(p), kT0);
  for (const char* p : {"/d/x", "/dx", "/d0"}) Store(FakeSource::File(p), kT0);
  for (const char* p : {"/d/y/z", "/keep", "/d/y/w"}) {
    api::Entry e = FakeSource::File(p, 1, "i:shared");
    e.nlink = 3;
    Store(e, kT0);
  }
  Store(FakeSource::Dir("/e"), kT0);
  Exec("UPDATE entries SET dir_listed_at_ns=1 WHERE path='/'");
  InTx([](Tx& tx) { return RemoveFromMirrorTx(tx, "/d", true, kT0 + 7); });
  for (const char* p : {"/d", "/d/x", "/d/y", "/d/y/z", "/d/y/w"}) EXPECT_FALSE(Has(p)) << p;
  for (const char* p : {"/dx", "/d0", "/keep", "/e"}) EXPECT_TRUE(Has(p)) << p;
  EXPECT_EQ(Get("/keep").nlink, 1u);
  EXPECT_EQ(Count("inodes", "inode_id IN ('i:/d','i:/d/x','i:/d/y')"), 0);
  // Only the directory itself is recorded as absent.
  EXPECT_EQ(Count("negatives"), 1);
  EXPECT_EQ(Count("negatives", "path='/d' AND fetched_at_ns=" + std::to_string(kT0 + 7)), 1);
  EXPECT_EQ(ListedAt("/"), kT0 + 7);
}

// SetMeta changes exactly the columns its patch names, and ctime.
TEST_F(NamespaceTest, SetMetaChangesWhatThePatchSets) {
  api::MetaPatch mode, owner, times, clear;
  mode.mode = 0600;
  owner.uid = 1000;
  owner.gid = 100;
  times.mtime = "2025-01-01T00:00:00Z";
  times.atime = "2025-01-01T00:00:01.5Z";
  clear.xattrs = api::Xattrs{};
  struct Case {
    std::string name;
    api::MetaPatch patch;
    std::map<std::string, std::string> changed;  // column → new value; ctime_ns implied
    std::string payload;
  };
  const Case cases[] = {
      {"mode", mode, {{"mode", "384"}}, R"({"path":"/f","kind":"meta","mode":384})"},
      {"owner",
       owner,
       {{"uid", "1000"}, {"gid", "100"}},
       R"({"path":"/f","kind":"meta","uid":1000,"gid":100})"},
      {"times",
       times,
       {{"mtime_ns", "1735689600000000000"}, {"atime_ns", "1735689601500000000"}},
       R"({"path":"/f","kind":"meta","mtime":"2025-01-01T00:00:00Z","atime":"2025-01-01T00:00:01.5Z"})"},
      {"the empty attribute set",
       clear,
       {{"xattrs", "{}"}},
       R"({"path":"/f","kind":"meta","xattrs":{}})"},
  };
  for (const Case& tc : cases) {
    Exec("DELETE FROM journal");
    api::Entry f = FakeSource::File("/f", 3);
    f.xattrs["user.k"] = api::NewXattrValue("v");
    Known(f);
    auto before = InodeRow("/f");
    Advance(kSec);
    auto got = cache_->SetMeta(ctx_, "/f", tc.patch);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message();
    ASSERT_TRUE(got->has_value()) << tc.name;
    auto want = before;
    for (const auto& [col, v] : tc.changed) want[col] = v;
    want["ctime_ns"] = std::to_string(now_.load());
    EXPECT_EQ(InodeRow("/f"), want) << tc.name;
    EXPECT_EQ(Payload("/f"), tc.payload) << tc.name;
  }
  auto missing = cache_->SetMeta(ctx_, "/nope", mode);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(Count("journal", "path='/nope'"), 0);
}

// A folder's rename waits for the queued changes the service must have
// before it moves: those of both names, of the folders above them, of
// everything below them and every hard link. While they wait (nothing
// ships them here), it fails with the flush's error, never asks the service
// and moves nothing; a change queued elsewhere does not hold it back.
TEST_F(NamespaceTest, RenameWaitsForTheChangesItDependsOn) {
  using Queue = std::function<bool(Cache&, const base::Context&)>;
  struct Case {
    const char* name;
    std::string from, to;
    Queue queue;
    bool held;
  } cases[] = {
      {"a folder made elsewhere", "/a", "/b",
       [](Cache& c, auto& ctx) { return c.Mkdir(ctx, "/new", 0755).has_value(); }, false},
      {"a change of the name moved", "/a", "/b2",
       [](Cache& c, auto& ctx) {
         api::MetaPatch mode;
         mode.mode = 0700;
         return c.SetMeta(ctx, "/a", mode).has_value();
       },
       true},
      {"a removal of the target", "/a", "/c",
       [](Cache& c, auto& ctx) { return c.Rmdir(ctx, "/c").has_value(); }, true},
      {"a change below the folder moved", "/a", "/e",
       [](Cache& c, auto& ctx) { return c.Mkdir(ctx, "/a/sub", 0755).has_value(); }, true},
      {"a folder made above the target", "/a", "/n/a",
       [](Cache& c, auto& ctx) { return c.Mkdir(ctx, "/n", 0755).has_value(); }, true},
      {"a hard link anywhere", "/a", "/b3",
       [](Cache& c, auto& ctx) { return c.Link(ctx, "/f", "/l").has_value(); }, true},
  };
  for (const Case& tc : cases) {
    Known(FakeSource::Dir("/a"));
    Known(FakeSource::Dir("/c"));
    Known(FakeSource::File("/f"));
    ASSERT_TRUE(tc.queue(*cache_, ctx_)) << tc.name;
    const int moves = src_.Calls("Move");
    auto got = cache_->Rename(ctx_, tc.from, tc.to);
    if (tc.held) {
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_TRUE(got.error().Is(ErrNoFlusher)) << tc.name << ": " << got.error().message();
      EXPECT_EQ(src_.Calls("Move"), moves) << tc.name;
      EXPECT_TRUE(Has(tc.from)) << tc.name;
    } else {
      ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message();
      EXPECT_EQ(src_.Calls("Move"), moves + 1) << tc.name;
    }
    Exec("DELETE FROM journal");  // as if the flusher had shipped it
  }
}

TEST_F(NamespaceTest, RenameRefusedByTheServiceLeavesTheMirror) {
  Known(FakeSource::Dir("/a"));
  Known(FakeSource::Dir("/b"));
  src_.SetError(api::MakeAPIError(403, "", "no"));
  auto got = cache_->Rename(ctx_, "/a", "/b");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(api::IsForbidden(got.error()));
  EXPECT_EQ(Get("/a").inode_id, "i:/a");
  EXPECT_EQ(Get("/b").inode_id, "i:/b");
}

// A folder's move whose answer is lost (no reply of the service arrived, a 404 for
// the source, which a move sent twice meets, or a failure of the service)
// reports what the service did, which it tells when asked; a refusal is
// the service's answer and is not questioned.
TEST_F(NamespaceTest, RenameWhoseAnswerIsLostAsksWhatHappened) {
  const base::Error lost("fake: connection reset");
  struct Case {
    const char* name;
    std::function<void(FakeSource&)> fault;
    bool moved;
    int entry_calls;  // lookups made after the move
  } cases[] = {
      {"moved, answer lost", [&](FakeSource& s) { s.SetMoveAnswer(lost); }, true, 2},
      // The transport sent the move again after the connection broke.
      {"moved, then 404",
       [](FakeSource& s) { s.SetMoveAnswer(api::MakeAPIError(404, "ENOENT", "no /a")); }, true, 2},
      // The service failed after the move, or in front of it.
      {"moved, then 502",
       [](FakeSource& s) { s.SetMoveAnswer(api::MakeAPIError(502, "", "bad gateway")); }, true, 2},
      {"never moved, 503",
       [](FakeSource& s) {
         s.FailCall("Move", s.Calls("Move") + 1, api::MakeAPIError(503, "", "unavailable"));
       },
       false, 1},
      {"never moved", [&](FakeSource& s) { s.FailCall("Move", s.Calls("Move") + 1, lost); }, false,
       1},
      {"refused", [](FakeSource& s) { s.SetError(api::MakeAPIError(403, "", "no")); }, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Known(FakeSource::Dir("/a"));
    Exec("DELETE FROM entries WHERE path='/b'");
    tc.fault(src_);
    const int entries = src_.Calls("Entry");
    auto got = cache_->Rename(ctx_, "/a", "/b");
    src_.SetMoveAnswer(std::nullopt);
    src_.SetError(std::nullopt);
    EXPECT_EQ(got.has_value(), tc.moved);
    EXPECT_EQ(src_.Calls("Entry") - entries, tc.entry_calls);
    EXPECT_EQ(Has("/a"), !tc.moved);
    EXPECT_EQ(Get(tc.moved ? "/b" : "/a").inode_id, "i:/a");
    if (tc.moved) {
      ASSERT_TRUE(src_.Move(ctx_, "/b", "/a", "", true).has_value());
    }
  }
}

// The look-ups after a lost answer have time of their own (the move's
// deadline may be what lost it), but the caller's cancellation, an unmount,
// still ends them.
TEST_F(NamespaceTest, RenameWhoseAnswerIsLostStopsAskingWhenCancelled) {
  Known(FakeSource::Dir("/a"));
  Exec("DELETE FROM entries WHERE path='/b'");
  const base::Context caller = ctx_.WithCancel();
  src_.SetMoveAnswer(base::Error("fake: connection reset"));
  int lookups = 0, lookups_cancelled = 0;
  src_.SetHook([&](std::string_view op, std::string_view, const base::Context& ctx) {
    if (op == "Move") caller.Cancel();  // the mount goes while the move is out
    if (op == "Entry") {
      lookups++;
      if (ctx.Done()) lookups_cancelled++;
    }
  });
  (void)cache_->Rename(caller, "/a", "/b");
  src_.SetHook(nullptr);
  src_.SetMoveAnswer(std::nullopt);
  EXPECT_GT(lookups, 0);
  EXPECT_EQ(lookups_cancelled, lookups);
}

// A rename that must not replace its target leaves both names when the
// target exists, and moves as usual when it does not.
TEST_F(NamespaceTest, RenameWithoutOverwrite) {
  Known(FakeSource::File("/a"));
  Known(FakeSource::File("/b"));
  auto refused = cache_->Rename(ctx_, "/a", "/b", /*overwrite=*/false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Get("/a").inode_id, "i:/a");
  EXPECT_EQ(Get("/b").inode_id, "i:/b");
  auto moved = cache_->Rename(ctx_, "/a", "/c", /*overwrite=*/false);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_FALSE(Has("/a"));
  EXPECT_EQ(Get("/c").inode_id, "i:/a");
}

// A rename of one name of a file onto another of its names does nothing:
// both names stay, and the service is not asked.
TEST_F(NamespaceTest, RenameOntoAnotherNameOfTheSameFile) {
  for (const char* p : {"/a", "/b"}) {
    api::Entry e = FakeSource::File(p, 1, "i:shared");
    e.nlink = 2;
    Known(e);
  }
  auto got = cache_->Rename(ctx_, "/a", "/b");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->path, "/b");
  EXPECT_TRUE(Has("/a"));
  EXPECT_TRUE(Has("/b"));
  EXPECT_EQ(src_.Calls("Move"), 0);
}

// After a directory moves, the mirror holds only the moved path as the
// service reported it; what was below is fetched again when asked for.
TEST_F(NamespaceTest, RenameOfADirectory) {
  for (const char* p : {"/a", "/a/y"}) Known(FakeSource::Dir(p));
  for (const char* p : {"/a/x", "/a/y/z", "/ab"}) Known(FakeSource::File(p));
  auto got = cache_->Rename(ctx_, "/a", "/b");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->path, "/b");
  EXPECT_EQ(got->kind, "dir");
  EXPECT_EQ(got->inode_id, "i:/a");
  EXPECT_EQ(src_.Calls("Move"), 1);
  for (const char* p : {"/a", "/a/x", "/a/y", "/a/y/z", "/b/x", "/b/y/z"}) {
    EXPECT_FALSE(Has(p)) << p;
  }
  EXPECT_TRUE(Has("/ab"));
  EXPECT_EQ(ListedAt("/b"), 0);
  auto x = cache_->Lookup(ctx_, "/b/x");
  ASSERT_TRUE(x.has_value()) << x.error().message();
  EXPECT_EQ(src_.Calls("Entry"), 1);
  EXPECT_EQ(Journal(), Lines{});
}

// The moved entry keeps its local inode number, whether a file or a
// directory, and whether or not it replaces another name.
TEST_F(NamespaceTest, RenameKeepsTheInodeNumber) {
  Known(FakeSource::Dir("/d"));
  Known(FakeSource::File("/f"));
  Known(FakeSource::File("/g"));
  const uint64_t d = Get("/d").ino;
  const uint64_t f = Get("/f").ino;
  ASSERT_TRUE(cache_->Rename(ctx_, "/d", "/e").has_value());
  ASSERT_TRUE(cache_->Rename(ctx_, "/f", "/g").has_value());
  EXPECT_EQ(Get("/e").ino, d);
  EXPECT_EQ(Get("/g").ino, f);
}

// The name a rename replaces is gone for good: a hard link of it elsewhere
// loses a link.
TEST_F(NamespaceTest, RenameOverAHardLink) {
  Known(FakeSource::File("/a"));
  for (const char* p : {"/b", "/c"}) {
    api::Entry e = FakeSource::File(p, 1, "i:shared");
    e.nlink = 2;
    Known(e);
  }
  auto got = cache_->Rename(ctx_, "/a", "/b");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->inode_id, "i:/a");
  EXPECT_EQ(Get("/c").nlink, 1u);
  EXPECT_EQ(Get("/c").inode_id, "i:shared");
}

// A rename over a name of a file open for writing that has another name:
// the open writes on under that name, and its bytes stay the file's.
TEST_F(NamespaceTest, RenameOverANameOfAFileOpenForWriting) {
  Known(FakeSource::File("/a"));
  for (const char* p : {"/b", "/c"}) {
    api::Entry e = FakeSource::File(p, 1, "i:shared");
    e.nlink = 2;
    Known(e);
  }
  auto h = cache_->OpenWrite(ctx_, "/b", /*truncate=*/true);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_TRUE((*h)->WriteAt("before", 0).has_value());
  ASSERT_TRUE(cache_->Rename(ctx_, "/a", "/b").has_value());
  ASSERT_TRUE((*h)->WriteAt(" and after", 6).has_value());
  ASSERT_TRUE((*h)->Close().has_value());
  EXPECT_EQ(Get("/c").size, 16);
  EXPECT_EQ(Get("/c").nlink, 1u);
  EXPECT_EQ(Get("/b").inode_id, "i:/a");
}

// A rename carries the files open for writing below the old path along:
// their writes are committed before the journal is drained (so a queued
// commit holds the rename back until it is on the service), and later
// writes and the final commit land on the new name.
TEST_F(NamespaceTest, RenameOfAFileOpenForWriting) {
  Known(FakeSource::Dir("/a"));
  Known(FakeSource::File("/a/f"));
  auto h = cache_->OpenWrite(ctx_, "/a/f", /*truncate=*/false);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_TRUE((*h)->WriteAt("early", 0).has_value());
  // Nothing ships the journal yet: the committed write holds the move back.
  auto held = cache_->Rename(ctx_, "/a", "/b");
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(ErrNoFlusher));
  EXPECT_EQ(Journal(), Lines{"file /a/f"});
  EXPECT_EQ(src_.Calls("Move"), 0);
  // Once it is on the service (here: taken off the journal by hand), the
  // move goes ahead and the handle follows it.
  Exec("DELETE FROM journal");
  auto moved = cache_->Rename(ctx_, "/a", "/b");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  ASSERT_TRUE((*h)->WriteAt("later", 0).has_value());
  ASSERT_TRUE((*h)->Close().has_value());
  EXPECT_EQ(Journal(), Lines{"file /b/f"});
  EXPECT_EQ(PartsOf(*cache_).writeback->PinCount("/a/f"), 1);  // the by-hand row's
  EXPECT_EQ(PartsOf(*cache_).writeback->PinCount("/b/f"), 1);  // the new row's
}

// A time set while the file is open for writing (cp -p: write, then set
// the times, then close) is what the close commits, not the write's time.
TEST_F(NamespaceTest, TimesSetWhileOpenSurviveTheCommit) {
  Known(FakeSource::File("/f"));
  auto h = cache_->OpenWrite(ctx_, "/f", /*truncate=*/true);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_TRUE((*h)->WriteAt("copied", 0).has_value());
  Advance(kSec);
  api::MetaPatch times;
  times.mtime = "2020-01-02T03:04:05Z";
  ASSERT_TRUE(Done(cache_->SetMeta(ctx_, "/f", times)).has_value());
  Advance(kSec);
  ASSERT_TRUE((*h)->Close().has_value());
  EXPECT_NE(Payload("/f").find(R"("mtime":"2020-01-02T03:04:05Z")"), std::string::npos)
      << Payload("/f");
  EXPECT_EQ(InodeRow("/f")["mtime_ns"], std::to_string(ParseTS("2020-01-02T03:04:05Z")));
}

// A file made here that the service has never seen moves in the journal
// alone (an editor's save: write a new file, rename it over the original):
// no flush, no request, one queued write of its content at the new name
// that replaces the original's, and the inode keeps its number.
TEST_F(NamespaceTest, RenameOfAFileMadeHereStaysInTheJournal) {
  Known(FakeSource::File("/doc"));
  Known(FakeSource::Dir("/d"));
  ASSERT_TRUE(cache_->Mkdir(ctx_, "/elsewhere", 0755).has_value());  // queued, unrelated
  const std::string service_oid = Get("/doc").blob_oid;
  for (const char* content : {"first save", "second save"}) {
    auto made = cache_->Create("/d/doc.tmp", 0640);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_TRUE(made->handle->WriteAt(content, 0).has_value());
    ASSERT_TRUE(made->handle->Close().has_value());
    api::MetaPatch attrs;
    attrs.xattrs = api::Xattrs{{"user.k", api::NewXattrValue("v")}};
    ASSERT_TRUE(Done(cache_->SetMeta(ctx_, "/d/doc.tmp", attrs)).has_value());
    const Node before = Get("/d/doc.tmp");
    auto moved = cache_->Rename(ctx_, "/d/doc.tmp", "/doc");
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(moved->ino, before.ino) << content;
    EXPECT_EQ(moved->blob_oid, before.blob_oid) << content;
    EXPECT_FALSE(Has("/d/doc.tmp")) << content;
  }
  EXPECT_EQ(src_.Calls("Move"), 0);
  EXPECT_EQ(Journal(), (Lines{"dir /elsewhere", "file /doc"}));
  const std::string payload = Payload("/doc");
  EXPECT_NE(payload.find(R"("expectedOid":")" + service_oid + "\""), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("mode":416)"), std::string::npos) << payload;
  EXPECT_NE(payload.find("user.k"), std::string::npos) << payload;
  EXPECT_EQ(InodeRow("/doc")["nlink"], "1");
  EXPECT_EQ(PartsOf(*cache_).writeback->PinCount("/d/doc.tmp"), 0);
}

// Once shipped, the file moved in the journal is written into the
// replaced file's inode on the service. The name keeps the number of the
// file it shows: an open file of the replaced one knows that one's number,
// and must never find the new file under it.
TEST_F(NamespaceTest, FileMovedInTheJournalKeepsItsNumberOnceShipped) {
  Known(FakeSource::File("/doc"));
  const uint64_t replaced = Get("/doc").ino;
  auto made = cache_->Create("/doc.tmp", 0644);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE(made->handle->WriteAt("new save", 0).has_value());
  ASSERT_TRUE(made->handle->Close().has_value());
  const uint64_t saved = Get("/doc.tmp").ino;
  ASSERT_TRUE(cache_->Rename(ctx_, "/doc.tmp", "/doc").has_value());
  ASSERT_EQ(src_.Calls("Move"), 0);
  cache_->StartWriteback();
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());
  const Node shipped = Get("/doc");
  EXPECT_EQ(shipped.inode_id, "i:/doc");
  EXPECT_EQ(shipped.ino, saved);
  EXPECT_NE(shipped.ino, replaced);
  EXPECT_EQ(Count("inodes", "inode_id LIKE 'pending:%'"), 0);
}

// Anything but a folder moves in the journal, whatever the service knows
// of it and while the service is away: a link of the new name and the
// removal of the old one. Shipped, the service holds each file under its
// new name with its id, and a replaced file is gone. A file of two names
// moves so onto another file of two names: each keeps its other name.
TEST_F(NamespaceTest, RenameOfAFileIsQueuedWhileTheServiceIsAway) {
  Known(FakeSource::File("/known", 5));
  Known(FakeSource::File("/replaced", 7));
  Known(FakeSource::Dir("/d"));
  for (const char* p : {"/two", "/two-b", "/over", "/over-b"}) {
    api::Entry e =
        FakeSource::File(p, 3, std::string_view(p).starts_with("/two") ? "i:two" : "i:over");
    e.nlink = 2;
    Known(e);
  }
  auto made = cache_->Create("/made", 0644);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->handle->WriteAt("made", 0).has_value());
  ASSERT_TRUE(made->handle->Close().has_value());
  ASSERT_TRUE(Done(cache_->Symlink(ctx_, "/s", "x")).has_value());
  cache_->StartWriteback();
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());  // the service has them all
  const uint64_t known_ino = Get("/known").ino;

  src_.SetError(api::MakeAPIError(503, "", "away"));
  const int calls = src_.TotalCalls();
  for (auto [from, to] :
       {std::pair{"/known", "/moved"}, std::pair{"/moved", "/replaced"}, std::pair{"/made", "/d/m"},
        std::pair{"/s", "/d/s"}, std::pair{"/two", "/over"}}) {
    auto got = cache_->Rename(ctx_, from, to);
    ASSERT_TRUE(got.has_value()) << from << ": " << got.error().message();
    EXPECT_FALSE(Has(from)) << from;
  }
  EXPECT_LE(src_.TotalCalls() - calls, 2);  // only the flusher's failed tries
  EXPECT_EQ(src_.Calls("Move"), 0);
  EXPECT_EQ(Get("/replaced").ino, known_ino);
  EXPECT_EQ(Get("/replaced").size, 5);
  EXPECT_EQ(Get("/over").inode_id, "i:two");
  EXPECT_EQ(Get("/over").ino, Get("/two-b").ino);
  EXPECT_EQ(Get("/two-b").nlink, 2u);
  EXPECT_EQ(Get("/over-b").nlink, 1u);

  src_.SetError(std::nullopt);
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());
  EXPECT_EQ(src_.Calls("Move"), 0);
  auto on_service = [&](const char* path) -> std::optional<api::Entry> {
    auto e = src_.Entry(ctx_, path);
    EXPECT_TRUE(e.has_value()) << path;
    return e ? *e : std::nullopt;
  };
  for (const char* gone : {"/known", "/moved", "/made", "/s", "/two"}) {
    EXPECT_FALSE(on_service(gone).has_value()) << gone;
  }
  ASSERT_TRUE(on_service("/over").has_value());
  EXPECT_EQ(on_service("/over")->inode_id, "i:two");
  for (const char* kept : {"/two-b", "/over-b"}) {
    EXPECT_TRUE(on_service(kept).has_value()) << kept;
  }
  auto replaced = on_service("/replaced");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->inode_id, "i:/known");
  auto m = on_service("/d/m");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size, 4);
  ASSERT_TRUE(on_service("/d/s").has_value());
  EXPECT_EQ(on_service("/d/s")->kind, "symlink");
  // The mirror names the service's ids, and the moved file keeps its number.
  EXPECT_EQ(Get("/d/m").inode_id, m->inode_id);
  EXPECT_EQ(Get("/replaced").ino, known_ino);
  EXPECT_EQ(Journal(), Lines{});
}

// A removal of a name a queued link still needs keeps the rows that make
// it on the service, so a chain of renames of something made here and
// still queued (a symbolic link: MoveInJournal takes only files), and a
// rename followed by a removal of the new name, end on the service as on a
// local disk.
TEST_F(NamespaceTest, RenamesAndRemovalsOfWhatWasMadeHere) {
  ASSERT_TRUE(Done(cache_->Symlink(ctx_, "/a", "to-a")).has_value());
  ASSERT_TRUE(cache_->Rename(ctx_, "/a", "/b").has_value());
  ASSERT_TRUE(cache_->Rename(ctx_, "/b", "/c").has_value());
  ASSERT_TRUE(Done(cache_->Symlink(ctx_, "/x", "to-x")).has_value());
  ASSERT_TRUE(cache_->Rename(ctx_, "/x", "/y").has_value());
  ASSERT_TRUE(cache_->Unlink(ctx_, "/y").has_value());
  EXPECT_EQ(src_.Calls("Move"), 0);
  cache_->StartWriteback();
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());
  for (const char* path : {"/a", "/b", "/x", "/y"}) {
    auto e = src_.Entry(ctx_, path);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->has_value()) << path;
  }
  auto c = src_.Entry(ctx_, "/c");
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->target, std::optional<std::string>("to-a"));
  EXPECT_EQ(Get("/c").target, std::optional<std::string>("to-a"));
}

// A folder the mirror knows completely moves in the journal, with the
// service away: the whole subtree moves in the mirror (numbers kept), the
// old name stays absent, and the flusher later asks the service to move it,
// after what was queued before and before what is queued after (a new
// folder made under the old name).
TEST_F(NamespaceTest, RenameOfAKnownFolderIsQueued) {
  for (const char* p : {"/a", "/a/y"}) Known(FakeSource::Dir(p));
  for (const char* p : {"/a/x", "/a/y/z", "/ab"}) Known(FakeSource::File(p, 3));
  for (const char* p : {"/", "/a", "/a/y"}) ASSERT_TRUE(cache_->Readdir(ctx_, p).has_value());
  const uint64_t x = Get("/a/x").ino;
  ASSERT_TRUE(cache_->Mkdir(ctx_, "/elsewhere", 0755).has_value());  // queued before

  src_.SetError(api::MakeAPIError(503, "", "away"));
  auto got = cache_->Rename(ctx_, "/a", "/b");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->inode_id, "i:/a");
  EXPECT_EQ(Get("/b/x").ino, x);
  EXPECT_TRUE(Has("/b/y/z"));
  EXPECT_TRUE(Has("/ab"));
  for (const char* p : {"/a", "/a/x", "/a/y/z"}) EXPECT_FALSE(Has(p)) << p;
  Advance(3600 * kSec);  // past every freshness: the old name stays absent
  auto old = cache_->Lookup(ctx_, "/a");
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(old.error().Is(ErrNotFound)) << old.error().message();
  ASSERT_TRUE(cache_->Mkdir(ctx_, "/a", 0700).has_value());  // queued after
  EXPECT_EQ(Journal(), (Lines{"dir /elsewhere", "move /b", "delete /a", "dir /a"}));
  EXPECT_EQ(src_.Calls("Move"), 0);

  src_.SetError(std::nullopt);
  cache_->StartWriteback();
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());
  EXPECT_EQ(src_.Calls("Move"), 1);
  auto on_service = [&](const char* path) {
    auto e = src_.Entry(ctx_, path);
    return e && e->has_value();
  };
  for (const char* p : {"/b", "/b/x", "/b/y/z", "/a", "/elsewhere"}) {
    EXPECT_TRUE(on_service(p)) << p;
  }
  EXPECT_FALSE(on_service("/a/x"));
  EXPECT_EQ(Journal(), Lines{});
  EXPECT_EQ(Get("/b").inode_id, "i:/a");
  EXPECT_EQ(Get("/b/x").ino, x);
}

// What the mirror cannot move by itself is moved by the service: a part of
// the folder never listed. A move
// the service refuses is set aside with the removal queued with it, so the
// service keeps the folder where it was.
TEST_F(NamespaceTest, RenameOfAFolderTheMirrorCannotMoveOrTheServiceRefuses) {
  Known(FakeSource::Dir("/u"));
  Known(FakeSource::Dir("/u/sub"));  // never listed
  for (const char* p : {"/", "/u"}) ASSERT_TRUE(cache_->Readdir(ctx_, p).has_value());
  ASSERT_TRUE(cache_->Rename(ctx_, "/u", "/v").has_value());
  EXPECT_EQ(src_.Calls("Move"), 1);
  EXPECT_EQ(Journal(), Lines{});

  Known(FakeSource::Dir("/q"));
  ASSERT_TRUE(cache_->Readdir(ctx_, "/").has_value());
  ASSERT_TRUE(cache_->Readdir(ctx_, "/q").has_value());
  ASSERT_TRUE(cache_->Rename(ctx_, "/q", "/r").has_value());
  EXPECT_EQ(Journal(), (Lines{"move /r", "delete /q"}));
  src_.Remove("/q");  // gone on the service meanwhile: the move is refused
  cache_->StartWriteback();
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());
  EXPECT_EQ(Journal(), Lines{});
  EXPECT_EQ(Count("journal_rejected"), 2);
  EXPECT_EQ(src_.Calls("Move"), 2);
}

// A folder made here and filled, renamed before any of it shipped (an
// unpacker's staging folder), and a new folder made under the old name:
// the service ends with each file's content under its final name, and the
// mirror names the service's ids with the numbers the files had.
TEST_F(NamespaceTest, RenameOfAFolderMadeHereBeforeItShips) {
  Known(FakeSource::Dir("/other"));
  ASSERT_TRUE(cache_->Readdir(ctx_, "/").has_value());
  ASSERT_TRUE(cache_->Mkdir(ctx_, "/stage", 0755).has_value());
  ASSERT_TRUE(cache_->Mkdir(ctx_, "/stage/lib", 0755).has_value());
  auto write = [&](const char* path, const char* content) {
    auto made = cache_->Create(path, 0644);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_TRUE(made->handle->WriteAt(content, 0).has_value());
    ASSERT_TRUE(made->handle->Close().has_value());
  };
  write("/stage/lib/f", "first");
  const uint64_t f = Get("/stage/lib/f").ino;
  src_.SetError(api::MakeAPIError(503, "", "away"));
  ASSERT_TRUE(cache_->Rename(ctx_, "/stage", "/pkg").has_value());
  ASSERT_TRUE(cache_->Mkdir(ctx_, "/stage", 0755).has_value());
  ASSERT_TRUE(cache_->Mkdir(ctx_, "/stage/lib", 0755).has_value());
  write("/stage/lib/f", "second");
  src_.SetError(std::nullopt);
  cache_->StartWriteback();
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());
  auto size = [&](const char* path) -> int64_t {
    auto e = src_.Entry(ctx_, path);
    return e && e->has_value() ? (*e)->size : -1;
  };
  EXPECT_EQ(size("/pkg/lib/f"), 5);
  EXPECT_EQ(size("/stage/lib/f"), 6);
  EXPECT_EQ(Count("inodes", "inode_id LIKE 'pending:%'"), 0);
  EXPECT_EQ(Get("/pkg/lib/f").ino, f);
  EXPECT_EQ(Get("/pkg/lib/f").inode_id, (*src_.Entry(ctx_, "/pkg/lib/f"))->inode_id);
  EXPECT_EQ(Journal(), Lines{});
}

// A rename over a file the service has, then the removal of the new name:
// the service loses both files, as a local disk would (the removal takes
// back the link, and the replaced file was removed before it).
TEST_F(NamespaceTest, RemovalAfterARenameOverAFileTheServiceHas) {
  Known(FakeSource::File("/t", 4));
  ASSERT_TRUE(Done(cache_->Symlink(ctx_, "/s", "x")).has_value());  // made here, never shipped
  ASSERT_TRUE(cache_->Rename(ctx_, "/s", "/t").has_value());
  ASSERT_TRUE(cache_->Unlink(ctx_, "/t").has_value());
  cache_->StartWriteback();
  ASSERT_TRUE(cache_->FlushAll(ctx_).has_value());
  for (const char* path : {"/s", "/t"}) {
    auto e = src_.Entry(ctx_, path);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->has_value()) << path;
  }
}

}  // namespace
}  // namespace quorvel::cache
