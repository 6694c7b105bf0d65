/*
 * Writes records into `inodes` and `entries` and maintains the stamps and absences that go with
 * them. An inode row may outlive its last entry, so callers that drop or rebind names follow up
 * with a prune for known ids or OrphanCleanup for the whole table. Rebinding is split into small
 * steps that the caller combines within one transaction.
 */
#include "cache/mirror/node_rows.h"

#include "cache/db/schema.h"
#include "cache/mirror/node.h"
#include "cache/mirror/statements.h"

namespace quorvel::cache {

// The inode is written before the entry that names it, and the absence goes last, so a committed
// record leaves no path both present and recorded as absent.
Status UpsertEntry(Tx& tx, int64_t fetched_ns, const api::Entry& e) {
  Db& db = tx.db();
  QV_TRY(db.ExecTx(tx, kUpsertInode, e.inode_id, e.kind, e.mode, e.uid, e.gid, e.flags,
                   EncodeXattrs(e.xattrs), e.blob_oid, e.target, e.dev_major, e.dev_minor,
                   e.encoding, e.size, e.mime, e.binary ? 1 : 0, e.nlink, ParseTS(e.mtime),
                   ParseTS(e.atime), ParseTS(e.ctime), ParseTS(e.crtime), e.last_change_message,
                   e.last_change_author, ParseTS(e.last_change_at)));
  QV_TRY(db.ExecTx(tx, kUpsertEntry, e.path, e.parent_path, e.name, e.inode_id, fetched_ns));
  return ForgetAbsenceTx(tx, e.path);
}

Status OrphanCleanup(Tx& tx) {
  QV_TRY(tx.db().ExecTx(tx,
                        "DELETE FROM inodes WHERE inode_id NOT IN (SELECT inode_id FROM entries)"));
  return {};
}

Status PruneInodesTx(Tx& tx, const std::vector<std::string>& inode_ids) {
  for (const std::string& id : inode_ids) {
    // PruneInodeTx accepts the empty id, which the placeholder root uses; here it can also mean
    // that a path had no inode to prune.
    if (id.empty()) continue;
    QV_TRY(PruneInodeTx(tx, id));
  }
  return {};
}

Result<bool> PruneInodeTx(Tx& tx, std::string_view inode_id) {
  QV_ASSIGN_OR_RETURN(ExecResult gone, tx.db().ExecTx(tx, kPruneInode, inode_id, inode_id));
  return gone.rows_affected > 0;
}

// The insert leaves `ino` out; SetInodeNumberTx can assign a particular number afterwards. It is a
// plain insert, not an upsert, so the id should not have a row yet.
Status InsertPlaceholderInodeTx(Tx& tx, std::string_view inode_id) {
  QV_TRY(tx.db().ExecTx(tx,
                        "INSERT INTO inodes(inode_id,kind,mode,uid,gid,flags,size,mime,binary,"
                        "nlink,mtime_ns,atime_ns,ctime_ns,crtime_ns,lc_at_ns) "
                        "VALUES(?,'file',0,0,0,0,0,'',0,1,0,0,0,0,0)",
                        inode_id));
  return {};
}

Status RenameInodeOfEntriesTx(Tx& tx, std::string_view from_id, std::string_view to_id) {
  QV_TRY(tx.db().ExecTx(tx, "UPDATE entries SET inode_id=? WHERE inode_id=?", to_id, from_id));
  return {};
}

Status SetEntryInodeTx(Tx& tx, std::string_view path, std::string_view inode_id) {
  QV_TRY(tx.db().ExecTx(tx, "UPDATE entries SET inode_id=? WHERE path=?", inode_id, path));
  return {};
}

Status SetInodeNumberTx(Tx& tx, std::string_view inode_id, int64_t ino) {
  QV_TRY(tx.db().ExecTx(tx, "UPDATE inodes SET ino=? WHERE inode_id=?", ino, inode_id));
  return {};
}

Status RecordAbsenceTx(Tx& tx, std::string_view path, int64_t now) {
  QV_TRY(tx.db().ExecTx(tx, kUpsertNegative, path, now));
  return {};
}

Status ForgetAbsenceTx(Tx& tx, std::string_view path) {
  QV_TRY(tx.db().ExecTx(tx, kDeleteNegativeOfPath, path));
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
  // COUNT yields a row even for an empty table, so an error here means that the query itself
  // failed.
  if (row.Err()) return base::Fail(*row.Err());
  if (row.Int64(0) > 0) {
    // The extra condition limits the update to a root whose parent or name differs, leaving a
    // correct row untouched.
    QV_TRY(
        db.Exec("UPDATE entries SET parent_path='', name='/' WHERE path='/' AND (parent_path!='' "
                "OR name!='/')"));
    return {};
  }
  QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
  QV_TRY(UpsertEntry(tx, 0, PlaceholderRoot()));
  return tx.Commit();
}

Status SetDirListedTx(Tx& tx, std::string_view path, int64_t now) {
  QV_TRY(tx.db().ExecTx(tx, "UPDATE entries SET dir_listed_at_ns=? WHERE path=?", now, path));
  return {};
}

// SplitPath normalises its input, so "unlisted/x/" leads to the parent "/unlisted".
Status BumpParentListedTx(Tx& tx, std::string_view path, int64_t now) {
  auto [parent, name] = SplitPath(path);
  QV_TRY(tx.db().ExecTx(tx, kBumpListed, now, parent));
  return {};
}

Status StampWalkedTreeTx(Tx& tx, int64_t stamp) {
  Db& db = tx.db();
  // Directories are found through their inode's kind; the root is also matched by path, so it is
  // stamped whatever its inode row says. Other entries keep their fetch stamps.
  QV_TRY(db.ExecTx(tx,
                   "UPDATE entries SET dir_listed_at_ns=? WHERE path='/' OR "
                   "inode_id IN (SELECT inode_id FROM inodes WHERE kind='dir')",
                   stamp));
  QV_TRY(db.ExecTx(tx, "UPDATE entries SET fetched_at_ns=? WHERE path='/'", stamp));
  return {};
}

}  // namespace quorvel::cache
