// Readahead: the seam between the mirror and the prefetcher. Every listing
// the mirror applies (a foreground Readdir or a background refresh) offers
// its children here; Prefetch is the mount's warm-up of every small file.
#include "cache/cache.h"
#include "cache/prefetcher.h"

namespace quorvel::cache {

void Cache::Readahead(const std::vector<api::Entry>& children) {
  if (!readahead_on_ || !pf_) return;
  pf_->Readahead(children);
}

void Cache::Prefetch() {
  if (pf_) pf_->Prefetch();
}

}  // namespace quorvel::cache
