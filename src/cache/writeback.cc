/*
 * Counts pins per normalised path and marks local changes with a time and a generation. Pins and
 * the pending count are guarded by mu_; the marks are atomics, so NoteMutation() takes no lock.
 */
#include "cache/writeback.h"

#include "base/time.h"
#include "cache/node.h"

namespace quorvel::cache {

Writeback::Writeback(std::function<int64_t()> sys_now)
    : sys_now_(sys_now ? std::move(sys_now) : std::function<int64_t()>(base::NowNs)) {}

void Writeback::Pin(std::string_view path) {
  std::string p = NormalizePath(path);
  base::MutexLock l(&mu_);
  PinLocked(p);
}

void Writeback::Unpin(std::string_view path) {
  std::string p = NormalizePath(path);
  base::MutexLock l(&mu_);
  UnpinLocked(p);
  cond_.SignalAll();
}

void Writeback::PinLocked(const std::string& normal_path) { pins_[normal_path]++; }

void Writeback::UnpinLocked(const std::string& normal_path) {
  auto it = pins_.find(normal_path);
  // An unpin without a matching pin is ignored.
  if (it == pins_.end()) return;
  // After two pins, the first unpin leaves 1 and the path stays pinned; the second erases the
  // entry.
  if (it->second <= 1) {
    pins_.erase(it);
  } else {
    it->second--;
  }
}

bool Writeback::Pinned(std::string_view path) const {
  std::string p = NormalizePath(path);
  base::MutexLock l(&mu_);
  auto it = pins_.find(p);
  return it != pins_.end() && it->second > 0;
}

void Writeback::NoteMutation() {
  last_mut_ns_.store(sys_now_(), std::memory_order_release);
  // Raised after the time is stored, so whoever sees the new generation sees that time or a later
  // one.
  mut_gen_.fetch_add(1, std::memory_order_acq_rel);
}

bool Writeback::IdleForRefresh() const {
  base::MutexLock l(&mu_);
  if (pending_ != 0) return false;
  // At exactly 1.5 s this is still false.
  return sys_now_() - last_mut_ns_.load(std::memory_order_acquire) > kRefreshQuietNs;
}

int Writeback::Pending() const {
  base::MutexLock l(&mu_);
  return pending_;
}

}  // namespace quorvel::cache
