// A fixed-capacity FIFO shared between threads. TryPush never blocks (a full
// queue refuses the item, which is how wake-ups and background requests are
// dropped under load); Push waits for room; Pop blocks until an item
// arrives, the context ends or the queue is closed.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace quorvel::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed.
  bool TryPush(T item) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // Waits for room, then queues the item. False (the item dropped) when the
  // queue is closed or ctx ends first.
  bool Push(const Context& ctx, T item) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      not_full_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // Blocks for the next item; nullopt once closed and empty or when ctx ends.
  std::optional<T> Pop(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (items_.empty() || ctx.Done()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> l(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Wakes every Pop; later pushes are refused.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    not_full_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // an item arrived or the queue closed
  std::condition_variable not_full_;  // room was made or the queue closed
  std::deque<T> items_;               // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace quorvel::base
