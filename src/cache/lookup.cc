// Lookups, listings and their freshness rules; the appliers that write the
// service's answers into the mirror.
#include "cache/cache.h"
#include "cache/node_rows.h"
#include "cache/refresher.h"
#include "cache/schema.h"
#include "cache/writeback.h"

namespace quorvel::cache {

Result<std::optional<Cache::Found>> Cache::QueryNode(const std::string& path) {
  QV_ASSIGN_OR_RETURN(Rows rows, db_->Query(kNodeByPath, path));
  QV_ASSIGN_OR_RETURN(bool has, rows.Next());
  if (!has) return std::nullopt;
  auto [node, fetched] = ScanNode(rows);
  rows.Close();
  return Found{std::move(node), fetched};
}

Result<std::vector<Node>> Cache::Children(const std::string& path) {
  std::vector<Node> out;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->Query(kNodesByParent, path));
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    out.push_back(ScanNode(rows).first);
  }
  return out;
}

std::optional<int64_t> Cache::QueryNegative(const std::string& path) {
  Row row = db_->QueryRow(kSelectNegative, path);
  if (row.Err()) return std::nullopt;
  return row.Int64(0);
}

std::optional<int64_t> Cache::DirListedAt(const std::string& path) {
  Row row = db_->QueryRow(kSelectListedAt, path);
  if (row.Err()) return std::nullopt;
  return row.Int64(0);
}

bool Cache::DirAuthoritative(const std::string& dir, int64_t now) {
  if (wb_ && wb_->Pinned(dir)) return true;
  auto listed = DirListedAt(dir);
  return listed && *listed > 0 && now - *listed < dir_ttl_;
}

Result<std::optional<Cache::Found>> Cache::QueryNodeMemo(const std::string& path) {
  const uint64_t writes = db_->WriteCount();
  Found hit;
  if (memo_.Get(path, writes, &hit.node, &hit.fetched_at_ns)) return hit;
  QV_ASSIGN_OR_RETURN(std::optional<Found> found, QueryNode(path));
  if (found) memo_.Put(path, writes, found->node, found->fetched_at_ns);
  return found;
}

Result<Node> Cache::Lookup(const base::Context& ctx, std::string_view path) {
  const std::string p = CleanPath(path);
  const int64_t now = Now();
  QV_ASSIGN_OR_RETURN(std::optional<Found> found, QueryNodeMemo(p));

  if (found) {
    // The root is never revalidated here; a confirmed row younger than
    // posTTL is the answer.
    if (p == "/") return std::move(found->node);
    if (found->fetched_at_ns > 0 && now - found->fetched_at_ns < pos_ttl_)
      return std::move(found->node);
  }
  // Unflushed local changes make the mirror the truth for a pinned path.
  if (wb_ && wb_->Pinned(p)) {
    if (found) return std::move(found->node);
    return base::Fail(ErrNotFound);
  }
  if (found && found->fetched_at_ns > 0) {
    if (rf_) rf_->Offer(p, false);
    return std::move(found->node);
  }

  // No row, or a row never confirmed by the service.
  if (auto neg = QueryNegative(p); neg && now - *neg < neg_ttl_) return base::Fail(ErrNotFound);
  if (!found && DirAuthoritative(SplitPath(p).first, now)) return base::Fail(ErrNotFound);

  auto rec = src_->Entry(ctx, p);
  if (!rec) {
    if (found) return std::move(found->node);  // the mirror's row beats an outage
    return base::Fail(rec.error());
  }
  if (!*rec) {
    QV_TRY(MarkNegative(p, now));
    return base::Fail(ErrNotFound);
  }
  QV_TRY(ApplyOne(now, **rec));
  QV_ASSIGN_OR_RETURN(std::optional<Found> again, QueryNode(p));
  if (!again) return base::Fail(ErrNotFound);  // stored under another path
  return std::move(again->node);
}

Result<std::vector<Node>> Cache::Readdir(const base::Context& ctx, std::string_view path) {
  const std::string p = CleanPath(path);
  const int64_t now = Now();
  std::optional<int64_t> listed = DirListedAt(p);
  if (listed && *listed > 0 && now - *listed < dir_ttl_) return Children(p);
  if (wb_ && wb_->Pinned(p)) return Children(p);
  if (listed && *listed > 0) {
    if (rf_) rf_->Offer(p, true);
    return Children(p);
  }

  auto listing = src_->List(ctx, p);
  if (!listing) {
    auto known = Children(p);
    if (!known || known->empty()) return base::Fail(listing.error());
    return known;
  }
  QV_TRY(ApplyListing(p, *listing, now));
  Readahead(listing->children);
  return Children(p);
}

Result<api::Statfs> Cache::Statfs(const base::Context& ctx) { return src_->Statfs(ctx); }

Status Cache::MarkNegativeTx(Tx& tx, const std::string& path, int64_t now) {
  std::string inode_id;
  if (auto rows = db_->QueryTx(tx, kSelectEntryInode, path); rows) {
    if (auto has = rows->Next(); has && *has) inode_id = rows->Text(0);
    rows->Close();
  }
  QV_TRY(db_->ExecTx(tx, kDeleteEntry, path));
  if (!inode_id.empty()) QV_TRY(PruneInodesTx(tx, {inode_id}));
  QV_TRY(db_->ExecTx(tx, kUpsertNegative, path, now));
  return {};
}

Status Cache::MarkNegative(const std::string& path, int64_t now) {
  QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
  QV_TRY(MarkNegativeTx(tx, path, now));
  return tx.Commit();
}

Status Cache::ApplyOne(int64_t now, const api::Entry& e) {
  QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
  QV_TRY(UpsertEntry(tx, now, e));
  return tx.Commit();
}

void Cache::ApplyEntryGuarded(const std::string& path, const std::optional<api::Entry>& e,
                              int64_t now, int64_t gen) {
  auto tx = db_->Begin();
  if (!tx) return;
  // A local change since the request was sent wins over this answer.
  if (wb_ && wb_->Gen() != gen) return;  // the destructor rolls back
  Status st = e ? UpsertEntry(*tx, now, *e) : MarkNegativeTx(*tx, path, now);
  if (st) (void)tx->Commit();
}

Status Cache::ApplyListingTx(Tx& tx, const std::string& path, const api::ListResponse& l,
                             int64_t now) {
  // The root's own row is never replaced by a listing.
  if (!l.entry.path.empty() && CleanPath(l.entry.path) != "/")
    QV_TRY(UpsertEntry(tx, now, l.entry));
  for (const api::Entry& child : l.children) QV_TRY(UpsertEntry(tx, now, child));

  // Children older than this listing are names the service no longer has.
  std::vector<std::string> gone;
  {
    QV_ASSIGN_OR_RETURN(
        Rows rows,
        db_->QueryTx(tx, "SELECT inode_id FROM entries WHERE parent_path=? AND fetched_at_ns < ?",
                     path, now));
    while (true) {
      QV_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      if (!rows.IsNull(0) && !rows.TextView(0).empty()) gone.push_back(rows.Text(0));
    }
  }
  QV_TRY(
      db_->ExecTx(tx, "DELETE FROM entries WHERE parent_path=? AND fetched_at_ns < ?", path, now));
  QV_TRY(PruneInodesTx(tx, gone));
  QV_TRY(SetDirListedTx(tx, path, now));
  return {};
}

Status Cache::ApplyListing(const std::string& path, const api::ListResponse& l, int64_t now) {
  QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
  QV_TRY(ApplyListingTx(tx, path, l, now));
  return tx.Commit();
}

Result<bool> Cache::ApplyListingGuarded(const std::string& path, const api::ListResponse& l,
                                        int64_t now, int64_t gen) {
  QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
  if (wb_ && wb_->Gen() != gen) return false;  // requested before a local change: dropped
  QV_TRY(ApplyListingTx(tx, path, l, now));
  QV_TRY(tx.Commit());
  return true;
}

}  // namespace quorvel::cache
