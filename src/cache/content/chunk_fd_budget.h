// ChunkFdBudget: a bound on the chunk files that chunked readers keep open
// between reads, across every reader of the process.
//
// Each reader keeps the few chunk files it read last so that reads walking
// through a chunk open it once; with many chunked files open that adds up
// to more descriptors than the process may have, and an open that fails
// with EMFILE would surface as EIO. A reader takes a slot before it keeps a
// file and gives it back when the file leaves its list; without a free slot
// the file serves the one read and is closed. Nothing waits for a slot.
//
// Thread-safe (one atomic counter).
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace quorvel::cache {

class ChunkFdBudget {
 public:
  explicit ChunkFdBudget(size_t limit) : limit_(limit) {}
  ChunkFdBudget(const ChunkFdBudget&) = delete;
  ChunkFdBudget& operator=(const ChunkFdBudget&) = delete;

  // The process's budget: a quarter of the soft descriptor limit seen at its
  // first use (the mount raises that limit at start), at least 64 and at most
  // 4096 files.
  static ChunkFdBudget& Global() {
    static ChunkFdBudget global(LimitFromRlimit());
    return global;
  }

  // Takes one slot; false when none is free.
  bool TryTake() {
    size_t n = used_.load(std::memory_order_relaxed);
    while (n < limit_) {
      if (used_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  // Gives back a slot taken by TryTake.
  void Give() { used_.fetch_sub(1, std::memory_order_acq_rel); }

  size_t used() const { return used_.load(std::memory_order_acquire); }
  size_t limit() const { return limit_; }

 private:
  static size_t LimitFromRlimit() {
    struct rlimit rl;
    size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      soft = static_cast<size_t>(rl.rlim_cur);
    return std::clamp<size_t>(soft / 4, 64, 4096);
  }

  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace quorvel::cache
