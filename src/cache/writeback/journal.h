// Journal: the one place in the mounted cache that holds the SQL of the
// write-back journal: the `journal` table, the `journal_blobs` table of
// object ids a row needs, and `journal_rejected` with `journal_rejected_blobs`
// where rows the service refused are set aside. Every other part of the
// mount asks it instead of reading the tables itself (`quorvel status`
// counts the rows of a mirror it has not opened through its own read-only
// connection, status/queue_report.h).
//
// The *Tx methods run inside a transaction their caller owns. Only rows with
// flushing=0 are ever read, changed or deleted by them: a row the flusher
// has claimed for a batch in flight is invisible here, so nothing can cancel
// or rewrite a change that may already be committing on the service.
//
// Thread-safe: the statements go through the mirror's single connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/error.h"
#include "cache/content/needed_ids.h"
#include "cache/writeback/coalesce.h"

namespace quorvel::cache {

class Db;
class Tx;

// Statement texts of the journal that run on every local change; prepared
// once at open (kJournalHotStatements).
inline constexpr std::string_view kSelectJournalOfPath =
    "SELECT seq,kind,payload,size,sent FROM journal WHERE path=? AND flushing=0 ORDER BY seq";
inline constexpr std::string_view kSelectJournalLinks =
    "SELECT MAX(seq) FROM journal WHERE target=? AND kind='link' AND flushing=0";
inline constexpr std::string_view kSelectAnyMove =
    "SELECT 1 FROM journal WHERE kind='move' AND flushing=0 LIMIT 1";
inline constexpr std::string_view kSelectMoveFrom =
    "SELECT MAX(seq) FROM journal WHERE target=? AND kind='move' AND flushing=0 "
    "HAVING MAX(seq) IS NOT NULL";
inline constexpr std::string_view kInsertJournal =
    "INSERT INTO journal(path,parent,kind,oid,size,payload,created_ns,target) "
    "VALUES(?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kInsertJournalBlob =
    "INSERT INTO journal_blobs(seq,oid) VALUES(?,?)";
inline constexpr std::string_view kDeleteJournalRow =
    "DELETE FROM journal WHERE seq=? AND flushing=0";
inline constexpr std::string_view kDeleteJournalBlobsOfRow =
    "DELETE FROM journal_blobs WHERE seq=?";
inline constexpr std::string_view kRewriteJournalPayload =
    "UPDATE journal SET payload=? WHERE seq=? AND flushing=0";
inline constexpr std::array<std::string_view, 9> kJournalHotStatements = {
    kSelectJournalOfPath,     kSelectJournalLinks, kSelectAnyMove,
    kSelectMoveFrom,          kInsertJournal,      kInsertJournalBlob,
    kDeleteJournalBlobsOfRow, kDeleteJournalRow,   kRewriteJournalPayload,
};

// A journal row that coalescing deleted: what the counters and pins of the
// write-back must give back for it.
struct RemovedRow {
  std::string path;
  std::string parent;
  int64_t size = 0;
};

// A row to append.
struct NewJournalRow {
  std::string path;    // normalised
  std::string parent;  // "" for "/"
  std::string kind;
  std::optional<std::string> oid;  // a "file" row's object id, else none
  // A "link" row's normalised target (indexed: a removal asks whether a
  // queued link still needs the path), else none.
  std::optional<std::string> target;
  int64_t size = 0;     // staged bytes, 0 for every change but a file
  std::string payload;  // the JSON form of the change record
  int64_t created_ns = 0;
};

// What CoalesceTx did and decided.
struct CoalesceOutcome {
  bool insert = false;              // the change still needs a row of its own
  api::SnapshotEntry store;         // the record that row stores
  std::vector<RemovedRow> removed;  // rows deleted by coalescing
};

class Journal : public NeededIds {
 public:
  // `db` must outlive the journal.
  explicit Journal(Db* db) : db_(db) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Folds `change` into the queued rows of its path (coalesce.h): deletes
  // and rewrites rows as the rules say and returns whether the change still
  // needs a row, with the record to store. Database errors are returned.
  base::Result<CoalesceOutcome> CoalesceTx(Tx& tx, const api::SnapshotEntry& change);
  // Deletes `rows` of `path` (with their chunk references), skipping any
  // claimed meanwhile; returns those it deleted.
  base::Result<std::vector<RemovedRow>> DropRowsTx(Tx& tx, const std::string& path,
                                                   std::span<const JournalRow> rows);
  // Whether the path was created locally and whether a queued "link" names
  // it as its target (coalesce.h, OriginOf).
  base::Result<PathOrigin> PathOriginTx(Tx& tx, std::string_view path);
  // Whether the mirror's entry of the normalised path names an inode the
  // service gave its id (not a pending one made here).
  base::Result<bool> NamedByServiceTx(Tx& tx, const std::string& path);

  // Appends a row and its chunk references (one per id, in order); returns
  // its seq.
  base::Result<int64_t> InsertTx(Tx& tx, const NewJournalRow& row,
                                 std::span<const std::string> chunk_oids);

  // The largest seq of a queued "move" row whose source is the normalised
  // path or a folder above it; 0 when there is none.
  base::Result<int64_t> MoveSeqOverTx(Tx& tx, const std::string& path);
  // RowsOfPathTx without the rows queued before such a move: those belong
  // to what the move took to the new name.
  base::Result<std::vector<JournalRow>> LiveRowsOfPathTx(Tx& tx, const std::string& path);
  // The queued rows of the normalised path (flushing=0), seq ascending.
  base::Result<std::vector<JournalRow>> RowsOfPathTx(Tx& tx, const std::string& path);
  // The largest seq of a queued "link" row whose target is the normalised
  // path; 0 when there is none. One look in the target index, however many
  // links are queued.
  base::Result<int64_t> LinkSeqTx(Tx& tx, const std::string& path);

  // Every row of the journal, claimed or not.
  base::Result<int64_t> CountRows();

  // One row as the write-back's counters and pins see it.
  struct RowSummary : RemovedRow {
    int64_t seq = 0;
  };
  // Every row of the journal, claimed or not, seq ascending. The result is
  // read to the end before it returns.
  base::Result<std::vector<RowSummary>> Summaries();

  // The flusher's statements.

  // A row read for a claim.
  struct Candidate {
    int64_t seq = 0;
    std::optional<std::string> oid;
    int64_t size = 0;
    std::string payload;
  };
  // Releases every claim (rows left claimed by a run that did not finish).
  base::Status ReleaseClaims();
  // Up to `limit` unclaimed rows with seq <= `max_seq`, seq ascending.
  base::Result<std::vector<Candidate>> CandidatesTx(Tx& tx, int64_t max_seq, int limit);
  // Claims the rows and returns the chunk ids recorded for them (in row
  // order, empty ids left out; duplicates kept).
  base::Result<std::vector<std::string>> ClaimTx(Tx& tx, std::span<const int64_t> seqs);
  // Gives the claims of the rows back; errors are returned for logging only.
  base::Status Unclaim(std::span<const int64_t> seqs);
  // Deletes a row the service has accepted, claimed or not, with its chunk
  // references.
  base::Status DeleteFlushedTx(Tx& tx, int64_t seq);
  // Moves the row (claimed or not) with its object references into the
  // journal_rejected tables, with `reason` and the time `now`; returns it as
  // the counters see it, none when there is no such row.
  base::Result<std::optional<RemovedRow>> RejectTx(Tx& tx, int64_t seq, std::string_view reason,
                                                   int64_t now);
  // Of the rows `seqs`, those that name `oid` (as their own or a chunk).
  base::Result<std::vector<int64_t>> SeqsNamingTx(Tx& tx, std::span<const int64_t> seqs,
                                                  const std::string& oid);
  // The seq of the row right after the "move" row `seq` when it is the
  // removal of the move's source `from` queued with it; none otherwise.
  base::Result<std::optional<int64_t>> RowAfterMove(int64_t seq, const std::string& from);
  // Rows of the normalised path, claimed or not.
  base::Result<int64_t> CountOfPathTx(Tx& tx, const std::string& path);
  // The largest seq of a row of the normalised path, claimed or not; 0
  // when it has none.
  base::Result<int64_t> LastSeqOfPathTx(Tx& tx, const std::string& path);
  // Whether row `seq` is still queued (claimed or not).
  base::Result<bool> HoldsSeqTx(Tx& tx, int64_t seq);
  // Whether a "file" or a "link" row, claimed or not, is at the normalised
  // path after its last "delete" row: a change that brings the path's
  // current file to the service (a row before the removal brought an
  // earlier one).
  base::Result<bool> BringsFileTx(Tx& tx, const std::string& path);
  // The creation time of the oldest row, claimed or not; 0 when there is
  // none.
  base::Result<int64_t> OldestCreatedNs();
  // The largest seq, claimed or not, of a row at one of the normalised
  // `paths`, below one of the `subtrees`, or (with `links`) of any "link"
  // row; 0 when there is none.
  base::Result<int64_t> LastSeqTouching(std::span<const std::string> paths,
                                        std::span<const std::string> subtrees, bool links);

  // The object ids the journal still needs (a row's own id and the ids
  // recorded for it in journal_blobs), without duplicates. The result is
  // read to the end before it returns.
  base::Result<std::vector<std::string>> NeededObjectIds() override;

 private:
  Db* const db_;
};

}  // namespace quorvel::cache
