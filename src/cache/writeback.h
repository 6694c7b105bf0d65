// Writeback: the cache's write-back object. Local changes reach the service
// through its journal; besides that it offers the rest of the cache, through
// LocalChanges, three small services:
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
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/local_changes.h"

namespace quorvel::cache {

class Writeback : public LocalChanges {
 public:
  // How long after the latest local mutation background refreshes wait.
  static constexpr int64_t kRefreshQuietNs = 1'500'000'000;

  // `sys_now` gives the system clock's Unix nanoseconds (the mutation times
  // are not the cache's clock); tests may replace it.
  explicit Writeback(std::function<int64_t()> sys_now = nullptr);
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  // Adds or removes one pin on the path (normalised here). Unpin of a count
  // of 1 or less removes the path; it also wakes waiters on cond_.
  void Pin(std::string_view path) EXCLUDES(mu_);
  void Unpin(std::string_view path) EXCLUDES(mu_);
  // The same for a caller that holds mu_ (no broadcast); the path is
  // normalised already.
  void PinLocked(const std::string& normal_path) REQUIRES(mu_);
  void UnpinLocked(const std::string& normal_path) REQUIRES(mu_);

  // LocalChanges.
  bool Pinned(std::string_view path) const override EXCLUDES(mu_);
  void NoteMutation() override;
  int64_t Gen() const override { return mut_gen_.load(std::memory_order_acquire); }
  // True when no journal row is unflushed and the latest local mutation is
  // more than kRefreshQuietNs in the past.
  bool IdleForRefresh() const override EXCLUDES(mu_);

  // Journal rows counted as not yet accepted by the service.
  int Pending() const EXCLUDES(mu_);

 private:
  const std::function<int64_t()> sys_now_;

  mutable base::Mutex mu_;  // innermost lock; guards the fields below
  base::CondVar cond_;      // broadcast when counters or pins change
  std::unordered_map<std::string, int64_t> pins_ GUARDED_BY(mu_);  // counts > 0 only
  int pending_ GUARDED_BY(mu_) = 0;

  std::atomic<int64_t> last_mut_ns_{0};  // system clock, Unix ns
  std::atomic<int64_t> mut_gen_{0};
};

}  // namespace quorvel::cache
