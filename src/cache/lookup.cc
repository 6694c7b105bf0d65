// Lookup, Readdir and Statfs of the façade: the freshness rules that decide
// between the mirror's answer, a background refresh and a service call.
#include "api/api_error.h"
#include "base/cleanup.h"
#include "cache/cache.h"
#include "cache/cache_metrics.h"
#include "cache/cache_parts.h"

namespace quorvel::cache {

Result<Node> Cache::Lookup(const base::Context& ctx, std::string_view path) {
  CacheParts& p = *parts_;
  // Every answer but the one after asking the service is the mirror's.
  CacheCounters& counters = CacheCounters::Get();
  bool asked = false;
  base::Cleanup count([&] { (asked ? counters.lookup_misses : counters.lookup_hits).Inc(); });
  Mirror& mirror = *p.mirror;
  const Freshness& fresh = mirror.freshness();
  const std::string path_n = NormalizePath(path);
  const int64_t now = p.env.Now();
  QV_ASSIGN_OR_RETURN(std::optional<Mirror::Found> found, mirror.QueryNodeMemo(path_n));

  if (found) {
    // The root is never revalidated here; a confirmed row younger than
    // posTTL is the answer.
    if (path_n == "/") return std::move(found->node);
    if (found->fetched_at_ns > 0 && now - found->fetched_at_ns < fresh.pos_ttl)
      return std::move(found->node);
  }
  // Unflushed local changes make the mirror the truth for a pinned path.
  if (p.writeback->Pinned(path_n)) {
    if (found) return std::move(found->node);
    return base::Fail(ErrNotFound);
  }
  if (found && found->fetched_at_ns > 0) {
    p.refresher->Offer(path_n, false);
    return std::move(found->node);
  }

  // No row, or a row never confirmed by the service.
  if (auto neg = mirror.QueryNegative(path_n); neg && now - *neg < fresh.neg_ttl)
    return base::Fail(ErrNotFound);
  if (!found && mirror.DirAuthoritative(SplitPath(path_n).first, now))
    return base::Fail(ErrNotFound);

  asked = true;
  auto rec = p.src->Entry(ctx, path_n);
  if (!rec) {
    if (found) return std::move(found->node);  // the mirror's row beats an outage
    // So does a listing the mirror once held complete: offline, a name it
    // lacks is absent, and can be made.
    if (api::IsUnavailable(rec.error())) {
      std::optional<int64_t> listed = mirror.DirListedAt(SplitPath(path_n).first);
      if (listed && *listed > 0) return base::Fail(ErrNotFound);
    }
    return base::Fail(rec.error());
  }
  if (!*rec) {
    QV_TRY(mirror.MarkNegative(path_n, now));
    return base::Fail(ErrNotFound);
  }
  QV_TRY(mirror.ApplyOne(now, **rec));
  QV_ASSIGN_OR_RETURN(std::optional<Mirror::Found> again, mirror.QueryNode(path_n));
  if (!again) return base::Fail(ErrNotFound);  // stored under another path
  return std::move(again->node);
}

Result<std::vector<Node>> Cache::Readdir(const base::Context& ctx, std::string_view path) {
  CacheParts& p = *parts_;
  CacheCounters& counters = CacheCounters::Get();
  bool asked = false;
  base::Cleanup count([&] { (asked ? counters.readdir_misses : counters.readdir_hits).Inc(); });
  Mirror& mirror = *p.mirror;
  const std::string path_n = NormalizePath(path);
  const int64_t now = p.env.Now();
  std::optional<int64_t> listed = mirror.DirListedAt(path_n);
  if (listed && *listed > 0 && now - *listed < mirror.freshness().dir_ttl)
    return mirror.Children(path_n);
  if (p.writeback->Pinned(path_n)) return mirror.Children(path_n);
  if (listed && *listed > 0) {
    p.refresher->Offer(path_n, true);
    return mirror.Children(path_n);
  }

  asked = true;
  auto listing = p.src->List(ctx, path_n);
  if (!listing) {
    auto known = mirror.Children(path_n);
    if (!known || known->empty()) return base::Fail(listing.error());
    return known;
  }
  QV_TRY(mirror.ApplyListing(path_n, *listing, now));
  p.prefetcher->Readahead(listing->children);
  return mirror.Children(path_n);
}

Result<api::Statfs> Cache::Statfs(const base::Context& ctx) { return parts_->statfs->Get(ctx); }

}  // namespace quorvel::cache
