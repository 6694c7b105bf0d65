/*
 * Tests whether an access write is due and records its time under one lock.
 */
#include "cache/content/blob_touch_memo.h"

#include <utility>

namespace quorvel::cache {

bool TouchMemo::Note(std::string_view oid, int64_t now, bool only_if_due) {
  base::MutexLock l(&mu_);
  std::string key(oid);
  auto it = written_.find(key);
  if (it != written_.end()) {
    // A clock set back counts as due, so a future time cannot block refreshes.
    if (only_if_due && now - it->second < kIntervalNs && now >= it->second) return false;
    it->second = now;
    return true;
  }
  if (written_.size() >= kMaxEntries) written_.clear();
  written_.emplace(std::move(key), now);
  return true;
}

}  // namespace quorvel::cache
