// The initial walk of the service's whole tree into the mirror (Seed of the
// façade).
#include "cache/cache.h"
#include "cache/cache_parts.h"

namespace quorvel::cache {

Status Cache::Seed(const base::Context& ctx) {
  Db& db = *parts_->db;
  // One stamp for every row written and every comparison made: a row
  // written by anyone else meanwhile is newer and survives the clean-up.
  const int64_t stamp = parts_->env.Now();
  std::string cursor;
  while (true) {
    QV_ASSIGN_OR_RETURN(api::TreePage page, parts_->src->Tree(ctx, cursor, 0));
    {
      QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
      // A record that cannot be held is skipped (and logged); the rest of
      // the page is applied.
      for (const std::string& what : page.skipped) parts_->mirror->NoteSkipped(what);
      for (const api::Entry& e : page.entries) {
        if (parts_->mirror->Holdable(e)) QV_TRY(UpsertEntry(tx, stamp, e));
      }
      QV_TRY(tx.Commit());
    }
    // An empty cursor would start the walk over: it ends the walk as an
    // absent one does.
    if (!page.next_cursor || page.next_cursor->empty()) break;
    cursor = std::move(*page.next_cursor);
  }

  QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
  QV_TRY(db.ExecTx(tx, "DELETE FROM entries WHERE fetched_at_ns < ? AND path != '/'", stamp));
  QV_TRY(OrphanCleanup(tx));
  QV_TRY(db.ExecTx(tx, "DELETE FROM negatives"));
  QV_TRY(db.ExecTx(tx,
                   "UPDATE entries SET dir_listed_at_ns=? WHERE path='/' OR "
                   "inode_id IN (SELECT inode_id FROM inodes WHERE kind='dir')",
                   stamp));
  QV_TRY(db.ExecTx(tx, "UPDATE entries SET fetched_at_ns=? WHERE path='/'", stamp));
  return tx.Commit();
}

}  // namespace quorvel::cache
