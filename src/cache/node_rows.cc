/*
 * Writes cached file metadata to SQL tables, with paths in `entries` and attributes in `inodes`,
 * joined by `inode_id` so that several paths can share one inode. The functions that take a `Tx`
 * run inside the caller's transaction and leave the commit to it. `EnsureRoot` instead takes the
 * `Db`, and opens and commits its own transaction when it has to insert the root.
 */
#include "cache/node_rows.h"

#include "cache/node.h"
#include "cache/schema.h"

namespace quorvel::cache {

namespace {

// The column list, the placeholders and the arguments bound in `UpsertEntry` must keep the same
// order, 23 of each.
constexpr std::string_view kUpsertInode =
    "INSERT INTO inodes(inode_id,kind,mode,uid,gid,flags,xattrs,blob_oid,target,dev_major,"
    "dev_minor,encoding,size,mime,binary,nlink,mtime_ns,atime_ns,ctime_ns,crtime_ns,lc_message,"
    "lc_author,lc_at_ns) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(inode_id) DO UPDATE SET kind=excluded.kind,mode=excluded.mode,"
    "uid=excluded.uid,gid=excluded.gid,flags=excluded.flags,xattrs=excluded.xattrs,"
    "blob_oid=excluded.blob_oid,target=excluded.target,dev_major=excluded.dev_major,"
    "dev_minor=excluded.dev_minor,encoding=excluded.encoding,size=excluded.size,"
    "mime=excluded.mime,binary=excluded.binary,nlink=excluded.nlink,mtime_ns=excluded.mtime_ns,"
    "atime_ns=excluded.atime_ns,ctime_ns=excluded.ctime_ns,crtime_ns=excluded.crtime_ns,"
    "lc_message=excluded.lc_message,lc_author=excluded.lc_author,lc_at_ns=excluded.lc_at_ns";

// On conflict `dir_listed_at_ns` is not in the SET list, so refreshing an entry keeps its listing
// time.
constexpr std::string_view kUpsertEntry =
    "INSERT INTO entries(path,parent_path,name,inode_id,fetched_at_ns) VALUES(?,?,?,?,?) "
    "ON CONFLICT(path) DO UPDATE SET parent_path=excluded.parent_path,name=excluded.name,"
    "inode_id=excluded.inode_id,fetched_at_ns=excluded.fetched_at_ns";

constexpr std::string_view kDeleteNegative = "DELETE FROM negatives WHERE path=?";

}  // namespace

Status UpsertEntry(Tx& tx, int64_t fetched_ns, const api::Entry& e) {
  Db& db = tx.db();
  QV_TRY(db.ExecTx(tx, kUpsertInode, e.inode_id, e.kind, e.mode, e.uid, e.gid, e.flags,
                   EncodeXattrs(e.xattrs), e.blob_oid, e.target, e.dev_major, e.dev_minor,
                   e.encoding, e.size, e.mime, e.binary ? 1 : 0, e.nlink, ParseTS(e.mtime),
                   ParseTS(e.atime), ParseTS(e.ctime), ParseTS(e.crtime), e.last_change_message,
                   e.last_change_author, ParseTS(e.last_change_at)));
  QV_TRY(db.ExecTx(tx, kUpsertEntry, e.path, e.parent_path, e.name, e.inode_id, fetched_ns));
  // The path now exists, so a row in `negatives` for it would contradict the new entry.
  QV_TRY(db.ExecTx(tx, kDeleteNegative, e.path));
  return {};
}

// Works from the current `entries` rows, so run it after paths are removed or moved to another
// inode; an inode survives while one path still refers to it.
Status OrphanCleanup(Tx& tx) {
  QV_TRY(tx.db().ExecTx(tx, "DELETE FROM inodes WHERE inode_id NOT IN (SELECT inode_id FROM entries)"));
  return {};
}

Status PruneInodesTx(Tx& tx, const std::vector<std::string>& inode_ids) {
  for (const std::string& id : inode_ids) {
    // Empty ids are skipped; a failure on a later id returns at once, with earlier statements
    // still pending in the caller's transaction.
    if (id.empty()) continue;
    QV_TRY(tx.db().ExecTx(tx, kPruneInode, id, id));
  }
  return {};
}

api::Entry PlaceholderRoot() {
  api::Entry e;
  e.path = "/";
  e.name = "/";
  e.kind = "dir";
  e.mode = 0755;
  e.mime = "application/octet-stream";
  e.nlink = 1;
  return e;
}

Status EnsureRoot(Db& db) {
  Row row = db.QueryRow("SELECT COUNT(*) FROM entries WHERE path='/'");
  if (row.Err()) return base::Fail(*row.Err());
  if (row.Int64(0) > 0) {
    // The extra conditions avoid a write when the root row is already right.
    QV_TRY(db.Exec("UPDATE entries SET parent_path='', name='/' WHERE path='/' AND (parent_path!='' OR name!='/')"));
    return {};
  }
  QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
  // A fetch time of 0 marks the placeholder as older than any row stamped with a current time.
  QV_TRY(UpsertEntry(tx, 0, PlaceholderRoot()));
  return tx.Commit();
}

// If no entry has this path, the UPDATE changes nothing and still returns success.
Status SetDirListedTx(Tx& tx, std::string_view path, int64_t now) {
  QV_TRY(tx.db().ExecTx(tx, "UPDATE entries SET dir_listed_at_ns=? WHERE path=?", now, path));
  return {};
}

Status BumpParentListedTx(Tx& tx, std::string_view path, int64_t now) {
  auto [parent, name] = SplitPath(path);
  QV_TRY(tx.db().ExecTx(tx, kBumpListed, now, parent));
  return {};
}

}  // namespace quorvel::cache
