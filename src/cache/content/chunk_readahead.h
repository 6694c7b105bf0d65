// ChunkReadahead: chunks of chunked files fetched ahead of sequential reads,
// a few at once, so that a reader walking through a large file finds the
// next chunks in the blob store instead of waiting for each in turn.
//
// The reader decides what to fetch (ChunkedReader keeps the window and the
// byte bound, max_ahead_bytes); this runs the fetches on kWorkers threads
// from one bounded queue. Each request carries the reader's token: when the
// reader closes, or the cache cancels its fetches, requests still queued are
// dropped and downloads in progress end. A fetch ahead:
//
//   * claims its id in PendingFetches, so that a read needing the chunk
//     waits for it instead of downloading it again, and skips ids that are
//     present or claimed already;
//   * takes a slot of the chunk file budget for as long as it holds the
//     chunk's file, and is skipped when there is none; it keeps nothing open
//     once done (the read opens the installed file);
//   * never fails a read: its error is dropped, and the read that needs the
//     chunk fetches it itself.
//
// Thread-safety: every method may be called from any thread. Stop joins
// the workers; it must run before the blob store goes away (Cache::Close).
// mu_ is a leaf lock guarding the count of unfinished requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"
#include "cache/content/chunk_fd_budget.h"

namespace quorvel::cache {

class BlobStore;
class PendingFetches;

class ChunkReadahead {
 public:
  static constexpr int kWorkers = 4;
  static constexpr size_t kQueueCapacity = 256;
  // Bytes fetched ahead of one reader at most: this, or a quarter of the
  // store's budget when that is smaller, so that chunks fetched ahead are
  // not evicted before they are read.
  static constexpr int64_t kMaxAheadBytes = 64LL << 20;

  struct Request {
    std::string oid;
    int64_t len = 0;
    base::Context ctx;                // the reader's; ended when it closes
    ChunkFdBudget* budget = nullptr;  // the reader's budget of open chunk files
  };

  // `blobs` and `pending` must outlive the readahead; `max_blob` is the
  // store's byte budget.
  ChunkReadahead(BlobStore* blobs, PendingFetches* pending, int64_t max_blob);
  ~ChunkReadahead() { Stop(); }
  ChunkReadahead(const ChunkReadahead&) = delete;
  ChunkReadahead& operator=(const ChunkReadahead&) = delete;

  void Start();
  // Drops what is queued, ends the downloads in progress and joins the
  // workers. Idempotent.
  void Stop();

  // Queues a fetch; false when the queue is full or stopped (the read will
  // fetch the chunk when it gets there).
  bool Offer(Request r) EXCLUDES(mu_);

  int64_t max_ahead_bytes() const { return max_ahead_bytes_; }

  // Waits until every request offered so far is done or dropped (tests
  // and benchmarks; not while stopped).
  void WaitIdle() EXCLUDES(mu_);

 private:
  void Fetch(const Request& r);
  void Finished() EXCLUDES(mu_);

  BlobStore* const blobs_;
  PendingFetches* const pending_;
  const int64_t max_ahead_bytes_;
  base::WorkerPool<Request> pool_;

  base::Mutex mu_;
  base::CondVar idle_cv_;
  size_t unfinished_ GUARDED_BY(mu_) = 0;  // queued or running
};

}  // namespace quorvel::cache
