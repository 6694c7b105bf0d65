// The façade's series in the process's metrics (base/metrics.h): the
// counters of lookups and listings, and the gauges an open cache publishes,
// read from it at scrape time. The parts below count their own events
// (writeback/flush_counters.h, the blob store's evictions).
#pragma once

#include <vector>

#include "base/metrics.h"

namespace quorvel::cache {

struct CacheParts;

// Counters, each looked up once.
struct CacheCounters {
  base::Counter& lookup_hits;     // lookups answered by the mirror
  base::Counter& lookup_misses;   // lookups that asked the service
  base::Counter& readdir_hits;    // listings answered by the mirror
  base::Counter& readdir_misses;  // listings that asked the service

  static CacheCounters& Get();
};

// Publishes the gauges of the cache `p` (queued changes and their bytes,
// the age of the oldest queued change, the blob store's bytes). They read
// the writeback's counters and the database; the registrations must go
// before those parts close.
std::vector<base::GaugeFnRegistration> PublishCacheGauges(CacheParts* p);

}  // namespace quorvel::cache
