// A fixed-capacity FIFO shared between threads. TryPush never blocks (a full
// queue refuses the item, which is how wake-ups and background requests are
// dropped under load); Push waits for room; Pop blocks until an item
// arrives, the context ends or the queue is closed.
//
// Thread-safe; mu_ is a leaf lock guarding the items and the closed flag.
#pragma once

#include <deque>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvel::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed.
  bool TryPush(T item) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.Signal();
    return true;
  }

  // Waits for room, then queues the item. False (the item dropped) when the
  // queue is closed or ctx ends first.
  bool Push(const Context& ctx, T item) EXCLUDES(mu_) {
    auto reg = ctx.OnDone([this] {
      MutexLock l(&mu_);
      not_full_.SignalAll();
    });
    MutexLock l(&mu_);
    while (!closed_ && items_.size() >= capacity_ && !ctx.Done()) not_full_.Wait(&mu_);
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(item));
    cv_.Signal();
    return true;
  }

  // Blocks for the next item; nullopt once closed and empty or when ctx ends.
  std::optional<T> Pop(const Context& ctx) EXCLUDES(mu_) {
    auto reg = ctx.OnDone([this] {
      MutexLock l(&mu_);
      cv_.SignalAll();
    });
    MutexLock l(&mu_);
    while (items_.empty() && !closed_ && !ctx.Done()) cv_.Wait(&mu_);
    if (items_.empty() || ctx.Done()) return std::nullopt;
    return PopLocked();
  }

  std::optional<T> TryPop() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Wakes every Pop; later pushes are refused.
  void Close() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    closed_ = true;
    cv_.SignalAll();
    not_full_.SignalAll();
  }

  size_t Size() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  T PopLocked() REQUIRES(mu_) {
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.Signal();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;        // an item arrived or the queue closed
  CondVar not_full_;  // room was made or the queue closed
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvel::base
