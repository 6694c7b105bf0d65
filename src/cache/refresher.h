// Refresher: revalidates stale mirror rows and listings in the background.
//
// Lookup and Readdir serve a stale row or listing at once and Offer() its
// path here. Four workers ask the service again and apply the answer with
// the cache's guarded appliers, which drop it when a local change happened
// since the request was sent. Requests are accepted only while the
// write-back is idle, at most one per key (the path for an entry request,
// "d:" + path for a listing request) is queued or running at a time, and a
// full queue drops the request: nothing ever waits for a refresh.
//
// Thread-safe. Stop() cancels the requests in flight and joins the workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"

namespace quorvel::cache {

class Cache;

class Refresher {
 public:
  static constexpr size_t kQueueCapacity = 4096;
  static constexpr int kWorkers = 4;
  static constexpr std::chrono::seconds kRequestTimeout{30};

  explicit Refresher(Cache* c);
  ~Refresher() { Stop(); }
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Starts the workers; a second call does nothing.
  void Start();
  // Cancels the requests in flight, stops the workers and waits for them to
  // finish their current request. Does nothing when never started.
  void Stop();

  // Queues a revalidation of the path's row (is_dir false) or of its
  // listing (is_dir true) when possible; never blocks.
  void Offer(std::string_view path, bool is_dir);

  // Requests queued and not yet taken by a worker (for diagnostics/tests).
  size_t Queued() const { return queue_.Size(); }
  // Whether the request key is queued or being handled.
  bool InFlight(std::string_view path, bool is_dir) const;

 private:
  struct Request {
    std::string path;
    bool is_dir = false;
  };

  static std::string Key(std::string_view path, bool is_dir);
  void Loop();
  void Handle(const Request& r);
  void RefreshDir(const base::Context& ctx, const std::string& path);
  void RefreshEntry(const base::Context& ctx, const std::string& path);

  Cache* const c_;
  base::BoundedQueue<Request> queue_{kQueueCapacity};
  base::Context base_;  // cancelled by Stop: every request derives from it

  mutable std::mutex mu_;                     // held only for set operations, never across I/O
  std::unordered_set<std::string> inflight_;  // guarded by mu_
  bool started_ = false;                      // guarded by mu_
  bool stopped_ = false;                      // guarded by mu_
  std::vector<std::thread> workers_;          // guarded by mu_ (moved out by Stop)
};

}  // namespace quorvel::cache
