// Readahead: the seam between the mirror and the prefetcher. Every listing
// the mirror applies (a foreground Readdir or a background refresh) offers
// its children here.
#include "cache/cache.h"

namespace quorvel::cache {

void Cache::Readahead(const std::vector<api::Entry>& children) {
  if (!readahead_on_) return;
  // The prefetcher is fed here: each child of kind "file" with a non-empty
  // blob id is offered (blob id, size) without waiting. Until the prefetcher
  // exists there is nobody to feed.
  (void)children;
}

}  // namespace quorvel::cache
