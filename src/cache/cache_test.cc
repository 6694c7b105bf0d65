#include "cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "base/file.h"
#include "base/sha256.h"
#include "cache/db/schema.h"
#include "cache/mirror/statements.h"
#include "cache/writeback/journal.h"
#include "testing/cache_peer.h"
#include "testing/cache_test_util.h"

namespace quorvel::cache {
namespace {

using ::testing::HasSubstr;
using OpenTest = CacheTest;

TEST_F(OpenTest, ValidationOrder) {
  struct Case {
    bool src;
    std::string db, blob, want;
  };
  const Case cases[] = {
      {false, "", "", "cache: nil Source"},
      {true, "", "", "cache: empty DBPath"},
      {true, "", "b", "cache: empty DBPath"},
      {true, dir_ + "/m.db", "", "cache: empty BlobDir"},
  };
  for (const Case& c : cases) {
    OpenOptions o;
    o.db_path = c.db;
    o.blob_dir = c.blob;
    auto r = Cache::Open(c.src ? &src_ : nullptr, o);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(OpenTest, DefaultsApplyToZeroAndNegativeOnly) {
  struct Case {
    int64_t in, max_blob, pos, neg, dir;
  };
  const Case cases[] = {
      {0, 2147483648, 30 * kSec, 5 * kSec, 30 * kSec},
      {-1, 2147483648, 30 * kSec, 5 * kSec, 30 * kSec},
      {1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    OpenOptions o = Options();
    o.max_blob = o.pos_ttl = o.neg_ttl = o.dir_ttl = c.in;
    OpenCache(o);
    EXPECT_EQ(PartsOf(*cache_).max_blob, c.max_blob) << c.in;
    EXPECT_EQ(PartsOf(*cache_).mirror->freshness().pos_ttl, c.pos) << c.in;
    EXPECT_EQ(PartsOf(*cache_).mirror->freshness().neg_ttl, c.neg) << c.in;
    EXPECT_EQ(PartsOf(*cache_).mirror->freshness().dir_ttl, c.dir) << c.in;
    ASSERT_TRUE(cache_->Close().has_value());
    cache_.reset();
  }
}

TEST_F(OpenTest, CreatesPrivateDirectoriesAndPlaceholderRoot) {
  OpenCache();
  for (std::string d : {dir_ + "/repos/o/r", dir_ + "/blobs", dir_ + "/blobs/tmp"}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(PartsOf(*cache_).tmp_dir, dir_ + "/blobs/tmp");
  auto root = PartsOf(*cache_).mirror->QueryNode("/");
  ASSERT_TRUE(root.has_value() && root->has_value());
  const Node& n = (*root)->node;
  EXPECT_EQ((*root)->fetched_at_ns, 0);
  EXPECT_EQ(n.parent_path, "");
  EXPECT_EQ(n.name, "/");
  EXPECT_EQ(n.inode_id, "");
  EXPECT_EQ(n.kind, "dir");
  EXPECT_EQ(n.mode, 0755u);
  EXPECT_EQ(n.nlink, 1u);
  EXPECT_EQ(n.mime, "application/octet-stream");
  EXPECT_EQ(SqlInt("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(SqlInt("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(SqlInt("PRAGMA synchronous"), 1);
  Row mode = PartsOf(*cache_).db->QueryRow("PRAGMA journal_mode");
  EXPECT_EQ(mode.Text(0), "wal");
}

// A database written before the device, encoding and flushing columns existed.
TEST_F(OpenTest, MigratesOldDatabaseKeepingRows) {
  OpenOptions o = Options();
  ASSERT_TRUE(base::MakeDirs(dir_ + "/repos/o/r", 0700).has_value());
  {
    auto db = Db::Open(o.db_path);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)
                    ->ExecScript(R"sql(
      CREATE TABLE inodes (ino INTEGER PRIMARY KEY AUTOINCREMENT, inode_id TEXT UNIQUE NOT NULL,
        kind TEXT NOT NULL, mode INTEGER NOT NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL,
        flags INTEGER NOT NULL, xattrs TEXT NOT NULL DEFAULT '{}', blob_oid TEXT, target TEXT,
        size INTEGER NOT NULL, mime TEXT NOT NULL, binary INTEGER NOT NULL, nlink INTEGER NOT NULL,
        mtime_ns INTEGER NOT NULL, atime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,
        crtime_ns INTEGER NOT NULL, lc_message TEXT, lc_author TEXT, lc_at_ns INTEGER NOT NULL);
      CREATE TABLE entries (path TEXT PRIMARY KEY, parent_path TEXT NOT NULL, name TEXT NOT NULL,
        inode_id TEXT NOT NULL REFERENCES inodes(inode_id) ON DELETE CASCADE,
        fetched_at_ns INTEGER NOT NULL, dir_listed_at_ns INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE journal (seq INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL,
        parent TEXT NOT NULL, kind TEXT NOT NULL, oid TEXT, size INTEGER NOT NULL DEFAULT 0,
        payload TEXT NOT NULL, created_ns INTEGER NOT NULL);
      INSERT INTO inodes(inode_id,kind,mode,uid,gid,flags,size,mime,binary,nlink,mtime_ns,atime_ns,
        ctime_ns,crtime_ns,lc_at_ns) VALUES('r','dir',493,0,0,0,0,'m',0,1,0,0,0,0,0),
        ('f','file',420,0,0,0,3,'m',0,1,0,0,0,0,0);
      INSERT INTO entries VALUES('/','x','root','r',5,6), ('/f','/','f','f',7,0);
      INSERT INTO journal(path,parent,kind,payload,created_ns) VALUES('/f','/','meta','{}',1),
        ('/g','/','link','{"path":"/g","kind":"link","target":"/f"}',2);
    )sql")
                    .has_value());
  }
  auto columns = [&](const std::string& table) {
    int64_t n = SqlInt("SELECT COUNT(*) FROM pragma_table_info('" + table + "')");
    return n;
  };

  OpenCache(o);
  EXPECT_EQ(columns("inodes"), 25);
  EXPECT_EQ(columns("journal"), 11);
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM inodes WHERE encoding='' AND dev_major IS NULL"), 2);
  // A queued link keeps its target through the upgrade: a removal of /f
  // must still see it.
  EXPECT_EQ(Count("journal", "kind='link' AND target='/f'"), 1);
  EXPECT_EQ(SqlInt("SELECT flushing FROM journal WHERE path='/f'"), 0);
  EXPECT_EQ(SqlInt("SELECT sent FROM journal WHERE path='/f'"), 0);
  auto f = PartsOf(*cache_).mirror->QueryNode("/f");
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->node.size, 3);
  // The root row is repaired, keeping its stamps.
  EXPECT_EQ(
      Count("entries",
            "path='/' AND parent_path='' AND name='/' AND fetched_at_ns=5 AND dir_listed_at_ns=6"),
      1);
  ASSERT_TRUE(cache_->Close().has_value());

  OpenCache(o);  // nothing left to add
  EXPECT_EQ(columns("inodes"), 25);
  EXPECT_EQ(columns("journal"), 11);
  EXPECT_EQ(Count("entries"), 2);
}

TEST_F(OpenTest, HotStatementsAndTheirNearMisses) {
  OpenCache();
  for (std::string_view text : kMirrorHotStatements)
    EXPECT_TRUE(PartsOf(*cache_).db->IsHot(text)) << text;
  for (std::string_view text : kJournalHotStatements)
    EXPECT_TRUE(PartsOf(*cache_).db->IsHot(text)) << text;
  const std::string near = "SELECT inode_id FROM entries  WHERE path=?";  // one more space
  EXPECT_FALSE(PartsOf(*cache_).db->IsHot(near));
  Row r = PartsOf(*cache_).db->QueryRow(near, "/");
  ASSERT_FALSE(r.Err().has_value());
  EXPECT_EQ(r.Text(0), "");
  Row none = PartsOf(*cache_).db->QueryRow(kSelectEntryInode, "/nope");
  ASSERT_TRUE(none.Err().has_value());
  EXPECT_TRUE(none.Err()->Is(ErrNoRows));

  // A hot statement still open inside a transaction is not handed out twice.
  auto tx = PartsOf(*cache_).db->Begin();
  ASSERT_TRUE(tx.has_value());
  auto outer = PartsOf(*cache_).db->QueryTx(*tx, kNodesByParent, "");
  ASSERT_TRUE(outer.has_value());
  ASSERT_TRUE(*outer->Next());
  auto inner = PartsOf(*cache_).db->QueryTx(*tx, kNodesByParent, "/");
  ASSERT_TRUE(inner.has_value());
  EXPECT_FALSE(*inner->Next());
  EXPECT_EQ(outer->Text(1), "/");
  outer->Close();
  tx->Rollback();

  EXPECT_TRUE(cache_->Close().has_value());  // fails while any statement is left open
  EXPECT_TRUE(cache_->Close().has_value());
}

// Other texts are kept once prepared: a repeat, a text still open in the
// same transaction and more texts than are kept all give the right rows,
// and closing finds no statement left open.
TEST_F(OpenTest, KeptStatements) {
  OpenCache();
  Db& db = *PartsOf(*cache_).db;
  ASSERT_TRUE(db.ExecScript("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)").has_value());
  for (int i = 0; i < 300; i++) {
    ASSERT_TRUE(db.Exec("INSERT INTO t(k,v) VALUES(?,?)", i, "v" + std::to_string(i)));
  }
  for (int i = 0; i < 300; i++) {  // more texts than are kept: the oldest make room
    Row r = db.QueryRow("SELECT v FROM t WHERE k=" + std::to_string(i));
    ASSERT_FALSE(r.Err().has_value()) << i;
    EXPECT_EQ(r.Text(0), "v" + std::to_string(i));
  }
  auto tx = db.Begin();
  ASSERT_TRUE(tx.has_value());
  const std::string below = "SELECT k FROM t WHERE k<? ORDER BY k";
  auto outer = db.QueryTx(*tx, below, 3);
  ASSERT_TRUE(outer.has_value());
  ASSERT_TRUE(*outer->Next());
  auto inner = db.QueryTx(*tx, below, 2);  // the kept one is busy: one of its own
  ASSERT_TRUE(inner.has_value());
  int inner_rows = 0;
  while (*inner->Next()) inner_rows++;
  EXPECT_EQ(inner_rows, 2);
  EXPECT_EQ(outer->Int64(0), 0);
  ASSERT_TRUE(*outer->Next());
  EXPECT_EQ(outer->Int64(0), 1);
  inner->Close();
  outer->Close();
  tx->Rollback();
  Row again = db.QueryRow(below, 1);
  ASSERT_FALSE(again.Err().has_value());
  EXPECT_EQ(again.Int64(0), 0);
  EXPECT_TRUE(cache_->Close().has_value());
}

// A transaction owns the connection: a statement from another thread waits
// until it ends and never sees its uncommitted rows.
TEST_F(OpenTest, ConcurrentStatementWaitsForTransaction) {
  OpenCache();
  auto tx = PartsOf(*cache_).db->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(PartsOf(*cache_)
                  .db->ExecTx(*tx, "INSERT INTO negatives(path,fetched_at_ns) VALUES('/x',1)")
                  .has_value());
  std::latch started(1);
  int64_t seen = -2;
  std::thread reader([&] {
    started.count_down();
    seen = Count("negatives");
  });
  started.wait();
  tx->Rollback();
  reader.join();
  EXPECT_EQ(seen, 0);
}

// The connection lock is not re-entrant: a thread inside its own transaction
// that uses the database again (as staging a blob does, which records it)
// gets an error at once that names both call sites, instead of waiting for
// itself forever. A debug build stops there with an assertion.
TEST_F(OpenTest, NestedDatabaseUseFailsFast) {
  OpenCache();
  CacheParts& p = PartsOf(*cache_);
  auto tx = p.db->Begin();
  ASSERT_TRUE(tx.has_value());
#ifdef NDEBUG
  auto exec = p.db->Exec("DELETE FROM negatives");
  ASSERT_FALSE(exec.has_value());
  EXPECT_TRUE(exec.error().Is(ErrNestedUse));
  EXPECT_THAT(exec.error().message(), HasSubstr("cache_test.cc"));  // this call
  EXPECT_THAT(exec.error().message(), HasSubstr("held since"));     // and the Begin above
  EXPECT_TRUE(p.db->QueryRow("SELECT 1").Err()->Is(ErrNestedUse));
  EXPECT_TRUE(p.db->Query("SELECT 1").error().Is(ErrNestedUse));
  EXPECT_TRUE(p.db->Begin().error().Is(ErrNestedUse));
  auto staged = p.blobs->StageBlob(base::Sha256Hex("x"), "x");
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(staged.error().Is(ErrNestedUse));
  tx->Rollback();
  // Once the transaction ends the same thread uses the database again.
  EXPECT_TRUE(p.db->Exec("DELETE FROM negatives").has_value());
  EXPECT_TRUE(p.blobs->StageBlob(base::Sha256Hex("x"), "x").has_value());
#else
  EXPECT_DEATH((void)p.db->Exec("DELETE FROM negatives"), "held since");
#endif
}

}  // namespace
}  // namespace quorvel::cache
