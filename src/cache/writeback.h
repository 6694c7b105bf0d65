// Writeback: the cache's write-back object. Local changes reach the service
// through its journal; besides that it offers the rest of the cache three
// small services:
//
//   * pins: a path with an unflushed journal row, the parent directory of
//     such a path, and a path open for writing are pinned; the mirror trusts
//     itself for a pinned path and never asks the service about it;
//   * the mutation generation: every local change calls NoteMutation()
//     before it touches the database, and a background answer from the
//     service is applied only when Gen() has not moved since its request was
//     sent, so it never overwrites a local change;
//   * IdleForRefresh(): whether background revalidation may run at all.
//
// Lock order: the write-handle lock, then the database transaction, then
// mu_. mu_ is always the innermost lock and no database statement runs while
// it is held. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::cache {

class Cache;

class Writeback {
 public:
  // How long after the latest local mutation background refreshes wait.
  static constexpr int64_t kRefreshQuietNs = 1'500'000'000;

  // `sys_now` gives the system clock's Unix nanoseconds (the mutation times
  // are not the cache's clock); tests may replace it.
  explicit Writeback(Cache* c, std::function<int64_t()> sys_now = nullptr);
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  // Adds or removes one pin on the normalised path. Unpin of a count of 1 or
  // less removes the path; it also wakes waiters on cond_.
  void Pin(std::string_view path);
  void Unpin(std::string_view path);
  // The same for a caller that holds mu_ (no broadcast).
  void PinLocked(const std::string& clean_path);
  void UnpinLocked(const std::string& clean_path);
  // Whether the normalised path has a pin.
  bool Pinned(std::string_view path) const;

  // Records a local mutation: stamps lastMutNs and bumps the generation.
  void NoteMutation();
  // The current mutation generation.
  int64_t Gen() const { return mut_gen_.load(std::memory_order_acquire); }

  // True when no journal row is unflushed and the latest local mutation is
  // more than kRefreshQuietNs in the past.
  bool IdleForRefresh() const;

  // Journal rows counted as not yet accepted by the service.
  int Pending() const;

 private:
  Cache* const c_;
  const std::function<int64_t()> sys_now_;

  mutable std::mutex mu_;                          // innermost lock; guards the fields marked below
  std::condition_variable cond_;                   // broadcast when counters or pins change
  std::unordered_map<std::string, int64_t> pins_;  // guarded by mu_; counts > 0 only
  int pending_ = 0;                                // guarded by mu_

  std::atomic<int64_t> last_mut_ns_{0};  // system clock, Unix ns
  std::atomic<int64_t> mut_gen_{0};
};

}  // namespace quorvel::cache
