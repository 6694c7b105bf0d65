/*
 * Checks the path, time and record helpers as plain functions, and the row writers against a cache
 * opened for each test. The database tests store records through the fixture, sometimes alter rows
 * with raw SQL to reach states the writers would not leave, and then compare either the node read
 * back or counts taken straight from the tables. Functions taking a transaction are called
 * directly, and their effects are checked after the commit.
 */
#include "cache/mirror/node.h"

#include <gtest/gtest.h>

#include "cache/mirror/namespace_rows.h"
#include "cache/mirror/node_rows.h"
#include "testing/cache_peer.h"
#include "testing/cache_test_util.h"

namespace quorvel::cache {
namespace {

// NormalizePath adds a leading slash and drops trailing ones, but leaves inner double slashes, "."
// and ".." as they are. SplitPath gets the raw input, so these cases also show that it normalises
// by itself: "a/b/" splits into "/a" and "b".
TEST(PathTest, CleanAndSplit) {
  struct Case {
    std::string in, clean, parent, name;
  };
  const Case cases[] = {
      {"", "/", "", "/"},
      {"/", "/", "", "/"},
      {"///", "/", "", "/"},
      {"a", "/a", "/", "a"},
      {"/a", "/a", "/", "a"},
      {"a/b/", "/a/b", "/a", "b"},
      {"/a//b", "/a//b", "/a", "b"},
      {"/a/./b", "/a/./b", "/a", "b"},
      {"/a/b/../c", "/a/b/../c", "/a", "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePath(c.in), c.clean) << c.in;
    auto [parent, name] = SplitPath(c.in);
    EXPECT_EQ(parent, c.parent) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
  }
}

// The offset case reads 01:00:01 at +01:00, which is 00:00:01 UTC and hence 1'000'000'000 ns.
// "yesterday" shows that unreadable text gives 0 just as empty text does.
TEST(TimeTextTest, ParseAndFormat) {
  struct Parse {
    std::string text;
    int64_t ns;
  };
  const Parse parses[] = {
      {"", 0},
      {"yesterday", 0},
      {"1970-01-01T00:00:01.5Z", 1'500'000'000},
      {"1970-01-01T01:00:01+01:00", 1'000'000'000},
      {"2024-01-02T03:04:05.123456789Z", 1704164645123456789},
  };
  for (const Parse& p : parses) EXPECT_EQ(ParseTS(p.text), p.ns) << p.text;

  struct Format {
    int64_t ns;
    std::string text;
  };
  // Trailing zeros of the fraction are dropped, so half a second prints as ".5" and a whole second
  // has no fraction, while nine significant digits survive in full.
  const Format formats[] = {
      {0, ""},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1'000'000'000, "1970-01-01T00:00:01Z"},
      {1704164645123456789, "2024-01-02T03:04:05.123456789Z"},
  };
  for (const Format& f : formats) EXPECT_EQ(Rfc3339(f.ns), f.text) << f.ns;
}

TEST(SynthEntryTest, LocalDirectory) {
  // Mode 040755 includes the directory type bits; the mask 07777 removes them and leaves 0755.
  api::Entry e = SynthEntry("/d", "dir", 040755, 1'500'000'000);
  EXPECT_EQ(e.path, "/d");
  EXPECT_EQ(e.parent_path, "/");
  EXPECT_EQ(e.name, "d");
  EXPECT_EQ(e.inode_id, "pending:/d");
  EXPECT_EQ(e.mode, 0755u);
  EXPECT_EQ(e.nlink, 2u);
  EXPECT_EQ(e.mtime, "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(e.crtime, e.mtime);
  EXPECT_EQ(e.mime, "application/octet-stream");
  EXPECT_FALSE(e.blob_oid.has_value());
  // A new file starts with one link, a new directory with two.
  EXPECT_EQ(SynthEntry("/f", "file", 0100644, 1).nlink, 1u);
}

class NodeRowsTest : public CacheTest {
 protected:
  using Found = Mirror::Found;
  void SetUp() override {
    CacheTest::SetUp();
    OpenCache();
  }
  // A missing node is reported with its path but does not abort the test; the empty Found returned
  // instead avoids dereferencing an absent value.
  Found Get(const std::string& path) {
    auto f = PartsOf(*cache_).mirror->QueryNode(path);
    EXPECT_TRUE(f.has_value() && f->has_value()) << path;
    return f.has_value() && f->has_value() ? **f : Found{};
  }
};

// ScanNode reads columns by position, so neighbouring fields get different values (uid 7, gid 8,
// flags 3; times of 2, 3, 4 and 5 seconds) and a shifted or swapped column shows up as a mismatch.
TEST_F(NodeRowsTest, RecordRoundTrip) {
  api::Entry e = FakeSource::Make("/dev/sda", "block", "ino-1");
  e.mode = 0660;
  e.uid = 7;
  e.gid = 8;
  e.flags = 3;
  e.xattrs["user.text"] = api::NewXattrValue("hello");
  // The explicit length of 2 is needed because the first byte is NUL and would otherwise end the
  // string. It checks that binary attribute values survive the JSON column.
  e.xattrs["user.bin"] = api::NewXattrValue(std::string("\0\xff", 2));
  e.blob_oid = std::string(64, 'b');
  e.target = "t";
  e.dev_major = 8;
  e.dev_minor = 1;
  e.size = 42;
  e.mime = "text/plain";
  e.binary = true;
  e.encoding = "chunked";
  e.nlink = 3;
  e.atime = "1970-01-01T00:00:02Z";
  e.ctime = "1970-01-01T00:00:03Z";
  e.crtime = "1970-01-01T00:00:04Z";
  e.last_change_message = "msg";
  e.last_change_author = "someone";
  e.last_change_at = "1970-01-01T00:00:05Z";
  Store(e, 77);

  Found f = Get("/dev/sda");
  const Node& n = f.node;
  EXPECT_EQ(f.fetched_at_ns, 77);
  EXPECT_GT(n.ino, 0u);
  EXPECT_EQ(n.path, "/dev/sda");
  EXPECT_EQ(n.parent_path, "/dev");
  EXPECT_EQ(n.name, "sda");
  EXPECT_EQ(n.inode_id, "ino-1");
  EXPECT_EQ(n.kind, "block");
  EXPECT_EQ(n.mode, 0660u);
  EXPECT_EQ(n.uid, 7u);
  EXPECT_EQ(n.gid, 8u);
  EXPECT_EQ(n.flags, 3u);
  ASSERT_TRUE(n.xattrs.has_value());
  EXPECT_EQ(*n.xattrs, e.xattrs);
  EXPECT_EQ(n.blob_oid, *e.blob_oid);
  EXPECT_EQ(n.target, "t");
  EXPECT_TRUE(n.has_dev);
  EXPECT_EQ(n.dev_major, 8u);
  EXPECT_EQ(n.dev_minor, 1u);
  EXPECT_EQ(n.size, 42);
  EXPECT_EQ(n.mime, "text/plain");
  EXPECT_TRUE(n.binary);
  EXPECT_EQ(n.encoding, "chunked");
  EXPECT_EQ(n.nlink, 3u);
  // The test sets no mtime, so this is the one FakeSource::Make supplies: 2024-01-02T03:04:05.5Z.
  EXPECT_EQ(n.mtime_ns, 1704164645500000000);
  EXPECT_EQ(n.atime_ns, 2 * kSec);
  EXPECT_EQ(n.ctime_ns, 3 * kSec);
  EXPECT_EQ(n.crtime_ns, 4 * kSec);
  EXPECT_EQ(n.last_change_message, "msg");
  EXPECT_EQ(n.last_change_author, "someone");
  EXPECT_EQ(n.last_change_at_ns, 5 * kSec);
}

TEST_F(NodeRowsTest, NullsAndDamagedColumnsReadAsEmpty) {
  Store(FakeSource::File("/f"), 1);
  // Unset optional fields must be stored as NULL and an empty attribute set as "{}", which the
  // node alone could not show, since it reads NULL text as "".
  EXPECT_EQ(
      SqlInt(
          "SELECT COUNT(*) FROM inodes WHERE inode_id='i:/f' AND xattrs='{}' AND blob_oid IS NULL "
          "AND target IS NULL AND dev_major IS NULL AND lc_message IS NULL"),
      1);
  Node n = Get("/f").node;
  EXPECT_FALSE(n.xattrs.has_value());
  EXPECT_FALSE(n.has_dev);
  EXPECT_EQ(n.blob_oid, "");

  // Damages two things at once: the attribute text is no longer JSON, and a minor device number
  // stands without a major one. ScanNode looks at the minor only when the major is not NULL, so
  // the 5 must not appear.
  Exec("UPDATE inodes SET xattrs='{not json', dev_minor=5 WHERE inode_id='i:/f'");
  n = Get("/f").node;
  EXPECT_FALSE(n.xattrs.has_value());
  EXPECT_FALSE(n.has_dev);
  EXPECT_EQ(n.dev_major, 0u);
  EXPECT_EQ(n.dev_minor, 0u);
}

TEST_F(NodeRowsTest, UpsertKeepsInoAndListingStampAndClearsAbsence) {
  Store(FakeSource::Dir("/d"), 1);
  const uint64_t ino = Get("/d").node.ino;
  Exec("UPDATE entries SET dir_listed_at_ns=99 WHERE path='/d'");
  ASSERT_TRUE(PartsOf(*cache_).mirror->MarkNegative("/d2", 5).has_value());

  api::Entry again = FakeSource::Dir("/d");
  again.mode = 0700;
  Store(again, 2);
  api::Entry moved = FakeSource::Dir("/d2", "i:/d");  // a second name of the same inode
  // Both names share one inode row and the last record written decides its mode, so this record
  // has to repeat 0700 for the check through /d to hold.
  moved.mode = 0700;
  Store(moved, 3);

  Found f = Get("/d");
  EXPECT_EQ(f.node.ino, ino);
  EXPECT_EQ(f.node.mode, 0700u);
  // The fetch stamp belongs to the entry, so storing /d2 at 3 leaves the 2 of /d in place.
  EXPECT_EQ(f.fetched_at_ns, 2);
  EXPECT_EQ(SqlInt("SELECT dir_listed_at_ns FROM entries WHERE path='/d'"), 99);
  EXPECT_EQ(Get("/d2").node.ino, ino);
  EXPECT_EQ(Count("negatives"), 0);
}

TEST_F(NodeRowsTest, PruneAndOrphanCleanup) {
  Store(FakeSource::File("/a", 0, "shared"), 1);
  Store(FakeSource::File("/b", 0, "shared"), 1);
  Store(FakeSource::File("/c"), 1);
  // Raw SQL removes the entries without touching `inodes`, leaving "i:/c" with no name and
  // "shared" with one.
  Exec("DELETE FROM entries WHERE path IN ('/a','/c')");
  {
    auto tx = PartsOf(*cache_).db->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(PruneInodesTx(*tx, {"shared", "", "i:/c"}).has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_EQ(Count("inodes", "inode_id='shared'"), 1);  // /b still names it
  EXPECT_EQ(Count("inodes", "inode_id='i:/c'"), 0);

  Exec("DELETE FROM entries WHERE path='/b'");
  // With /b gone as well, "shared" has no name left. No id list is passed this time, so the
  // cleanup has to find the row by itself.
  auto tx = PartsOf(*cache_).db->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(OrphanCleanup(*tx).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(Count("inodes", "inode_id='shared'"), 0);
  EXPECT_EQ(Count("inodes", "inode_id=''"), 1);  // the root's
}

// Dropping a path takes its entry and, with its last name, its inode, but
// records no absence and leaves the parent's listing stamp.
TEST_F(NodeRowsTest, DropPathPrunesTheInodeWithItsLastName) {
  Store(FakeSource::File("/a", 0, "shared"), 1);
  Store(FakeSource::File("/b", 0, "shared"), 1);
  // A nonzero stamp is needed here: the root counts as listed, so an unwanted bump by DropPathTx
  // would change the 5.
  Exec("UPDATE entries SET dir_listed_at_ns=5 WHERE path='/'");
  {
    auto tx = PartsOf(*cache_).db->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(DropPathTx(*tx, "/a").has_value());
    // DropPathTx has already tried to prune this inode; asking again exposes the result it does
    // not return.
    auto pruned = PruneInodeTx(*tx, "shared");
    ASSERT_TRUE(pruned.has_value());
    EXPECT_FALSE(*pruned);  // /b still names it
    // A path without an entry must succeed and leave the transaction usable for the commit.
    ASSERT_TRUE(DropPathTx(*tx, "/none").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_EQ(Count("entries", "path='/a'"), 0);
  EXPECT_EQ(Count("inodes", "inode_id='shared'"), 1);
  {
    auto tx = PartsOf(*cache_).db->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(DropPathTx(*tx, "/b").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_EQ(Count("inodes", "inode_id='shared'"), 0);
  EXPECT_EQ(Count("negatives"), 0);
  EXPECT_EQ(SqlInt("SELECT dir_listed_at_ns FROM entries WHERE path='/'"), 5);
}

TEST_F(NodeRowsTest, ListingStamps) {
  Store(FakeSource::Dir("/listed"), 1);
  Store(FakeSource::Dir("/unlisted"), 1);
  auto tx = PartsOf(*cache_).db->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(SetDirListedTx(*tx, "/listed", 10).has_value());
  ASSERT_TRUE(BumpParentListedTx(*tx, "/listed/x", 20).has_value());
  // The unnormalised path still resolves to the parent "/unlisted", so the stamp stays 0 because
  // that directory was not listed, not because the lookup missed it.
  ASSERT_TRUE(BumpParentListedTx(*tx, "unlisted/x/", 20).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(SqlInt("SELECT dir_listed_at_ns FROM entries WHERE path='/listed'"), 20);
  EXPECT_EQ(SqlInt("SELECT dir_listed_at_ns FROM entries WHERE path='/unlisted'"), 0);
}

}  // namespace
}  // namespace quorvel::cache
