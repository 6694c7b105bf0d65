// WorkerPool: a fixed number of background threads serving one bounded
// queue, with the one way to stop them: Stop cancels the pool's context
// (every piece of work derives its tokens from it, so calls in flight end),
// closes the queue and joins every thread. Work queued and not yet taken is
// dropped at Stop.
//
// Two ways to run the workers:
//   * Start(work): each worker pops items and calls work(item) for each;
//   * StartLoops(loop): each worker runs loop() once, which pops through
//     Pop() itself (for workers that gather items into batches); loop()
//     returns when Pop() gives nullopt.
// Spawn runs one more owned thread (for example a one-off warm-up) that
// Stop joins as well.
//
// KeySet is the in-flight set that such pools keep beside their queue, so
// that the same request is queued once.
//
// Thread-safe: every method may be called from any thread, except that Stop
// must not be called from one of the pool's own threads. mu_ guards the
// lifecycle and the threads; it is never held while work runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvel::base {

template <class T>
class WorkerPool {
 public:
  WorkerPool(int workers, size_t capacity) : workers_(workers), queue_(capacity) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers, each calling `work` for every item it takes. A
  // second start, and a start after Stop, do nothing.
  void Start(std::function<void(T&)> work) EXCLUDES(mu_) {
    StartLoops([this, work = std::move(work)] {
      while (std::optional<T> item = Pop(stop_)) work(*item);
    });
  }
  // Starts the workers, each running `loop` once.
  void StartLoops(std::function<void()> loop) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (started_ || stopped_) return;
    started_ = true;
    for (int i = 0; i < workers_; i++) threads_.emplace_back(loop);
  }
  // Runs `f` on one more thread that Stop joins. False (not run) after Stop.
  bool Spawn(std::function<void()> f) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (stopped_) return false;
    threads_.emplace_back(std::move(f));
    return true;
  }

  // Cancels the context, closes the queue and joins every thread. Later
  // calls do nothing.
  void Stop() EXCLUDES(mu_) {
    std::vector<std::thread> threads;
    {
      MutexLock l(&mu_);
      if (stopped_) return;
      stopped_ = true;
      threads.swap(threads_);
    }
    stop_.Cancel();
    queue_.Close();
    for (std::thread& t : threads) t.join();
  }

  // Queues without waiting (also before Start: the workers find the item
  // when they start); false when full or stopped.
  bool TryPush(T item) { return queue_.TryPush(std::move(item)); }
  // Waits for room; false when `ctx` ends or the pool stops first (Stop
  // closes the queue, which releases every waiting push).
  bool Push(const Context& ctx, T item) { return queue_.Push(ctx, std::move(item)); }
  // The next item for a loop of StartLoops; nullopt at Stop or when `ctx`
  // ends.
  std::optional<T> Pop(const Context& ctx) { return queue_.Pop(ctx); }
  // The next item without waiting, for a thread that helps the workers;
  // nullopt when none is queued.
  std::optional<T> TryPop() { return queue_.TryPop(); }

  // Cancelled by Stop: the parent of every token the work uses.
  const Context& stop() const { return stop_; }
  bool Running() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return started_ && !stopped_;
  }
  // Items queued and not yet taken.
  size_t Queued() const { return queue_.Size(); }

 private:
  const int workers_;
  BoundedQueue<T> queue_;
  Context stop_ = Context::Background().WithCancel();

  mutable Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// A set of request keys in flight; a leaf lock guards it.
class KeySet {
 public:
  // False when the key is there already.
  bool Insert(std::string key) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return keys_.insert(std::move(key)).second;
  }
  void Erase(const std::string& key) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    keys_.erase(key);
  }
  bool Contains(const std::string& key) const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return keys_.contains(key);
  }

 private:
  mutable Mutex mu_;
  std::unordered_set<std::string> keys_ GUARDED_BY(mu_);
};

}  // namespace quorvel::base
