/*
 * Reads and edits the queue of local changes through SQL on a shared database handle. A local
 * change enters through CoalesceTx, which collects the path's rows and what the mirror knows of
 * it, lets Coalesce decide, and applies the rewrite and drops; InsertTx then appends whatever
 * still needs a row. On the sending side CandidatesTx reads rows, ClaimTx marks them, and each
 * ends in DeleteFlushedTx, RejectTx or Unclaim. The flushing column ties the two sides together:
 * the statements used for coalescing match only flushing=0, while several of the flusher's ignore
 * it.
 */
#include "cache/writeback/journal.h"

#include <algorithm>

#include "cache/db/db.h"
#include "cache/db/schema.h"
#include "cache/mirror/local_rows.h"
#include "cache/mirror/node.h"

namespace quorvel::cache {

namespace {

// UNION, unlike UNION ALL, drops ids that occur in more than one place. The rejected table is
// included so that the objects of a row that was set aside still count as needed.
constexpr std::string_view kSelectNeeded =
    "SELECT oid FROM journal WHERE oid IS NOT NULL AND oid<>'' UNION SELECT oid FROM journal_blobs "
    "UNION SELECT oid FROM journal_rejected_blobs";
constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM journal";

}  // namespace

base::Result<std::vector<JournalRow>> Journal::RowsOfPathTx(Tx& tx, const std::string& path) {
  std::vector<JournalRow> out;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx, kSelectJournalOfPath, path));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    // Columns are read by position, so this must keep the order of kSelectJournalOfPath: seq,
    // kind, payload, size, sent. ClaimTx sets sent and Unclaim leaves it set, so a row that came
    // back to the queue still shows that it may have reached the service.
    out.push_back(
        JournalRow{rows.Int64(0), rows.Text(1), rows.Text(2), rows.Int64(3), rows.Int64(4) != 0});
  }
  return out;
}

base::Result<int64_t> Journal::LinkSeqTx(Tx& tx, const std::string& path) {
  QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx, kSelectJournalLinks, path));
  QV_ASSIGN_OR_RETURN(bool more, rows.Next());
  // MAX without GROUP BY gives one row even when no link matches, holding NULL. The 0 for "no
  // link" then comes from reading that NULL as an integer, not from `more` being false.
  return more ? rows.Int64(0) : 0;
}

// Takes the path in any form and normalises it here; the helpers it calls compare text exactly and
// expect the normalised path.
base::Result<PathOrigin> Journal::PathOriginTx(Tx& tx, std::string_view path) {
  std::string p = NormalizePath(path);
  QV_ASSIGN_OR_RETURN(std::vector<JournalRow> rows, LiveRowsOfPathTx(tx, p));
  QV_ASSIGN_OR_RETURN(int64_t link_seq, LinkSeqTx(tx, p));
  QV_ASSIGN_OR_RETURN(bool named, NamedByServiceTx(tx, p));
  return OriginOf(rows, link_seq, named);
}

base::Result<bool> Journal::NamedByServiceTx(Tx& tx, const std::string& path) {
  base::Result<std::string> id = InodeIdForPathTx(tx, path);
  if (!id) {
    // A path without a mirror entry is an ordinary answer, not a failure; any other database error
    // is passed on.
    if (id.error().Is(ErrNoRows)) return false;
    return base::Fail(id.error());
  }
  return !id->starts_with(kPendingPrefix);
}

// The returned rows are what the caller must take off its counters and pins, so a row that was not
// deleted here must not appear among them.
base::Result<std::vector<RemovedRow>> Journal::DropRowsTx(Tx& tx, const std::string& path,
                                                          std::span<const JournalRow> rows) {
  std::vector<RemovedRow> removed;
  const std::string parent = SplitPath(path).first;
  for (const JournalRow& r : rows) {
    // The row goes before its chunk references because only this statement checks flushing=0. The
    // other order would strip a claimed row of the chunk ids it still needs.
    QV_ASSIGN_OR_RETURN(ExecResult del, db_->ExecTx(tx, kDeleteJournalRow, r.seq));
    if (del.rows_affected == 0) continue;  // claimed by the flusher meanwhile
    QV_TRY(db_->ExecTx(tx, kDeleteJournalBlobsOfRow, r.seq));
    removed.push_back(RemovedRow{path, parent, r.size});
  }
  return removed;
}

// A move row keeps its source path in the target column. For /a/b/c with moves queued from /a at
// seq 5 and from /a/b at seq 9, the result is 9: the latest move that took the path away.
base::Result<int64_t> Journal::MoveSeqOverTx(Tx& tx, const std::string& path) {
  // Moves are rare: one probe of the kind index says whether to look.
  QV_ASSIGN_OR_RETURN(Rows any, db_->QueryTx(tx, kSelectAnyMove));
  QV_ASSIGN_OR_RETURN(bool some, any.Next());
  if (!some) return 0;
  int64_t seq = 0;
  std::vector<std::string> places = ProperAncestors(path);
  places.push_back(path);
  for (const std::string& p : places) {
    QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx, kSelectMoveFrom, p));
    // The HAVING clause of kSelectMoveFrom suppresses the NULL row, so here, unlike in LinkSeqTx,
    // no match means no row.
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (more) seq = std::max(seq, rows.Int64(0));
  }
  return seq;
}

base::Result<std::vector<JournalRow>> Journal::LiveRowsOfPathTx(Tx& tx, const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::vector<JournalRow> rows, RowsOfPathTx(tx, path));
  // Most of the cost is in the move look-ups, which an empty list does not need.
  if (rows.empty()) return rows;
  // Rows queued before a move of the path or a folder above it belong to
  // what now lives under the new name.
  QV_ASSIGN_OR_RETURN(int64_t moved, MoveSeqOverTx(tx, path));
  // With rows 3, 7 and 12 and a move at 9, only 12 stays. Without a move the bound is 0 and
  // nothing is removed.
  std::erase_if(rows, [&](const JournalRow& r) { return r.seq < moved; });
  return rows;
}

// Gathers all facts first, then decides, then writes. It must run before the caller changes the
// mirror, because the checks for a removal read the path's entry as it was before the change.
base::Result<CoalesceOutcome> Journal::CoalesceTx(Tx& tx, const api::SnapshotEntry& change) {
  const std::string path = NormalizePath(change.path);
  QV_ASSIGN_OR_RETURN(std::vector<JournalRow> rows, LiveRowsOfPathTx(tx, path));
  // Only a file or a delete of a path with queued rows can depend on links.
  int64_t link_seq = 0;
  if (!rows.empty() && (change.kind == "file" || change.kind == "delete")) {
    QV_ASSIGN_OR_RETURN(link_seq, LinkSeqTx(tx, path));
  }
  bool named = false;
  bool shared = false;
  // Only a removal asks whether the service knows the inode and whether another name shares it;
  // for other kinds both stay false and the mirror is not read.
  if (!rows.empty() && change.kind == "delete") {
    QV_ASSIGN_OR_RETURN(named, NamedByServiceTx(tx, path));
    QV_ASSIGN_OR_RETURN(shared, HasOtherNameTx(tx, path));
  }
  Coalesced c = Coalesce(rows, link_seq, change, named, shared);

  CoalesceOutcome out;
  out.insert = c.insert;
  out.store = std::move(c.store);
  if (c.rewrite) {
    // Matches by seq and flushing=0, so a claimed row keeps the payload it was sent with.
    QV_TRY(db_->ExecTx(tx, kRewriteJournalPayload, c.rewrite->payload, c.rewrite->seq));
  }
  if (!c.drop.empty()) {
    std::vector<JournalRow> drop;
    for (const JournalRow& r : rows) {
      // The binary search requires c.drop to be in ascending seq order. The full rows are
      // collected because DropRowsTx needs their sizes as well as their seqs.
      if (std::binary_search(c.drop.begin(), c.drop.end(), r.seq)) drop.push_back(r);
    }
    QV_ASSIGN_OR_RETURN(out.removed, DropRowsTx(tx, path, drop));
  }
  return out;
}

// The insert names neither flushing nor sent, so a new row starts with the table's defaults for
// them.
base::Result<int64_t> Journal::InsertTx(Tx& tx, const NewJournalRow& row,
                                        std::span<const std::string> chunk_oids) {
  QV_ASSIGN_OR_RETURN(ExecResult ins,
                      db_->ExecTx(tx, kInsertJournal, row.path, row.parent, row.kind, row.oid,
                                  row.size, row.payload, row.created_ns, row.target));
  // The row has to exist first, since its seq keys the references. The order of insertion matters
  // too: ClaimTx returns chunk ids by rowid.
  for (const std::string& oid : chunk_oids) {
    QV_TRY(db_->ExecTx(tx, kInsertJournalBlob, ins.last_insert_id, oid));
  }
  return ins.last_insert_id;
}

base::Result<int64_t> Journal::CountRows() {
  Row r = db_->QueryRow(kCountRows);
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
    // The inner braces fill the RemovedRow base (path, parent, size), the last value is the seq.
    out.push_back(RowSummary{{rows.Text(1), rows.Text(2), rows.Int64(3)}, rows.Int64(0)});
  }
  return out;
}

// Relies on the removal being appended directly after its move: for a move at seq 41 only row 42
// is looked at, and it counts only if it is a delete of `from`.
base::Result<std::optional<int64_t>> Journal::RowAfterMove(int64_t seq, const std::string& from) {
  QV_ASSIGN_OR_RETURN(Rows rows, db_->Query("SELECT seq FROM journal WHERE seq=? AND "
                                            "kind='delete' AND path=?",
                                            seq + 1, from));
  QV_ASSIGN_OR_RETURN(bool found, rows.Next());
  if (!found) return std::optional<int64_t>();
  return std::optional<int64_t>(rows.Int64(0));
}

base::Result<int64_t> Journal::LastSeqTouching(std::span<const std::string> paths,
                                               std::span<const std::string> subtrees, bool links) {
  int64_t last = 0;
  // Folds one MAX query into `last`. A query that matches nothing yields NULL, which leaves the
  // maximum as it was.
  auto take = [&last](Row r) -> base::Status {
    if (r.Err()) return base::Fail(*r.Err());
    last = std::max(last, r.Int64(0));
    return {};
  };
  for (const std::string& p : paths) {
    QV_TRY(take(db_->QueryRow("SELECT MAX(seq) FROM journal WHERE path=?", p)));
  }
  // Below /a: every path from "/a/" up to, not including, "/a0" ('0' follows '/').
  for (const std::string& t : subtrees) {
    // For the root the prefix must be empty: the range is then "/" to "0", which holds every
    // absolute path below it, whereas "//" would match none. The folder itself is outside the
    // range, so a caller who wants it passes it in `paths`.
    const std::string below = t == "/" ? "" : t;
    QV_TRY(take(db_->QueryRow("SELECT MAX(seq) FROM journal WHERE path>? AND path<?", below + "/",
                              below + "0")));
  }
  if (links) QV_TRY(take(db_->QueryRow("SELECT MAX(seq) FROM journal WHERE kind='link'")));
  return last;
}

namespace {

// "(1,2,3)": the seqs as an IN list (integers only, so written inline).
std::string SeqList(std::span<const int64_t> seqs) {
  std::string out = "(";
  for (size_t i = 0; i < seqs.size(); i++) {
    if (i > 0) out += ",";
    out += std::to_string(seqs[i]);
  }
  return out + ")";
}

}  // namespace

// Clears the claims of every batch, so it must not run while one is in flight: its rows could then
// be coalesced away or claimed again. The sent mark stays.
base::Status Journal::ReleaseClaims() {
  QV_TRY(db_->Exec("UPDATE journal SET flushing=0 WHERE flushing<>0"));
  return {};
}

// Reading claims nothing. Calling ClaimTx in the same transaction keeps the rows from changing
// between the two steps.
base::Result<std::vector<Journal::Candidate>> Journal::CandidatesTx(Tx& tx, int64_t max_seq,
                                                                    int limit) {
  std::vector<Candidate> out;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx,
                                              "SELECT seq,oid,size,payload FROM journal WHERE "
                                              "flushing=0 AND seq<=? ORDER BY seq LIMIT ?",
                                              max_seq, limit));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    Candidate& c = out.emplace_back();
    c.seq = rows.Int64(0);
    // A NULL id stays nullopt, distinct from an empty string.
    if (!rows.IsNull(1)) c.oid = rows.Text(1);
    c.size = rows.Int64(2);
    c.payload = rows.Text(3);
  }
  return out;
}

// Returns only ids from journal_blobs; a row's own object id comes with its Candidate. The update
// does not test flushing, so the seqs should be ones CandidatesTx has just returned.
base::Result<std::vector<std::string>> Journal::ClaimTx(Tx& tx, std::span<const int64_t> seqs) {
  std::vector<std::string> chunks;
  if (seqs.empty()) return chunks;
  const std::string in = SeqList(seqs);
  // Once claimed, a row may reach the service whatever the flusher hears
  // back: an answer lost after the service applied the batch looks like a
  // failure.
  QV_TRY(db_->ExecTx(tx, "UPDATE journal SET flushing=1,sent=1 WHERE seq IN " + in));
  QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx, "SELECT oid FROM journal_blobs WHERE seq IN " +
                                                      in + " ORDER BY rowid"));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    if (std::string oid = rows.Text(0); !oid.empty()) chunks.push_back(std::move(oid));
  }
  return chunks;
}

// Makes the rows visible to coalescing and to CandidatesTx again. Seqs whose rows are gone simply
// match nothing.
base::Status Journal::Unclaim(std::span<const int64_t> seqs) {
  if (seqs.empty()) return {};
  QV_TRY(db_->Exec("UPDATE journal SET flushing=0 WHERE seq IN " + SeqList(seqs)));
  return {};
}

// Has no flushing condition, unlike DropRowsTx, because the row to delete is normally still
// claimed.
base::Status Journal::DeleteFlushedTx(Tx& tx, int64_t seq) {
  QV_TRY(db_->ExecTx(tx, kDeleteJournalBlobsOfRow, seq));
  QV_TRY(db_->ExecTx(tx, "DELETE FROM journal WHERE seq=?", seq));
  return {};
}

// Copies the row and its references before deleting them, all in the caller's transaction, so a
// failure part way can be rolled back as a whole. A row with id X and chunks Y and Z leaves three
// entries in journal_rejected_blobs.
base::Result<std::optional<RemovedRow>> Journal::RejectTx(Tx& tx, int64_t seq,
                                                          std::string_view reason, int64_t now) {
  RemovedRow row;
  std::optional<std::string> oid;
  std::string payload;
  {
    // The block ends the cursor before the writes below begin; what they need is copied out first.
    QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx,
                                                "SELECT path,parent,size,oid,payload FROM journal "
                                                "WHERE seq=?",
                                                seq));
    QV_ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) return std::optional<RemovedRow>();
    row = RemovedRow{rows.Text(0), rows.Text(1), rows.Int64(2)};
    if (!rows.IsNull(3)) oid = rows.Text(3);
    payload = rows.Text(4);
  }
  QV_TRY(db_->ExecTx(tx,
                     "INSERT OR REPLACE INTO journal_rejected(seq,path,payload,reason,rejected_ns) "
                     "VALUES(?,?,?,?,?)",
                     seq, row.path, payload, reason, now));
  if (oid && !oid->empty()) {
    QV_TRY(db_->ExecTx(tx, "INSERT INTO journal_rejected_blobs(seq,oid) VALUES(?,?)", seq, *oid));
  }
  // Must precede DeleteFlushedTx, which empties journal_blobs for this seq.
  QV_TRY(db_->ExecTx(tx,
                     "INSERT INTO journal_rejected_blobs(seq,oid) SELECT seq,oid FROM "
                     "journal_blobs WHERE seq=?",
                     seq));
  QV_TRY(DeleteFlushedTx(tx, seq));
  return std::optional<RemovedRow>(std::move(row));
}

base::Result<std::vector<int64_t>> Journal::SeqsNamingTx(Tx& tx, std::span<const int64_t> seqs,
                                                         const std::string& oid) {
  std::vector<int64_t> out;
  if (seqs.empty()) return out;
  const std::string in = SeqList(seqs);
  // UNION lists a row once even if it names the id both as its own and as a chunk. There is no
  // ORDER BY, so callers should not count on an order.
  QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx,
                                              "SELECT seq FROM journal WHERE seq IN " + in +
                                                  " AND oid=? UNION SELECT seq FROM journal_blobs "
                                                  "WHERE seq IN " +
                                                  in + " AND oid=?",
                                              oid, oid));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    out.push_back(rows.Int64(0));
  }
  return out;
}

base::Result<int64_t> Journal::CountOfPathTx(Tx& tx, const std::string& path) {
  QV_ASSIGN_OR_RETURN(Rows rows,
                      db_->QueryTx(tx, "SELECT COUNT(*) FROM journal WHERE path=?", path));
  // COUNT without GROUP BY always yields one row, so only an error matters here, not the flag.
  QV_TRY(rows.Next());
  return rows.Int64(0);
}

base::Result<int64_t> Journal::LastSeqOfPathTx(Tx& tx, const std::string& path) {
  QV_ASSIGN_OR_RETURN(
      Rows rows, db_->QueryTx(tx, "SELECT IFNULL(MAX(seq),0) FROM journal WHERE path=?", path));
  QV_TRY(rows.Next());
  return rows.Int64(0);
}

base::Result<bool> Journal::HoldsSeqTx(Tx& tx, int64_t seq) {
  QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx, "SELECT 1 FROM journal WHERE seq=?", seq));
  return rows.Next();
}

// With a file at seq 4 and a delete at 6 the answer is false; a link at 9 makes it true. Without a
// delete the bound is 0, so any file or link row counts.
base::Result<bool> Journal::BringsFileTx(Tx& tx, const std::string& path) {
  QV_ASSIGN_OR_RETURN(
      Rows rows,
      db_->QueryTx(tx,
                   "SELECT 1 FROM journal WHERE path=?1 AND kind IN ('file','link') AND "
                   "seq>IFNULL((SELECT MAX(seq) FROM journal WHERE path=?1 AND kind='delete'),0)",
                   path));
  return rows.Next();
}

base::Result<int64_t> Journal::OldestCreatedNs() {
  // COALESCE turns the NULL of an empty journal into 0, which callers must read as "no rows" and
  // not as a time.
  Row r = db_->QueryRow("SELECT COALESCE(MIN(created_ns),0) FROM journal");
  if (r.Err()) return base::Fail(*r.Err());
  return r.Int64(0);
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
