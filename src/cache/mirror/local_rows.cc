/*
 * Ties paths to inode rows for changes made on this side, going from an entry to the inode it
 * names, so that hard links share what is written to that inode. A file created here gets a
 * placeholder inode id: InsertPending obtains it from FreshPendingIdTx, writes the entry, prunes
 * the inode it displaced and commits before reading the node back. The other writers change an
 * existing inode inside the caller's transaction. Functions that bind a path straight into SQL
 * need it normalised already.
 */
#include "cache/mirror/local_rows.h"

#include "cache/db/errors.h"
#include "cache/db/schema.h"
#include "cache/mirror/namespace_rows.h"
#include "cache/mirror/node_rows.h"
#include "cache/mirror/statements.h"

namespace quorvel::cache {

std::optional<Node> Peek(Mirror& mirror, std::string_view path) {
  auto found = mirror.QueryNode(NormalizePath(path));
  if (!found.has_value() || !found->has_value()) return std::nullopt;
  return std::move((*found)->node);
}

base::Result<Node> QueryAfterApply(Mirror& mirror, std::string_view path) {
  QV_ASSIGN_OR_RETURN(std::optional<Mirror::Found> found, mirror.QueryNode(NormalizePath(path)));
  if (!found) return std::unexpected(ErrNotFound);
  return std::move(found->node);
}

// The path is bound as given, so a spelling other than the stored one ends in ErrNoRows.
// InsertPending relies on that error being distinct from a database failure, since it only means
// that the path is new.
base::Result<std::string> InodeIdForPathTx(Tx& tx, std::string_view path) {
  QV_ASSIGN_OR_RETURN(Rows rows, tx.db().QueryTx(tx, kSelectEntryInode, path));
  QV_ASSIGN_OR_RETURN(bool has, rows.Next());
  if (!has) return std::unexpected(ErrNoRows);
  return rows.Text(0);
}

namespace {

// Whether the single-row query finds a row.
template <class... Args>
base::Result<bool> Exists(Tx& tx, std::string_view sql, const Args&... args) {
  QV_ASSIGN_OR_RETURN(Rows rows, tx.db().QueryTx(tx, sql, args...));
  return rows.Next();
}

}  // namespace

base::Result<std::string> FreshPendingIdTx(Tx& tx, std::string_view path) {
  std::string id = std::string(kPendingPrefix) + std::string(path);
  // Only other paths count, so creating the same path again may reuse its own id. Example: /a is
  // created as "pending:/a", linked to /b and removed; /b still names that id, so a new /a gets
  // "pending:/a#2".
  QV_ASSIGN_OR_RETURN(bool shared,
                      Exists(tx, "SELECT 1 FROM entries WHERE inode_id=? AND path<>?", id, path));
  if (!shared) return id;
  // Candidates are checked against inode rows, not entries, so an inode row that no entry names
  // also blocks its number. If "#2" is taken, "#3" is tried next.
  for (int n = 2;; ++n) {
    std::string candidate = id + "#" + std::to_string(n);
    QV_ASSIGN_OR_RETURN(bool taken, InodeExistsTx(tx, candidate));
    if (!taken) return candidate;
  }
}

base::Result<Node> InsertPending(Db& db, Mirror& mirror, LocalChanges& changes,
                                 std::string_view path, uint32_t mode, int64_t now, Owner owner) {
  const std::string path_n = NormalizePath(path);
  // The generation moves before the transaction begins. A guarded applier compares generations
  // inside its own transaction, so one that runs after this insert is sure to see the move and
  // drop its older answer.
  changes.NoteMutation();
  {
    QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
    api::Entry e = SynthEntry(path_n, "file", mode, now, owner);
    QV_ASSIGN_OR_RETURN(e.inode_id, FreshPendingIdTx(tx, path_n));
    std::string before;
    // The old id has to be read before UpsertEntry points the entry at the new one; afterwards
    // nothing would lead to the displaced inode.
    if (auto id = InodeIdForPathTx(tx, path_n)) {
      before = std::move(*id);
    } else if (!id.error().Is(ErrNoRows)) {
      return base::Fail(id.error());
    }
    QV_TRY(UpsertEntry(tx, now, e));
    // When the path keeps its id, the inode just written is the current one and there is nothing
    // to prune.
    if (before != e.inode_id) QV_TRY(PruneInodesTx(tx, {before}));
    QV_TRY(FolderChangedTx(tx, path_n, now));
    QV_TRY(tx.Commit());
  }
  // The block above has ended the transaction, so this reads the committed row through the mirror.
  return QueryAfterApply(mirror, path_n);
}

// Comparing the leading characters with the prefix is an exact test, with no wildcard meaning for
// characters in the id. A pending file with two hard links yields both paths, because the query
// returns one row per entry.
base::Result<std::vector<std::string>> PendingFilePathsTx(Tx& tx) {
  std::vector<std::string> paths;
  QV_ASSIGN_OR_RETURN(
      Rows rows,
      tx.db().QueryTx(tx,
                      "SELECT e.path FROM entries e JOIN inodes i ON "
                      "i.inode_id=e.inode_id WHERE substr(e.inode_id,1,?)=? AND "
                      "i.kind='file'",
                      static_cast<int64_t>(kPendingPrefix.size()), std::string(kPendingPrefix)));
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    paths.push_back(rows.Text(0));
  }
  return paths;
}

base::Result<std::optional<PathInode>> InodeOfPathTx(Tx& tx, std::string_view path) {
  QV_ASSIGN_OR_RETURN(Rows rows, tx.db().QueryTx(tx,
                                                 "SELECT e.inode_id, i.ino FROM entries e JOIN "
                                                 "inodes i ON i.inode_id=e.inode_id WHERE e.path=?",
                                                 path));
  QV_ASSIGN_OR_RETURN(bool has, rows.Next());
  if (!has) return std::optional<PathInode>();
  return std::optional<PathInode>(PathInode{rows.Text(0), rows.Int64(1)});
}

base::Result<bool> InodeExistsTx(Tx& tx, std::string_view inode_id) {
  return Exists(tx, "SELECT 1 FROM inodes WHERE inode_id=?", inode_id);
}

// COUNT yields a row even when nothing matches, so an unknown inode number gives 0 and not
// ErrNoRows.
base::Result<int64_t> NameCountOfIno(Db& db, uint64_t ino) {
  Row r = db.QueryRow(
      "SELECT COUNT(*) FROM entries e JOIN inodes i ON i.inode_id=e.inode_id WHERE i.ino=?",
      static_cast<int64_t>(ino));
  if (r.Err()) return base::Fail(*r.Err());
  return r.Int64(0);
}

// Ordering makes the choice repeatable: if /a, /b and /c share an inode, /b gets /a and /a gets
// /b.
base::Result<std::string> OtherNameOf(Db& db, std::string_view path) {
  Row r = db.QueryRow(
      "SELECT o.path FROM entries e JOIN entries o ON o.inode_id=e.inode_id AND o.path<>e.path "
      "WHERE e.path=? ORDER BY o.path LIMIT 1",
      path);
  if (r.Err()) return base::Fail(*r.Err());
  return r.Text(0);
}

base::Result<bool> HasOtherNameTx(Tx& tx, std::string_view path) {
  return Exists(tx,
                "SELECT 1 FROM entries e JOIN entries o ON o.inode_id=e.inode_id AND "
                "o.path<>e.path WHERE e.path=? LIMIT 1",
                path);
}

// The number is stored without comparing it to the old one, so the last call wins, whichever name
// it came through.
base::Status NoteInodeChangeTx(Tx& tx, std::string_view path, int64_t seq) {
  QV_TRY(tx.db().ExecTx(
      tx,
      "UPDATE inodes SET changed_seq=? WHERE inode_id=(SELECT inode_id FROM entries WHERE path=?)",
      seq, path));
  return {};
}

base::Result<int64_t> InodeChangeSeqTx(Tx& tx, std::string_view path) {
  QV_ASSIGN_OR_RETURN(Rows rows, tx.db().QueryTx(tx,
                                                 "SELECT i.changed_seq FROM entries e JOIN inodes "
                                                 "i ON i.inode_id=e.inode_id WHERE e.path=?",
                                                 path));
  QV_ASSIGN_OR_RETURN(bool found, rows.Next());
  return found ? rows.Int64(0) : 0;
}

// Looking the id up first turns a missing entry into ErrNoRows; a lone UPDATE would match no row
// and still succeed.
base::Status StampLocalWriteTx(Tx& tx, std::string_view path, const LocalWrite& w) {
  QV_ASSIGN_OR_RETURN(std::string inode_id, InodeIdForPathTx(tx, path));
  QV_TRY(tx.db().ExecTx(tx,
                        "UPDATE inodes SET kind='file', blob_oid=?, encoding=?, target=NULL, "
                        "size=?, mtime_ns=?, ctime_ns=?, atime_ns=COALESCE(?, atime_ns) "
                        "WHERE inode_id=?",
                        w.oid, w.encoding, w.size, w.mtime_ns, w.ctime_ns, w.atime_ns, inode_id));
  return {};
}

}  // namespace quorvel::cache
