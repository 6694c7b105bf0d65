/*
 * Answers tree queries from the mirror's rows and writes the service's answers into them without
 * overriding local changes. A listing is applied by storing its records, deleting older children
 * that it did not restamp, and then stamping the directory, all in one transaction. The guarded
 * appliers first compare the mutation generation with the one taken before the request. Methods
 * that own their transaction notify the observer only after a successful commit. The observer and
 * the skip log's counters have separate locks, and neither lock is held across a database
 * statement here.
 */
#include "cache/mirror/mirror.h"

#include <utility>

#include "base/quote.h"
#include "cache/db/schema.h"
#include "cache/mirror/local_changes.h"
#include "cache/mirror/statements.h"

namespace quorvel::cache {

namespace {

constexpr std::string_view kSelectSmallFiles =
    "SELECT blob_oid,size FROM inodes WHERE kind='file' AND blob_oid IS NOT NULL AND blob_oid<>'' "
    "AND size<=? ORDER BY size";
// The name bound makes this a paged scan: with files a, b, c and d, `after` "b" and a limit of 2
// give c and d. Passing the last name returned continues from there, even if rows were added or
// removed in between.
constexpr std::string_view kSelectSmallFilesIn =
    "SELECT i.blob_oid,i.size,e.name FROM entries e JOIN inodes i ON i.inode_id=e.inode_id "
    "WHERE e.parent_path=? AND e.name>? AND i.kind='file' AND i.blob_oid IS NOT NULL "
    "AND i.blob_oid<>'' AND i.encoding<>'chunked' AND i.size<=? ORDER BY e.name LIMIT ?";

}  // namespace

// The path is matched as given, so callers normalise it first. An error means that the read
// failed, while an empty optional means that the mirror has no such row.
Result<std::optional<Mirror::Found>> Mirror::QueryNode(const std::string& path) {
  QV_ASSIGN_OR_RETURN(Rows rows, db_->Query(kNodeByPath, path));
  QV_ASSIGN_OR_RETURN(bool has, rows.Next());
  if (!has) return std::nullopt;
  auto [node, fetched] = ScanNode(rows);
  rows.Close();
  return Found{std::move(node), fetched};
}

// An empty result does not tell an empty directory from one that was never listed; DirListedAt
// makes that distinction. The nodes' fetch stamps are dropped here.
Result<std::vector<Node>> Mirror::Children(const std::string& path) {
  std::vector<Node> out;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->Query(kNodesByParent, path));
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    out.push_back(ScanNode(rows).first);
  }
  return out;
}

std::optional<int64_t> Mirror::QueryNegative(const std::string& path) {
  Row row = db_->QueryRow(kSelectNegative, path);
  if (row.Err()) return std::nullopt;
  return row.Int64(0);
}

std::optional<int64_t> Mirror::DirListedAt(const std::string& path) {
  Row row = db_->QueryRow(kSelectListedAt, path);
  if (row.Err()) return std::nullopt;
  return row.Int64(0);
}

// A pinned directory answers without a look at its stamp. Otherwise the age must be strictly below
// the limit: with a dir_ttl of 30 s, a listing 29 s old counts and one exactly 30 s old does not.
// A stamp of 0 means never listed and is refused whatever `now` is.
bool Mirror::DirAuthoritative(const std::string& dir, int64_t now) {
  if (changes_->Pinned(dir)) return true;
  auto listed = DirListedAt(dir);
  return listed && *listed > 0 && now - *listed < fresh_.dir_ttl;
}

Result<std::optional<Mirror::Found>> Mirror::QueryNodeMemo(const std::string& path) {
  // The write count is taken before the query. If a write lands in between, the row is filed under
  // the old count and will not be served later; a count taken afterwards could label an outdated
  // row as current.
  const uint64_t writes = db_->WriteCount();
  Found hit;
  if (memo_.Get(path, writes, &hit.node, &hit.fetched_at_ns)) return hit;
  QV_ASSIGN_OR_RETURN(std::optional<Found> found, QueryNode(path));
  // Only rows that exist are remembered, so asking for a missing path queries the database each
  // time.
  if (found) memo_.Put(path, writes, found->node, found->fetched_at_ns);
  return found;
}

// This reads inodes, so a file with several hard links appears once; SmallFilesIn goes through
// entries and returns it once per name.
Result<std::vector<Mirror::SmallFile>> Mirror::SmallFiles(int64_t max_size) {
  std::vector<SmallFile> out;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->Query(kSelectSmallFiles, max_size));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    out.push_back(SmallFile{rows.Text(0), rows.Int64(1), ""});
  }
  return out;
}

Result<std::vector<Mirror::SmallFile>> Mirror::SmallFilesIn(const std::string& dir,
                                                            int64_t max_size,
                                                            std::string_view after, int64_t limit) {
  std::vector<SmallFile> out;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->Query(kSelectSmallFilesIn, dir, after, max_size, limit));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    out.push_back(SmallFile{rows.Text(0), rows.Int64(1), rows.Text(2)});
  }
  return out;
}

// The inode id is read first because the entry is the only link from the path to it. Pruning
// follows the deletion, so that this entry no longer counts as a name of the inode. There is no
// pin check here; ApplyEntryGuarded makes it before calling.
Status Mirror::MarkNegativeTx(Tx& tx, const std::string& path, int64_t now) {
  std::string inode_id;
  if (auto rows = db_->QueryTx(tx, kSelectEntryInode, path); rows) {
    if (auto has = rows->Next(); has && *has) inode_id = rows->Text(0);
    rows->Close();
  }
  QV_TRY(db_->ExecTx(tx, kDeleteEntry, path));
  if (!inode_id.empty()) QV_TRY(PruneInodesTx(tx, {inode_id}));
  return RecordAbsenceTx(tx, path, now);
}

void Mirror::SetObserver(Observer f) {
  base::MutexLock l(&observer_mu_);
  observer_ = std::move(f);
}

void Mirror::Notify(std::string_view path, bool listing) {
  // Called under the lock, so that once SetObserver has replaced an
  // observer, no call of it is still running.
  base::MutexLock l(&observer_mu_);
  if (observer_) observer_(path, listing);
}

Status Mirror::MarkNegative(const std::string& path, int64_t now) {
  QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
  QV_TRY(MarkNegativeTx(tx, path, now));
  QV_TRY(tx.Commit());
  // Notifying after the commit matters: an observer told earlier could drop what the kernel holds,
  // only for it to be filled again from the old rows.
  Notify(path, false);
  return {};
}

Status Mirror::ApplyOne(int64_t now, const api::Entry& e) {
  QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
  QV_TRY(UpsertEntry(tx, now, e));
  QV_TRY(tx.Commit());
  Notify(NormalizePath(e.path), false);
  return {};
}

void Mirror::ApplyEntryGuarded(const std::string& path, const std::optional<api::Entry>& e,
                               int64_t now, int64_t gen) {
  auto tx = db_->Begin();
  if (!tx) return;
  // A local change since the request was sent wins over this answer.
  if (changes_->Gen() != gen || Local(path)) return;  // the destructor rolls back
  Status st = e ? UpsertEntry(*tx, now, *e) : MarkNegativeTx(*tx, path, now);
  // A failed write skips the commit, and the transaction is then rolled back without notifying
  // anyone.
  if (st && tx->Commit()) Notify(path, false);
}

// Every record stored here is stamped `now`, and the later deletion takes only children stamped
// before it. With `now` at 500, listed children move to 500 and stay, while one left at 300 is
// removed. Storing must therefore come before deleting.
Status Mirror::ApplyListingTx(Tx& tx, const std::string& path, const api::ListResponse& l,
                              int64_t now) {
  // The root's own row is never replaced by a listing, nor is the row of a
  // path with local changes the service has not seen yet.
  if (!l.entry.path.empty() && NormalizePath(l.entry.path) != "/" && !Local(l.entry.path) &&
      Holdable(l.entry))
    QV_TRY(UpsertEntry(tx, now, l.entry));
  for (const std::string& what : l.skipped) NoteSkipped(what);
  for (const api::Entry& child : l.children) {
    // The pin test comes first because Holdable logs as a side effect; a local child should not
    // use up the log allowance.
    if (!Local(child.path) && Holdable(child)) QV_TRY(UpsertEntry(tx, now, child));
  }

  // Children older than this listing are names the service no longer has;
  // a name with local changes stays as the mirror has it.
  QV_TRY(DeleteUnseenTx(
      tx, "SELECT path,inode_id FROM entries WHERE parent_path=? AND fetched_at_ns < ?", path,
      now));
  // The stamp shares the transaction with the children, so DirAuthoritative cannot trust a listing
  // whose rows are only partly stored.
  QV_TRY(SetDirListedTx(tx, path, now));
  return {};
}

bool Mirror::Local(std::string_view path) const { return changes_->Pinned(path); }

// Works in two passes: the paths are collected and the cursor is closed before any row is deleted,
// so the table does not change under an open select. Inodes are pruned last, once the deleted
// entries no longer name them.
Status Mirror::DeleteUnseenTx(Tx& tx, std::string_view select, const std::string& arg,
                              int64_t older_than) {
  std::vector<std::string> paths;
  std::vector<std::string> gone;
  {
    QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx, select, arg, older_than));
    while (true) {
      QV_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      std::string p = rows.Text(0);
      // Skipping here also keeps a local path's inode id out of the prune list.
      if (Local(p)) continue;
      if (!rows.IsNull(1) && !rows.TextView(1).empty()) gone.push_back(rows.Text(1));
      paths.push_back(std::move(p));
    }
  }
  for (const std::string& p : paths) QV_TRY(db_->ExecTx(tx, kDeleteEntry, p));
  return PruneInodesTx(tx, gone);
}

// The root's path takes the first parameter, which the listing query uses for the parent, so both
// queries bind alike. Entries stamped exactly `older_than` survive.
Status Mirror::DeleteUnseenTreeTx(Tx& tx, int64_t older_than) {
  return DeleteUnseenTx(tx,
                        "SELECT path,inode_id FROM entries WHERE path != ?1 AND fetched_at_ns < ?2",
                        "/", older_than);
}

Status Mirror::ForgetAbsencesTx(Tx& tx) {
  std::vector<std::string> absences;
  {
    QV_ASSIGN_OR_RETURN(Rows rows, db_->QueryTx(tx, "SELECT path FROM negatives"));
    while (true) {
      QV_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      std::string p = rows.Text(0);
      if (!Local(p)) absences.push_back(std::move(p));
    }
  }
  for (const std::string& p : absences) QV_TRY(ForgetAbsenceTx(tx, p));
  return {};
}

Status Mirror::ApplyListing(const std::string& path, const api::ListResponse& l, int64_t now) {
  QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
  QV_TRY(ApplyListingTx(tx, path, l, now));
  QV_TRY(tx.Commit());
  Notify(path, true);
  return {};
}

Result<bool> Mirror::ApplyListingGuarded(const std::string& path, const api::ListResponse& l,
                                         int64_t now, int64_t gen) {
  QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
  // The generation covers the whole mirror, so a local change anywhere drops the listing, not just
  // one in this directory. Returning false rolls back and notifies no one, and stays distinct from
  // a database error.
  if (changes_->Gen() != gen) return false;  // requested before a local change: dropped
  QV_TRY(ApplyListingTx(tx, path, l, now));
  QV_TRY(tx.Commit());
  Notify(path, true);
  return true;
}

bool Mirror::Holdable(const api::Entry& e) {
  std::string why = WhyUnholdable(e);
  if (why.empty()) return true;
  NoteSkipped(base::Quote(e.path) + ": " + why);
  return false;
}

// Example: of 8 records skipped within one minute, 5 are logged and 3 counted; the first one
// logged in a later window reports those 3. The count outlives its window for that reason, and is
// reset when it is taken for a line.
void Mirror::NoteSkipped(std::string_view what) {
  const int64_t now = env_.Now();
  int64_t unlogged = 0;
  {
    base::MutexLock l(&skip_mu_);
    // The second test handles a clock set back, which would otherwise keep the old window open
    // until the clock caught up.
    if (now - skip_window_start_ >= kSkipLogWindowNs || now < skip_window_start_) {
      skip_window_start_ = now;
      skip_logged_ = 0;
    }
    if (skip_logged_ >= kSkipLogBurst) {
      skip_unlogged_++;
      return;
    }
    skip_logged_++;
    unlogged = std::exchange(skip_unlogged_, 0);
  }
  // Logging happens after the lock is released, so a slow log does not hold up other threads that
  // skip records.
  if (unlogged > 0) {
    env_.Logf("quorvel-fs: skipped record {} ({} more not logged)", what, unlogged);
  } else {
    env_.Logf("quorvel-fs: skipped record {}", what);
  }
}

}  // namespace quorvel::cache
