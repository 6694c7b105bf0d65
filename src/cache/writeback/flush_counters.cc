/*
 * Builds the flusher's counters in the process-wide metrics on the first Get and hands that one
 * struct to each later call.
 */
#include "cache/writeback/flush_counters.h"

namespace quorvel::cache {

FlushCounters& FlushCounters::Get() {
  // Initialised once even if threads race here; never deleted, so the reference stays valid during
  // static destruction.
  static FlushCounters* c = [] {
    base::Metrics& m = base::Metrics::Global();
    // Filled by position: keep the order of the struct's fields.
    return new FlushCounters{
        m.GetCounter("quorvel_flush_attempts_total",
                     "Batches of queued changes the flusher sent to the service."),
        m.GetCounter("quorvel_flush_failures_total",
                     "Flusher drains that ended with an error (retried at the next tick)."),
        m.GetCounter("quorvel_conflicts_total",
                     "Queued changes the service reported as conflicts and did not apply."),
        m.GetCounter("quorvel_rejected_rows_total",
                     "Journal rows set aside in journal_rejected: they can never be shipped."),
    };
  }();
  return *c;
}

}  // namespace quorvel::cache
