/*
 * Keeps repositories, grants, snapshots and blob ownership in one SQLite database next to a blob
 * directory. Open builds both and creates the tables before anyone gets a Store. Public methods
 * take mu_, look the repository up through RepoLocked where they are given a name, and wrap
 * multi-step writes in a Tx. A repository's files hang off a snapshot: entries hold paths and
 * point to inodes, and inodes name blobs by oid. Requests that do not name a snapshot follow the
 * repository's active_snapshot.
 */
#include "server/store.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/time.h"
#include "server/http_error.h"
#include "server/store_internal.h"

namespace quorvel::server {

using base::Fail;

namespace {

// Run at every open, and IF NOT EXISTS skips tables already there, so a column added here does not
// reach an existing database. Several entries may share one inode, which is how hard links are
// stored. The cascades work only because Db::Open turns foreign keys on. signin_requests must keep
// its implicit rowid, as StartSignin orders and deletes by it.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS repos(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  active_snapshot TEXT NOT NULL DEFAULT 'live',
  created_ns INTEGER NOT NULL,
  UNIQUE(owner, name));
CREATE TABLE IF NOT EXISTS grants(
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  user TEXT NOT NULL,
  permission TEXT NOT NULL,
  PRIMARY KEY(repo_id, user)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS snapshots(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  created_ns INTEGER NOT NULL,
  UNIQUE(repo_id, name));
CREATE TABLE IF NOT EXISTS inodes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  snapshot_id INTEGER NOT NULL REFERENCES snapshots(id) ON DELETE CASCADE,
  inode_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  mode INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  gid INTEGER NOT NULL,
  flags INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  blob_oid TEXT,
  encoding TEXT NOT NULL DEFAULT '',
  target TEXT,
  dev_major INTEGER,
  dev_minor INTEGER,
  mime TEXT NOT NULL DEFAULT '',
  binary INTEGER NOT NULL DEFAULT 0,
  xattrs TEXT NOT NULL DEFAULT '{}',
  nlink INTEGER NOT NULL DEFAULT 0,
  mtime_ns INTEGER NOT NULL,
  atime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  crtime_ns INTEGER NOT NULL,
  UNIQUE(snapshot_id, inode_id));
CREATE TABLE IF NOT EXISTS entries(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  snapshot_id INTEGER NOT NULL REFERENCES snapshots(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  ino INTEGER NOT NULL REFERENCES inodes(id) ON DELETE CASCADE,
  lc_message TEXT,
  lc_author TEXT,
  lc_at_ns INTEGER NOT NULL DEFAULT 0,
  UNIQUE(snapshot_id, path));
CREATE INDEX IF NOT EXISTS entries_parent_idx ON entries(snapshot_id, parent, name);
CREATE INDEX IF NOT EXISTS entries_ino_idx ON entries(ino);
CREATE TABLE IF NOT EXISTS repo_blobs(
  repo_id INTEGER NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  oid TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY(repo_id, oid)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY,
  user TEXT NOT NULL,
  scopes TEXT NOT NULL,
  created_ns INTEGER NOT NULL,
  revoked_ns INTEGER) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS signin_requests(
  id TEXT PRIMARY KEY,
  flow TEXT NOT NULL,
  client_name TEXT NOT NULL,
  scopes TEXT NOT NULL,
  code_challenge TEXT NOT NULL DEFAULT '',
  redirect_uri TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  user_code TEXT NOT NULL UNIQUE,
  device_code_hash TEXT UNIQUE,
  auth_code_hash TEXT UNIQUE,
  auth_code_expires_ns INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  user TEXT NOT NULL DEFAULT '',
  interval_s INTEGER NOT NULL,
  last_poll_ns INTEGER NOT NULL DEFAULT 0,
  created_ns INTEGER NOT NULL,
  expires_ns INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
)sql";

// Accepts 1 to 100 bytes of ASCII letters, digits, '-', '_' and '.'. With '/' excluded,
// "owner/name" splits in only one way; "." and ".." are refused because they have a meaning in
// paths.
bool ValidName(const std::string& s) {
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Reads by position: columns 0 to 6 describe the entry and 7 to 27 its inode, so a SELECT whose
// rows come here must list them in this order. The statement must stand on a row. Columns read
// with OptText or OptInt keep NULL apart from an empty string or 0.
EntryRow ReadEntryRow(const Stmt& s) {
  EntryRow e;
  e.id = s.Int(0);
  e.path = s.Text(1);
  e.parent = s.Text(2);
  e.name = s.Text(3);
  e.lc_message = s.OptText(4);
  e.lc_author = s.OptText(5);
  e.lc_at_ns = s.Int(6);
  Inode& i = e.inode;
  i.row = s.Int(7);
  i.inode_id = s.Text(8);
  i.kind = s.Text(9);
  i.mode = s.Int(10);
  i.uid = s.Int(11);
  i.gid = s.Int(12);
  i.flags = s.Int(13);
  i.size = s.Int(14);
  i.blob_oid = s.OptText(15);
  i.encoding = s.Text(16);
  i.target = s.OptText(17);
  i.dev_major = s.OptInt(18);
  i.dev_minor = s.OptInt(19);
  i.mime = s.Text(20);
  i.binary = s.Int(21) != 0;
  i.xattrs = XattrsFromColumn(s.Text(22));
  i.nlink = s.Int(23);
  i.mtime_ns = s.Int(24);
  i.atime_ns = s.Int(25);
  i.ctime_ns = s.Int(26);
  i.crtime_ns = s.Int(27);
  return e;
}

Store::Store(std::string dir, std::unique_ptr<Db> db, BlobDir blobs, std::function<int64_t()> clock)
    : data_dir_(std::move(dir)),
      blobs_(std::move(blobs)),
      clock_(std::move(clock)),
      db_(std::move(db)) {}

Store::~Store() = default;

// The directory comes first because the database and the blobs live inside it. A failure at any
// step returns the error and releases what was opened so far. Tests or callers may pass their own
// clock; an empty one falls back to the system time.
base::Result<std::unique_ptr<Store>> Store::Open(const std::string& data_dir, StoreOptions opts) {
  QV_TRY(base::MakeDirs(data_dir, 0700));
  QV_ASSIGN_OR_RETURN(auto db, Db::Open(base::JoinPath({data_dir, "server.db"})));
  QV_ASSIGN_OR_RETURN(auto blobs, BlobDir::Open(base::JoinPath({data_dir, "blobs"})));
  auto clock = opts.clock ? opts.clock : [] { return base::NowNs(); };
  std::unique_ptr<Store> s(new Store(data_dir, std::move(db), std::move(blobs), clock));
  QV_TRY(s->InitSchema());
  return s;
}

base::Status Store::InitSchema() {
  base::MutexLock lock(&mu_);
  // Each statement commits on its own. If one fails, the tables made before it stay, and the next
  // open passes over them.
  if (auto st = db_->Exec(kSchema); !st) return Fail(base::Wrap(st.error(), "create schema"));
  return {};
}

// A new repository consists of four rows made together: the repo, its 'live' snapshot, the root
// inode and the root entry. One transaction covers them, so no repository can exist without a root
// directory.
base::Status Store::CreateRepo(const std::string& owner, const std::string& name) {
  if (!ValidName(owner) || !ValidName(name)) {
    return Fail(Invalid(fmt::format("bad repository name {:?}", owner + "/" + name)));
  }
  base::MutexLock lock(&mu_);
  Tx tx(*db_);
  QV_TRY(tx.status());
  int64_t now = clock_();
  {
    Stmt s(*db_, "SELECT 1 FROM repos WHERE owner=? AND name=?");
    s.Bind(1, owner).Bind(2, name);
    QV_ASSIGN_OR_RETURN(bool row, s.Step());
    // Checked first to give a clear 409; the UNIQUE(owner, name) constraint would otherwise
    // surface as a plain SQLite error. The block ends the SELECT before the writes begin.
    if (row) return Fail(HttpErrorf(409, "EEXIST", "repository {}/{} exists", owner, name));
  }
  Stmt ins(*db_, "INSERT INTO repos(owner,name,created_ns) VALUES(?,?,?)");
  ins.Bind(1, owner).Bind(2, name).Bind(3, now);
  QV_TRY(ins.Run());
  // Must be read before the next insert, which replaces the connection's last row id.
  int64_t repo = db_->LastInsertId();
  // The name has to equal the default of repos.active_snapshot, or the new repository would have
  // no active snapshot to resolve.
  Stmt snap(*db_, "INSERT INTO snapshots(repo_id,name,created_ns) VALUES(?,'live',?)");
  snap.Bind(1, repo).Bind(2, now);
  QV_TRY(snap.Run());
  int64_t snap_id = db_->LastInsertId();
  Inode root;
  root.kind = "dir";
  root.mode = 0755;
  root.mtime_ns = root.atime_ns = root.ctime_ns = root.crtime_ns = now;
  // The entry and the nlink update below use root.row, so this insert must run before them.
  QV_TRY(InsertInodeTx(snap_id, root));
  // The root's path is '/' but its parent is empty, so a search for entries whose parent is '/'
  // does not return the root as its own child.
  Stmt ent(
      *db_,
      "INSERT INTO entries(snapshot_id,path,parent,name,ino,lc_at_ns) VALUES(?,'/','','',?,?)");
  ent.Bind(1, snap_id).Bind(2, root.row).Bind(3, now);
  QV_TRY(ent.Run());
  // Two links is the usual Unix count for a directory without subdirectories.
  Stmt nl(*db_, "UPDATE inodes SET nlink=2 WHERE id=?");
  nl.Bind(1, root.row);
  QV_TRY(nl.Run());
  return tx.Commit();
}

// Callers must hold mu_. The permission starts as "admin", and OpenRepo replaces it for users
// other than the owner.
base::Result<RepoRef> Store::RepoLocked(const std::string& owner, const std::string& name) {
  Stmt s(*db_, "SELECT id FROM repos WHERE owner=? AND name=?");
  s.Bind(1, owner).Bind(2, name);
  QV_ASSIGN_OR_RETURN(bool row, s.Step());
  if (!row) return Fail(NotFound("repository " + owner + "/" + name));
  RepoRef r;
  r.id = s.Int(0);
  r.owner = owner;
  r.name = name;
  r.permission = "admin";
  return r;
}

// Takes no user, so the result carries "admin" whoever is asking; the caller has to settle
// beforehand that this is right.
base::Result<RepoRef> Store::AdminRepo(const std::string& owner, const std::string& name) {
  base::MutexLock lock(&mu_);
  return RepoLocked(owner, name);
}

// The owner gets "admin" without a look at the grants; anyone else gets exactly what their grant
// row says. An empty user matches neither, since CreateRepo refuses an empty owner and Grant an
// empty user.
base::Result<RepoRef> Store::OpenRepo(const std::string& owner, const std::string& name,
                                      const std::string& user) {
  base::MutexLock lock(&mu_);
  QV_ASSIGN_OR_RETURN(RepoRef r, RepoLocked(owner, name));
  if (user == owner) return r;
  Stmt s(*db_, "SELECT permission FROM grants WHERE repo_id=? AND user=?");
  s.Bind(1, r.id).Bind(2, user);
  QV_ASSIGN_OR_RETURN(bool row, s.Step());
  // Same error and text as for a repository that does not exist, so a user without a grant cannot
  // tell the two apart.
  if (!row) return Fail(NotFound("repository " + owner + "/" + name));
  r.permission = s.Text(0);
  return r;
}

// One row per repository and user: granting "read" and later "write" leaves a single row with
// "write". "admin" cannot be granted and belongs to the owner.
base::Status Store::Grant(const std::string& owner, const std::string& name,
                          const std::string& user, const std::string& permission) {
  if (permission != "read" && permission != "write") {
    return Fail(Invalid(fmt::format("permission must be read or write, not {:?}", permission)));
  }
  if (user.empty()) return Fail(Invalid("empty user name"));
  base::MutexLock lock(&mu_);
  QV_ASSIGN_OR_RETURN(RepoRef r, RepoLocked(owner, name));
  Stmt s(*db_,
         "INSERT INTO grants(repo_id,user,permission) VALUES(?,?,?) "
         "ON CONFLICT(repo_id,user) DO UPDATE SET permission=excluded.permission");
  s.Bind(1, r.id).Bind(2, user).Bind(3, permission);
  return s.Run();
}

// An empty name means the active snapshot. After "v1" is activated, '' resolves to v1, while
// "live" still finds the live snapshot. The name is bound twice because the CASE has two separate
// placeholders for it.
base::Result<int64_t> Store::SnapshotId(int64_t repo_id, const std::string& name) {
  base::MutexLock lock(&mu_);
  Stmt s(*db_,
         "SELECT s.id FROM snapshots s JOIN repos r ON r.id=s.repo_id "
         "WHERE r.id=? AND s.name=(CASE WHEN ?='' THEN r.active_snapshot ELSE ? END)");
  s.Bind(1, repo_id).Bind(2, name).Bind(3, name);
  QV_ASSIGN_OR_RETURN(bool row, s.Step());
  if (!row) return Fail(NotFound(fmt::format("snapshot {:?}", name)));
  return s.Int(0);
}

// Copies the active snapshot, whatever its name, into a new one without activating it. Only rows
// are copied: the new inodes name the same blob oids, and repo_blobs belongs to the repository, so
// no file content is duplicated.
base::Status Store::CreateSnapshot(const std::string& owner, const std::string& name,
                                   const std::string& snapshot) {
  if (!ValidName(snapshot)) return Fail(Invalid(fmt::format("bad snapshot name {:?}", snapshot)));
  base::MutexLock lock(&mu_);
  QV_ASSIGN_OR_RETURN(RepoRef r, RepoLocked(owner, name));
  Tx tx(*db_);
  QV_TRY(tx.status());
  Stmt cur(*db_,
           "SELECT s.id FROM snapshots s JOIN repos r ON r.id=s.repo_id "
           "WHERE r.id=? AND s.name=r.active_snapshot");
  cur.Bind(1, r.id);
  QV_ASSIGN_OR_RETURN(bool row, cur.Step());
  if (!row) return Fail(NotFound("active snapshot"));
  int64_t from = cur.Int(0);
  Stmt exists(*db_, "SELECT 1 FROM snapshots WHERE repo_id=? AND name=?");
  exists.Bind(1, r.id).Bind(2, snapshot);
  QV_ASSIGN_OR_RETURN(bool dup, exists.Step());
  if (dup) return Fail(HttpErrorf(409, "EEXIST", "snapshot {} exists", snapshot));
  Stmt ins(*db_, "INSERT INTO snapshots(repo_id,name,created_ns) VALUES(?,?,?)");
  ins.Bind(1, r.id).Bind(2, snapshot).Bind(3, clock_());
  QV_TRY(ins.Run());
  // Read before the copies below, since each inserted row moves the connection's last row id on.
  int64_t to = db_->LastInsertId();
  // The inode rows get new ids but keep their inode_id, which is unique within a snapshot and is
  // what the next statement joins on. That is why inodes are copied before entries.
  Stmt copy_inodes(*db_,
                   "INSERT INTO inodes(snapshot_id,inode_id,kind,mode,uid,gid,flags,size,blob_oid,"
                   "encoding,target,dev_major,dev_minor,mime,binary,xattrs,nlink,mtime_ns,atime_ns,"
                   "ctime_ns,crtime_ns) SELECT ?,inode_id,kind,mode,uid,gid,flags,size,blob_oid,"
                   "encoding,target,dev_major,dev_minor,mime,binary,xattrs,nlink,mtime_ns,atime_ns,"
                   "ctime_ns,crtime_ns FROM inodes WHERE snapshot_id=?");
  copy_inodes.Bind(1, to).Bind(2, from);
  QV_TRY(copy_inodes.Run());
  // Copied entries must point to the new inode rows. If row 5 with inode_id "a" was copied as row
  // 9, `oi` finds row 5 from the old entry, `ni` finds row 9 by "a", and the new entry gets ino 9.
  // Two entries sharing an inode share its copy too, so hard links survive. The numbered ?1 lets
  // one bound value serve twice.
  Stmt copy_entries(*db_,
                    "INSERT INTO entries(snapshot_id,path,parent,name,ino,lc_message,lc_author,"
                    "lc_at_ns) SELECT ?1,e.path,e.parent,e.name,ni.id,e.lc_message,e.lc_author,"
                    "e.lc_at_ns FROM entries e JOIN inodes oi ON oi.id=e.ino "
                    "JOIN inodes ni ON ni.snapshot_id=?1 AND ni.inode_id=oi.inode_id "
                    "WHERE e.snapshot_id=?2");
  copy_entries.Bind(1, to).Bind(2, from);
  QV_TRY(copy_entries.Run());
  return tx.Commit();
}

base::Status Store::ActivateSnapshot(const std::string& owner, const std::string& name,
                                     const std::string& snapshot) {
  base::MutexLock lock(&mu_);
  QV_ASSIGN_OR_RETURN(RepoRef r, RepoLocked(owner, name));
  // active_snapshot is plain text without a foreign key, so the database would accept an unknown
  // name, and later lookups with an empty name would then find nothing.
  Stmt exists(*db_, "SELECT 1 FROM snapshots WHERE repo_id=? AND name=?");
  exists.Bind(1, r.id).Bind(2, snapshot);
  QV_ASSIGN_OR_RETURN(bool row, exists.Step());
  if (!row) return Fail(NotFound(fmt::format("snapshot {:?}", snapshot)));
  Stmt s(*db_, "UPDATE repos SET active_snapshot=? WHERE id=?");
  s.Bind(1, snapshot).Bind(2, r.id);
  return s.Run();
}

// True only if this repository has the oid recorded and the blob is present in the directory. All
// repositories share that directory, so the row is what ties a blob to this one; without it the
// directory is not asked.
base::Result<bool> Store::RepoHasBlob(int64_t repo_id, const std::string& oid) {
  base::MutexLock lock(&mu_);
  Stmt s(*db_, "SELECT 1 FROM repo_blobs WHERE repo_id=? AND oid=?");
  s.Bind(1, repo_id).Bind(2, oid);
  QV_ASSIGN_OR_RETURN(bool row, s.Step());
  return row && blobs_.Has(oid);
}

// Adding the same oid again succeeds and keeps the size stored first. OR IGNORE does not cover
// foreign keys, so an unknown repo_id still fails.
base::Status Store::AddRepoBlob(int64_t repo_id, const std::string& oid, int64_t size) {
  base::MutexLock lock(&mu_);
  Stmt s(*db_, "INSERT OR IGNORE INTO repo_blobs(repo_id,oid,size) VALUES(?,?,?)");
  s.Bind(1, repo_id).Bind(2, oid).Bind(3, size);
  return s.Run();
}

// Records the whole list or nothing: an error on one blob rolls back those before it, and the
// batch costs one commit instead of one per row. Duplicates are skipped, and an empty list
// succeeds.
base::Status Store::AddRepoBlobs(int64_t repo_id, const BlobList& blobs) {
  base::MutexLock lock(&mu_);
  Tx tx(*db_);
  QV_TRY(tx.status());
  Stmt s(*db_, "INSERT OR IGNORE INTO repo_blobs(repo_id,oid,size) VALUES(?,?,?)");
  for (const auto& [oid, size] : blobs) {
    // The one statement serves every row, and after a run SQLite takes new bindings only once it
    // has been reset.
    s.Reset();
    s.Bind(1, repo_id).Bind(2, oid).Bind(3, size);
    QV_TRY(s.Run());
  }
  return tx.Commit();
}

}  // namespace quorvel::server
