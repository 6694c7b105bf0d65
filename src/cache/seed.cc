// The initial walk of the service's whole tree into the mirror (Seed of the
// façade).
#include "cache/cache.h"
#include "cache/cache_parts.h"

namespace quorvel::cache {

Status Cache::Seed(const base::Context& ctx, const std::function<void(int64_t entries)>& progress) {
  Db& db = *parts_->db;
  // One stamp for every row written and every comparison made: a row
  // written by anyone else meanwhile is newer and survives the clean-up.
  const int64_t stamp = parts_->env.Now();
  std::string cursor;
  int64_t received = 0;
  while (true) {
    QV_ASSIGN_OR_RETURN(api::TreePage page, parts_->src->Tree(ctx, cursor, 0));
    {
      QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
      // A record that cannot be held is skipped (and logged); the rest of
      // the page is applied.
      for (const std::string& what : page.skipped) parts_->mirror->NoteSkipped(what);
      for (const api::Entry& e : page.entries) {
        // A path with local changes keeps the mirror's row: the service's
        // is older than what the journal still has to send.
        if (!parts_->mirror->Local(e.path) && parts_->mirror->Holdable(e))
          QV_TRY(UpsertEntry(tx, stamp, e));
      }
      QV_TRY(tx.Commit());
    }
    received += static_cast<int64_t>(page.entries.size());
    if (progress) progress(received);
    // An empty cursor would start the walk over: it ends the walk as an
    // absent one does.
    if (!page.next_cursor || page.next_cursor->empty()) break;
    cursor = std::move(*page.next_cursor);
  }

  QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
  // What the walk did not see is gone from the service, and recorded
  // absences are answered by the walk, except where local changes stand.
  QV_TRY(parts_->mirror->DeleteUnseenTreeTx(tx, stamp));
  QV_TRY(OrphanCleanup(tx));
  QV_TRY(parts_->mirror->ForgetAbsencesTx(tx));
  QV_TRY(StampWalkedTreeTx(tx, stamp));
  return tx.Commit();
}

}  // namespace quorvel::cache
