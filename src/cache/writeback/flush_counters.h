// FlushCounters: the flusher's series in the process's metrics
// (base/metrics.h), added to as batches go out and come back.
#pragma once

#include "base/metrics.h"

namespace quorvel::cache {

// Counters, each looked up once.
struct FlushCounters {
  base::Counter& flush_attempts;  // batches sent to the service
  base::Counter& flush_failures;  // drains that ended with an error
  base::Counter& conflicts;       // changes the service reported it did not apply
  base::Counter& rejected_rows;   // journal rows set aside in journal_rejected

  static FlushCounters& Get();
};

}  // namespace quorvel::cache
