/*
 * Reads, merges and extends the journal tables. CoalesceTx collects a path's rows and link
 * position, lets Coalesce decide, then rewrites or deletes rows; it never adds one, so inserting
 * through InsertTx is a separate step for the caller. Methods ending in Tx run inside the caller's
 * transaction and neither commit nor roll back, while the others query the connection directly.
 */
#include "cache/journal.h"

#include <algorithm>

#include "cache/db.h"
#include "cache/node.h"

namespace quorvel::cache {

namespace {

// UNION, unlike UNION ALL, removes duplicates across both halves. There is no filter on flushing,
// so ids of rows being flushed stay listed.
constexpr std::string_view kSelectNeeded =
    "SELECT oid FROM journal WHERE oid IS NOT NULL AND oid<>'' UNION SELECT oid FROM journal_blobs";
constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM journal";

}  // namespace

base::Result<std::vector<JournalRow>> Journal::RowsOfPathTx(Tx& tx, const std::string& path) {
  std::vector<JournalRow> out;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx, kSelectJournalOfPath, path));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    out.push_back(JournalRow{rows.Int64(0), rows.Text(1), rows.Text(2), rows.Int64(3)});
  }
  return out;
}

// The path is compared as given with normalised link targets, so it must already be normalised.
base::Result<int64_t> Journal::LinkSeqTx(Tx& tx, const std::string& path) {
  int64_t seq = 0;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx, kSelectJournalLinks));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    auto e = api::DecodeJson<api::SnapshotEntry>(rows.TextView(1));
    if (e && NormalizePath(e->target) == path) seq = std::max(seq, rows.Int64(0));
  }
  return seq;
}

base::Result<PathOrigin> Journal::PathOriginTx(Tx& tx, std::string_view path) {
  std::string p = NormalizePath(path);
  QV_ASSIGN_OR_RETURN(std::vector<JournalRow> rows, RowsOfPathTx(tx, p));
  QV_ASSIGN_OR_RETURN(int64_t link_seq, LinkSeqTx(tx, p));
  return OriginOf(rows, link_seq);
}

base::Result<std::vector<RemovedRow>> Journal::DropRowsTx(Tx& tx, const std::string& path,
                                                          std::span<const JournalRow> rows) {
  std::vector<RemovedRow> removed;
  const std::string parent = SplitPath(path).first;
  for (const JournalRow& r : rows) {
    QV_ASSIGN_OR_RETURN(ExecResult del, db_->ExecTx(tx, kDeleteJournalRow, r.seq));
    if (del.rows_affected == 0) continue;  // claimed by the flusher meanwhile
    QV_TRY(db_->ExecTx(tx, kDeleteJournalBlobsOfRow, r.seq));
    // Reached only when this call deleted the row, so the result leaves out rows that had already
    // gone.
    removed.push_back(RemovedRow{path, parent, r.size});
  }
  return removed;
}

base::Result<CoalesceOutcome> Journal::CoalesceTx(Tx& tx, const api::SnapshotEntry& change) {
  const std::string path = NormalizePath(change.path);
  QV_ASSIGN_OR_RETURN(std::vector<JournalRow> rows, RowsOfPathTx(tx, path));
  // Only a file or a delete of a path with queued rows can depend on links.
  int64_t link_seq = 0;
  if (!rows.empty() && (change.kind == "file" || change.kind == "delete")) {
    QV_ASSIGN_OR_RETURN(link_seq, LinkSeqTx(tx, path));
  }
  Coalesced c = Coalesce(rows, link_seq, change);

  CoalesceOutcome out;
  out.insert = c.insert;
  out.store = std::move(c.store);
  if (c.rewrite) {
    // A failure after this rewrite leaves it in the transaction, so the caller must roll back to
    // undo it.
    QV_TRY(db_->ExecTx(tx, kRewriteJournalPayload, c.rewrite->payload, c.rewrite->seq));
  }
  if (!c.drop.empty()) {
    std::vector<JournalRow> drop;
    for (const JournalRow& r : rows) {
      // binary_search needs c.drop in ascending order; an unsorted list could leave a row behind.
      // With rows 3, 5 and 8 and drop {3, 8}, rows 3 and 8 are copied.
      if (std::binary_search(c.drop.begin(), c.drop.end(), r.seq)) drop.push_back(r);
    }
    QV_ASSIGN_OR_RETURN(out.removed, DropRowsTx(tx, path, drop));
  }
  return out;
}

base::Result<int64_t> Journal::InsertTx(Tx& tx, const NewJournalRow& row,
                                        std::span<const std::string> chunk_oids) {
  QV_ASSIGN_OR_RETURN(ExecResult ins,
                      db_->ExecTx(tx, kInsertJournal, row.path, row.parent, row.kind, row.oid,
                                  row.size, row.payload, row.created_ns));
  for (const std::string& oid : chunk_oids) {
    // The journal row goes first because its new id keys the blob rows: id 12 with two chunk ids
    // gives two rows with seq 12.
    QV_TRY(db_->ExecTx(tx, kInsertJournalBlob, ins.last_insert_id, oid));
  }
  return ins.last_insert_id;
}

base::Result<int64_t> Journal::CountRows() {
  Row r = db_->QueryRow(kCountRows);
  // QueryRow returns no Result, so a failure shows only through Err and must be checked before the
  // column is read.
  if (r.Err()) return base::Fail(*r.Err());
  return r.Int64(0);
}

base::Result<std::vector<Journal::RowSummary>> Journal::Summaries() {
  std::vector<RowSummary> out;
  QV_ASSIGN_OR_RETURN(Rows rows,
                      db_->Query("SELECT seq,path,parent,size FROM journal ORDER BY seq"));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    out.push_back(RowSummary{rows.Int64(0), rows.Text(1), rows.Text(2), rows.Int64(3)});
  }
  return out;
}

base::Result<std::vector<std::string>> Journal::NeededObjectIds() {
  std::vector<std::string> ids;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->Query(kSelectNeeded));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    ids.push_back(rows.Text(0));
  }
  return ids;
}

}  // namespace quorvel::cache
