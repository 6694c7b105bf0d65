// Prefetcher: fetches small blobs before anyone opens them.
//
// Two sources feed it: readahead, which offers the small files of every
// directory listing the mirror applies (Offer with wait false: a full queue
// drops the offer), and Prefetch, the warm-up that offers every small file
// of the mirror in size order (wait true: it waits for room). Three workers
// take turns gathering requests into batches (closed 40 ms after their first
// request or once the estimated reply, sizes plus 72 bytes of frame header
// each, reaches 4 MiB) and fetch each batch with one GetBlobsInline call,
// several batches at once. Every blob is verified against its id before it
// is staged; failures are logged and
// ignored (the blob is fetched on demand later). An id is in flight from its
// accepted offer until its batch is fetched or dropped, so the same blob is
// queued once.
//
// Thread-safety: every method may be called from any thread. `mu_` guards
// the in-flight set and the lifecycle flags and is held only for set
// operations. Stop() signals stop, lets a fetch in progress finish (bounded
// by its 30 s limit), drops batches being gathered, releases waiting offers
// and joins every thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/types.h"
#include "base/bounded_queue.h"
#include "base/context.h"

namespace quorvel::cache {

class Cache;

class Prefetcher {
 public:
  static constexpr size_t kQueueCapacity = 8192;
  static constexpr int kWorkers = 3;
  static constexpr int64_t kMaxBlobSize = 262144;  // 256 KiB
  static constexpr int64_t kBatchBytes = 4194304;  // 4 MiB estimate
  static constexpr int64_t kFrameOverhead = 72;    // per blob in a reply
  static constexpr std::chrono::milliseconds kBatchWindow{40};
  static constexpr std::chrono::seconds kFetchTimeout{30};

  // `c` must outlive the prefetcher.
  explicit Prefetcher(Cache* c, size_t capacity = kQueueCapacity);
  ~Prefetcher() { Stop(); }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Starts the workers; a second call does nothing.
  void Start();
  // See the file comment. Does nothing when never started; idempotent.
  void Stop();

  // Queues blob `oid` of `size` bytes unless it is empty, above
  // kMaxBlobSize, already present or already in flight. With `wait` false
  // a full queue drops it; with `wait` true the call waits for room or for
  // Stop. Returns whether the request was queued.
  bool Offer(std::string_view oid, int64_t size, bool wait);

  // Offers the files of a listing that have a blob id (for a chunked file,
  // its manifest's), without waiting.
  void Readahead(const std::vector<api::Entry>& children);

  // Starts the background warm-up of every small file in the mirror and
  // returns at once. A second call while one runs does nothing.
  void Prefetch();

  // Whether `oid` is queued or being fetched; requests queued (for tests and
  // diagnostics).
  bool InFlight(std::string_view oid) const;
  size_t Queued() const { return queue_.Size(); }

 private:
  struct Request {
    std::string oid;
    int64_t size = 0;
  };

  void Loop();
  void Fetch(const std::vector<Request>& batch);
  void ClearInflight(const std::vector<Request>& batch);
  void Release(const std::string& oid);
  void WarmUp();

  Cache* const c_;
  base::BoundedQueue<Request> queue_;
  base::Context stop_;  // cancelled by Stop

  // Held by the one worker gathering a batch (taken before mu_, never while
  // fetching).
  std::mutex gather_mu_;
  mutable std::mutex mu_;                     // held only for set operations, never across I/O
  std::unordered_set<std::string> inflight_;  // guarded by mu_
  bool started_ = false;                      // guarded by mu_
  bool stopped_ = false;                      // guarded by mu_
  std::vector<std::thread> workers_;          // guarded by mu_ (moved out by Stop)
  std::thread warmup_;                        // guarded by mu_ (moved out by Stop)
};

}  // namespace quorvel::cache
