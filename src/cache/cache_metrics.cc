/*
 * Hit and miss counters are built once and shared across the process, while the gauges belong to
 * one cache and store no value here. Each gauge callback reads the writeback, journal or blob
 * store afresh through the captured pointer.
 */
#include "cache/cache_metrics.h"

#include "cache/cache_parts.h"

namespace quorvel::cache {

CacheCounters& CacheCounters::Get() {
  // Initialised on the first call, with concurrent callers waiting; never deleted, so the
  // reference outlives static destruction.
  static CacheCounters* c = [] {
    base::Metrics& m = base::Metrics::Global();
    constexpr const char* kHits = "Requests answered from the mirror, by operation.";
    constexpr const char* kMisses = "Requests the mirror sent on to the service, by operation.";
    // Values bind by position to the struct's fields; swapping two would still compile but count
    // under the wrong series.
    return new CacheCounters{
        m.GetCounter("quorvel_mirror_hits_total", kHits, {{"op", "lookup"}}),
        m.GetCounter("quorvel_mirror_misses_total", kMisses, {{"op", "lookup"}}),
        m.GetCounter("quorvel_mirror_hits_total", kHits, {{"op", "readdir"}}),
        m.GetCounter("quorvel_mirror_misses_total", kMisses, {{"op", "readdir"}}),
    };
  }();
  return *c;
}

std::vector<base::GaugeFnRegistration> PublishCacheGauges(CacheParts* p) {
  CacheCounters::Get();  // the lookup series show before the first lookup
  base::Metrics& m = base::Metrics::Global();
  std::vector<base::GaugeFnRegistration> out;
  out.push_back(m.GaugeFn("quorvel_queued_changes", "Journal rows not yet accepted by the service.",
                          {},
                          [p] { return static_cast<double>(p->writeback->counters().pending); }));
  out.push_back(m.GaugeFn("quorvel_queued_bytes",
                          "Staged content bytes of the journal rows not yet accepted.", {},
                          [p] { return static_cast<double>(p->writeback->counters().staged_by); }));
  out.push_back(m.GaugeFn(
      "quorvel_oldest_queued_change_age_seconds",
      "Age of the oldest journal row not yet accepted by the service; 0 when none.", {}, [p] {
        Result<int64_t> oldest = p->journal->OldestCreatedNs();
        // A failed read also reports 0, as an empty journal does.
        if (!oldest || *oldest == 0) return 0.0;
        // Nanoseconds to seconds: a row created 2,500,000,000 ns ago gives 2.5.
        return static_cast<double>(p->env.Now() - *oldest) / 1e9;
      }));
  out.push_back(m.GaugeFn("quorvel_blob_store_bytes",
                          "Bytes of the blobs the store records for this mirror.", {}, [p] {
                            std::optional<int64_t> total = p->blobs->RecordedTotal();
                            // Without a recorded total the gauge reads 0, the same as an empty
                            // store.
                            return total ? static_cast<double>(*total) : 0.0;
                          }));
  return out;
}

}  // namespace quorvel::cache
