// TouchMemo: when the blob store last wrote each blob's access time to the
// `blobs` table, so that a blob read over and over (the chunks of a chunked
// file, opened at every read; every write empties the lookup memo) costs
// one write per kIntervalNs instead of one per read. That is fine enough
// for eviction order (blob_eviction.cc).
//
// Bounded: emptied when it reaches kMaxEntries entries, which costs one
// early write each. Thread-safe; mu_ is a leaf lock and guards written_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvel::cache {

class TouchMemo {
 public:
  // A blob's access time is written at most this often (short of staging
  // and installing, which always write it).
  static constexpr int64_t kIntervalNs = 60LL * 1'000'000'000;

  // Notes that `oid`'s access time is written at `now`; with `only_if_due`,
  // returns false (noting nothing) when it was written less than
  // kIntervalNs before.
  bool Note(std::string_view oid, int64_t now, bool only_if_due) EXCLUDES(mu_);

 private:
  static constexpr size_t kMaxEntries = 1 << 16;
  base::Mutex mu_;  // leaf lock; guards written_
  std::unordered_map<std::string, int64_t> written_ GUARDED_BY(mu_);
};

}  // namespace quorvel::cache
