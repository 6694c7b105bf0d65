/*
 * Reads mirror nodes back after local changes and picks inode ids for paths. Peek and
 * QueryAfterApply normalise their path; the Tx functions match it as given, so their callers must
 * pass the stored form.
 */
#include "cache/local_rows.h"

#include "cache/cache.h"
#include "cache/schema.h"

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
  // Excluding the path itself lets it keep an id its own entry already names.
  QV_ASSIGN_OR_RETURN(bool shared,
                      Exists(tx, "SELECT 1 FROM entries WHERE inode_id=? AND path<>?", id, path));
  if (!shared) return id;
  // Numbering starts at 2 and tests inodes, not entries, so an inode row without an entry also
  // blocks its id. If /b still names pending:/a, path /a tries pending:/a#2, then pending:/a#3.
  for (int n = 2;; ++n) {
    std::string candidate = id + "#" + std::to_string(n);
    QV_ASSIGN_OR_RETURN(bool taken, Exists(tx, "SELECT 1 FROM inodes WHERE inode_id=?", candidate));
    if (!taken) return candidate;
  }
}

}  // namespace quorvel::cache
