/*
 * Keeps two tables in step while names come and go: `entries` maps a path to an inode id, and
 * `inodes` holds the attributes and link count shared by the names of one inode. A removal that
 * also settles inode rows reads the affected ids first, then deletes entries, because a deleted
 * entry can no longer tell which inode it named. Moves rewrite path text in `entries` and leave
 * `inodes` alone. Subtrees are picked by a text range over paths, not by following parents.
 */
#include "cache/mirror/namespace_rows.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cache/db/schema.h"
#include "cache/mirror/local_rows.h"
#include "cache/mirror/node.h"
#include "cache/mirror/node_rows.h"
#include "cache/mirror/statements.h"

namespace quorvel::cache {

namespace {

// Inode id → how many of the entries about to be removed name it.
using NamesLost = std::map<std::string, int64_t>;

// Counts the inode ids named by the path (with `subtree`, also by the paths
// below it); empty ids are skipped. The rows are read to the end before
// anything else runs.
Result<NamesLost> CollectTx(Tx& tx, std::string_view path, bool subtree) {
  const std::string p(path);
  // For "/a" the bounds are "/a/" and "/a0", so siblings that merely share the prefix, such as
  // "/ab" or "/a-b", fall outside them.
  Result<Rows> rows = subtree ? tx.db().QueryTx(tx, kSelectSubtreeInodes, p, p + "/", p + "0")
                              : tx.db().QueryTx(tx, kSelectEntryInode, p);
  if (!rows) return std::unexpected(rows.error());
  NamesLost lost;
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) break;
    if (rows->IsNull(0)) continue;
    std::string id = rows->Text(0);
    // The placeholder root carries the empty id. Two hard links of one inode inside the subtree
    // end up as a count of 2.
    if (!id.empty()) lost[id]++;
  }
  return lost;
}

// Each inode that still has a row loses the links of its removed names,
// keeping at least one: it is still named elsewhere, or it would have been
// pruned. With `now`, its ctime moves there too.
Status DropLinksTx(Tx& tx, const NamesLost& lost, std::optional<int64_t> now = std::nullopt) {
  // With 3 links and 2 names lost the count becomes 1; with 1 link and 1 lost it stays at 1.
  // Without `now` the COALESCE keeps the stored ctime, and an id whose row was already pruned
  // matches nothing.
  for (const auto& [id, n] : lost) {
    QV_TRY(tx.db().ExecTx(
        tx, "UPDATE inodes SET nlink=MAX(1,nlink-?),ctime_ns=COALESCE(?,ctime_ns) WHERE inode_id=?",
        n, now, id));
  }
  return {};
}

std::vector<std::string> Ids(const NamesLost& lost) {
  std::vector<std::string> ids;
  ids.reserve(lost.size());
  for (const auto& [id, n] : lost) ids.push_back(id);
  return ids;
}

}  // namespace

// The id is read before the entry goes, and pruning comes last because an inode still named by
// this entry would be kept. Unlike RemoveFromMirrorTx, this leaves the link count of a surviving
// inode as it was.
Status DropPathTx(Tx& tx, std::string_view path) {
  std::string inode_id;
  if (auto id = InodeIdForPathTx(tx, path)) {
    inode_id = std::move(*id);
  } else if (id.error().Is(ErrNoRows)) {
    return {};
  } else {
    return base::Fail(id.error());
  }
  QV_TRY(tx.db().ExecTx(tx, kDeleteEntry, path));
  return PruneInodesTx(tx, {inode_id});
}

// A caller that needs the inode ids of these entries must collect them before this call.
Status DeleteSubtreeTx(Tx& tx, std::string_view path) {
  const std::string p(path);
  QV_TRY(tx.db().ExecTx(tx, kDeleteEntry, p));
  QV_TRY(tx.db().ExecTx(tx, kDeleteSubtreeEntries, p + "/", p + "0"));
  return {};
}

Status DeleteSubtreeUnlinkTx(Tx& tx, std::string_view path) {
  // The counts have to be taken before the delete, which removes the rows they come from.
  QV_ASSIGN_OR_RETURN(NamesLost lost, CollectTx(tx, path, true));
  QV_TRY(DeleteSubtreeTx(tx, path));
  return DropLinksTx(tx, lost);
}

// The floor of 2 is the link count of a directory without subdirectories: 2 with -1 stays 2, 3
// with -1 gives 2, and 2 with +1 gives 3. The kind test keeps a parent row that is not a directory
// unchanged.
Status FolderChangedTx(Tx& tx, std::string_view path, int64_t now, int subdirs) {
  QV_TRY(tx.db().ExecTx(tx,
                        "UPDATE inodes SET mtime_ns=?1,ctime_ns=?1,nlink=MAX(2,nlink+?2) WHERE "
                        "inode_id=(SELECT inode_id FROM entries WHERE path=?3) AND kind='dir'",
                        now, subdirs, SplitPath(path).first));
  return BumpParentListedTx(tx, path, now);
}

Result<std::optional<int64_t>> FolderMtimeTx(Tx& tx, std::string_view path) {
  QV_ASSIGN_OR_RETURN(Rows rows, tx.db().QueryTx(tx,
                                                 "SELECT i.mtime_ns FROM entries e JOIN inodes i "
                                                 "ON i.inode_id=e.inode_id WHERE e.path=? AND "
                                                 "i.kind='dir'",
                                                 path));
  QV_ASSIGN_OR_RETURN(bool has, rows.Next());
  // No row covers both a missing path and one that is not a directory, which keeps them apart from
  // a directory whose mtime is 0.
  if (!has) return std::optional<int64_t>();
  return std::optional<int64_t>(rows.Int64(0));
}

Result<bool> IsDirTx(Tx& tx, std::string_view path) {
  QV_ASSIGN_OR_RETURN(Rows rows, tx.db().QueryTx(tx,
                                                 "SELECT 1 FROM entries e JOIN inodes i ON "
                                                 "i.inode_id=e.inode_id WHERE e.path=? AND "
                                                 "i.kind='dir'",
                                                 path));
  return rows.Next();
}

// The order matters: kind and lost names are read while the entries exist, and pruning follows the
// delete so that the link update meets only surviving rows. Say an inode with 3 links is named by
// /d/a, /d/b and /e: removing the subtree /d counts 2 lost names, /e keeps the row, and its link
// count becomes 1.
Status RemoveFromMirrorTx(Tx& tx, std::string_view path, bool subtree, int64_t now) {
  QV_ASSIGN_OR_RETURN(bool dir, IsDirTx(tx, path));
  QV_ASSIGN_OR_RETURN(NamesLost lost, CollectTx(tx, path, subtree));
  if (subtree) {
    QV_TRY(DeleteSubtreeTx(tx, path));
  } else {
    QV_TRY(tx.db().ExecTx(tx, kDeleteEntry, path));
  }
  QV_TRY(PruneInodesTx(tx, Ids(lost)));
  QV_TRY(DropLinksTx(tx, lost, now));
  QV_TRY(RecordAbsenceTx(tx, path, now));
  // A removed directory takes one link from its parent, the one its ".." stood for; other kinds
  // take none.
  return FolderChangedTx(tx, path, now, dir ? -1 : 0);
}

// The link count rises even if the path already named this inode, so call it once per new name.
// `now` is also stored as the entry's fetch stamp.
Status AddNameTx(Tx& tx, std::string_view path, std::string_view inode_id, int64_t now) {
  auto [parent, name] = SplitPath(path);
  Db& db = tx.db();
  QV_TRY(db.ExecTx(tx, kUpsertEntry, path, parent, name, inode_id, now));
  QV_TRY(
      db.ExecTx(tx, "UPDATE inodes SET nlink=nlink+1,ctime_ns=? WHERE inode_id=?", now, inode_id));
  return ForgetAbsenceTx(tx, path);
}

Status MoveEntryTx(Tx& tx, std::string_view from, std::string_view to) {
  auto [parent, name] = SplitPath(to);
  QV_TRY(tx.db().ExecTx(tx, "UPDATE entries SET path=?,parent_path=?,name=? WHERE path=?", to,
                        parent, name, from));
  return {};
}

// `to` must not lie below `from`: the entry moved first would then fall into the range of the
// second statement and be rewritten twice.
Status MoveSubtreeTx(Tx& tx, std::string_view from, std::string_view to) {
  const std::string f(from), t(to);
  QV_TRY(MoveEntryTx(tx, from, to));
  // Below /a: every path from "/a/" up to, not including, "/a0" ('0'
  // follows '/'); the prefix is swapped, and with it the parent's.
  QV_TRY(tx.db().ExecTx(tx,
                        "UPDATE entries SET path=?1||substr(path,length(?2)+1),"
                        "parent_path=?1||substr(parent_path,length(?2)+1) "
                        "WHERE path>=?3 AND path<?4",
                        t, f, f + "/", f + "0"));
  QV_TRY(tx.db().ExecTx(tx, "DELETE FROM negatives WHERE path=? OR (path>=? AND path<?)", t,
                        t + "/", t + "0"));
  return {};
}

// Searches for one counterexample, a directory with listing stamp 0, so a path with no directory
// at or below it counts as movable.
Result<bool> SubtreeMovableTx(Tx& tx, std::string_view path) {
  const std::string p(path);
  QV_ASSIGN_OR_RETURN(Rows rows,
                      tx.db().QueryTx(tx,
                                      "SELECT 1 FROM entries e JOIN inodes i ON "
                                      "i.inode_id=e.inode_id WHERE (e.path=? OR (e.path>=? AND "
                                      "e.path<?)) AND i.kind='dir' AND e.dir_listed_at_ns=0 "
                                      "LIMIT 1",
                                      p, p + "/", p + "0"));
  QV_ASSIGN_OR_RETURN(bool blocked, rows.Next());
  return !blocked;
}

Result<std::vector<std::string>> PendingPathsAtOrBelow(Db& db, std::string_view path) {
  const std::string p(path);
  // For the root the prefix must be empty: "/" would give the bounds "//" and "/0", which miss a
  // child such as "/a", while "" gives "/" and "0", which span every absolute path.
  const std::string below = p == "/" ? "" : p;
  // The LIKE pattern repeats kPendingPrefix and must change with it. Path order puts a directory
  // ahead of what lies below it.
  QV_ASSIGN_OR_RETURN(Rows rows, db.Query("SELECT path FROM entries WHERE (path=? OR (path>=? AND "
                                          "path<?)) AND inode_id LIKE 'pending:%' ORDER BY path",
                                          p, below + "/", below + "0"));
  std::vector<std::string> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    out.push_back(rows.Text(0));
  }
  return out;
}

// The patch lands on the inode row, so other hard links of the same file show it too.
Status PatchLocalMetaTx(Tx& tx, std::string_view path, int64_t now, const api::MetaPatch& patch) {
  QV_ASSIGN_OR_RETURN(std::string id, InodeIdForPathTx(tx, path));
  // One statement per field the patch sets, mode first and ctime last.
  auto set = [&](std::string_view sql, const auto& value) -> Status {
    QV_TRY(tx.db().ExecTx(tx, sql, value, id));
    return {};
  };
  if (patch.mode) QV_TRY(set("UPDATE inodes SET mode=? WHERE inode_id=?", *patch.mode & 07777));
  if (patch.uid) QV_TRY(set("UPDATE inodes SET uid=? WHERE inode_id=?", *patch.uid));
  if (patch.gid) QV_TRY(set("UPDATE inodes SET gid=? WHERE inode_id=?", *patch.gid));
  if (patch.flags) QV_TRY(set("UPDATE inodes SET flags=? WHERE inode_id=?", *patch.flags));
  if (!patch.mtime.empty()) {
    // An empty time means "leave alone", whereas text that ParseTS cannot read is written as 0.
    QV_TRY(set("UPDATE inodes SET mtime_ns=? WHERE inode_id=?", ParseTS(patch.mtime)));
  }
  if (!patch.atime.empty()) {
    QV_TRY(set("UPDATE inodes SET atime_ns=? WHERE inode_id=?", ParseTS(patch.atime)));
  }
  if (patch.xattrs) {
    // The stored set is replaced as a whole, not merged, so attributes absent from the patch
    // disappear.
    QV_TRY(set("UPDATE inodes SET xattrs=? WHERE inode_id=?", EncodeXattrs(*patch.xattrs)));
  }
  return set("UPDATE inodes SET ctime_ns=? WHERE inode_id=?", now);
}

}  // namespace quorvel::cache
