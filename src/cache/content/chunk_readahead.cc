#include "cache/content/chunk_readahead.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/cleanup.h"
#include "cache/content/blob_store.h"
#include "cache/content/content_reader.h"
#include "cache/content/pending_fetches.h"

namespace quorvel::cache {

ChunkReadahead::ChunkReadahead(BlobStore* blobs, PendingFetches* pending, int64_t max_blob)
    : blobs_(blobs),
      pending_(pending),
      max_ahead_bytes_(std::min(kMaxAheadBytes, max_blob / 4)),
      pool_(kWorkers, kQueueCapacity) {}

void ChunkReadahead::Start() {
  pool_.Start([this](Request& r) {
    Fetch(r);
    Finished();
  });
}

void ChunkReadahead::Stop() {
  pool_.Stop();
  // Requests still queued were dropped with the queue.
  base::MutexLock l(&mu_);
  unfinished_ = 0;
  idle_cv_.SignalAll();
}

bool ChunkReadahead::Offer(Request r) {
  {
    base::MutexLock l(&mu_);
    unfinished_++;
  }
  if (pool_.TryPush(std::move(r))) return true;
  Finished();
  return false;
}

void ChunkReadahead::Finished() {
  base::MutexLock l(&mu_);
  if (unfinished_ > 0) unfinished_--;
  if (unfinished_ == 0) idle_cv_.SignalAll();
}

void ChunkReadahead::WaitIdle() {
  base::MutexLock l(&mu_);
  while (unfinished_ != 0) idle_cv_.Wait(&mu_);
}

void ChunkReadahead::Fetch(const Request& r) {
  if (r.ctx.Done() || pool_.stop().Done() || blobs_->HasBlob(r.oid)) return;
  PendingFetches::Claim claim(pending_, r.oid);
  if (!claim) return;  // a read or another fetch ahead has it
  if (r.budget != nullptr && !r.budget->TryTake()) return;
  base::Cleanup give([&r] {
    if (r.budget != nullptr) r.budget->Give();
  });
  // Bounded like the read it runs ahead of; ended by the reader's close,
  // the cache's CancelFetches, or Stop.
  base::Context ctx = r.ctx.WithTimeout(std::chrono::nanoseconds(ChunkedReader::kReadTimeoutNs));
  base::Context::Registration stop = pool_.stop().OnDone([ctx] { ctx.Cancel(); });
  // The file is closed at once: the read opens the installed blob.
  auto fd = blobs_->OpenBlob(ctx, r.oid, r.len);
  ctx.Cancel();
  (void)fd;
}

}  // namespace quorvel::cache
