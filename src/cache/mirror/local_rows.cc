#include "cache/mirror/local_rows.h"

#include <vector>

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
  QV_ASSIGN_OR_RETURN(bool shared,
                      Exists(tx, "SELECT 1 FROM entries WHERE inode_id=? AND path<>?", id, path));
  if (!shared) return id;
  for (int n = 2;; ++n) {
    std::string candidate = id + "#" + std::to_string(n);
    QV_ASSIGN_OR_RETURN(bool taken, Exists(tx, "SELECT 1 FROM inodes WHERE inode_id=?", candidate));
    if (!taken) return candidate;
  }
}

base::Result<Node> InsertPending(Db& db, Mirror& mirror, LocalChanges& changes,
                                 std::string_view path, uint32_t mode, int64_t now) {
  const std::string path_n = NormalizePath(path);
  changes.NoteMutation();
  {
    QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
    api::Entry e = SynthEntry(path_n, "file", mode, now);
    QV_ASSIGN_OR_RETURN(e.inode_id, FreshPendingIdTx(tx, path_n));
    std::string before;
    if (auto id = InodeIdForPathTx(tx, path_n)) {
      before = std::move(*id);
    } else if (!id.error().Is(ErrNoRows)) {
      return base::Fail(id.error());
    }
    QV_TRY(UpsertEntry(tx, now, e));
    if (before != e.inode_id) QV_TRY(PruneInodesTx(tx, {before}));
    QV_TRY(BumpParentListedTx(tx, path_n, now));
    QV_TRY(tx.Commit());
  }
  return QueryAfterApply(mirror, path_n);
}

base::Result<int> DropCreationsCutShort(Db& db, int64_t now) {
  QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
  std::vector<std::string> paths;
  {
    QV_ASSIGN_OR_RETURN(
        Rows rows,
        db.QueryTx(tx,
                   "SELECT e.path FROM entries e JOIN inodes i ON i.inode_id=e.inode_id "
                   "WHERE substr(e.inode_id,1,?)=? AND i.kind='file' AND NOT EXISTS "
                   "(SELECT 1 FROM journal j WHERE j.path=e.path AND j.kind IN ('file','link'))",
                   static_cast<int64_t>(kPendingPrefix.size()), std::string(kPendingPrefix)));
    while (true) {
      QV_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      paths.push_back(rows.Text(0));
    }
  }
  for (const std::string& path : paths) QV_TRY(RemoveFromMirrorTx(tx, path, false, now));
  QV_TRY(tx.Commit());
  return static_cast<int>(paths.size());
}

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
