// cache/prefetch: small files fetched before anyone opens them, in batches,
// for listings and cold opens of a folder.
//
// Prefetcher: fetches small blobs before anyone opens them.
//
// Three sources feed it: readahead, which offers the small files of every
// directory listing the mirror applies (Offer with wait false: a full queue
// drops the offer); folder readahead, which offers the small files of a
// folder in which a small file was opened cold (OfferFolder, below); and
// Prefetch, the warm-up that offers every small file of the mirror in size
// order (wait true: it waits for room). Three workers
// take turns gathering requests into batches (closed 40 ms after their first
// request or once the estimated reply, sizes plus 72 bytes of frame header
// each, reaches 4 MiB) and fetch each batch with one GetBlobsInline call,
// several batches at once. Every blob is verified against its id before it
// is staged; failures are logged and
// ignored (the blob is fetched on demand later). An id is in flight from its
// accepted offer until its batch is fetched or dropped, so the same blob is
// queued once. Ids being downloaded are also claimed in PendingFetches
// while their batch is fetched, so that an open of one of them waits for
// the batch instead of downloading it again; an id that is present, or
// claimed by someone else, when its batch is sent is left out.
//
// Folder readahead: the first cold open of a small file in a folder offers
// the folder's small files named after it (in name order, as a reader
// walking the folder meets them), from the mirror, on the folder worker,
// without waiting for room: a full queue ends the offer. A folder is
// offered again only when a cold open falls outside the names its last
// offer covered, or kFolderIntervalNs after it.
//
// Thread-safety: every method may be called from any thread. The workers,
// the queue and the stop are a base::WorkerPool; the in-flight set is a
// base::KeySet. Stop() cancels the fetches in progress, drops batches being
// gathered, releases waiting offers and joins every thread (the warm-up's
// too).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/source.h"
#include "api/types.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"
#include "cache/db/env.h"

namespace quorvel::cache {

class BlobStore;
class Mirror;
class PendingFetches;

class Prefetcher {
 public:
  static constexpr size_t kQueueCapacity = 8192;
  static constexpr int kWorkers = 3;
  static constexpr int64_t kMaxBlobSize = 262144;  // 256 KiB
  static constexpr int64_t kBatchBytes = 4194304;  // 4 MiB estimate
  static constexpr int64_t kFrameOverhead = 72;    // per blob in a reply
  static constexpr std::chrono::milliseconds kBatchWindow{40};
  static constexpr std::chrono::seconds kFetchTimeout{30};
  static constexpr int64_t kFolderIntervalNs = 60'000'000'000;
  static constexpr size_t kFolderQueue = 64;   // folders waiting for the folder worker
  static constexpr size_t kMaxFolders = 4096;  // folders remembered; forgotten all at once

  // `src`, `blobs` and `mirror` must outlive the prefetcher. `readahead`:
  // whether Readahead offers anything (the warm-up runs either way).
  // `pending`, when given, must outlive the prefetcher too.
  Prefetcher(api::Source* src, BlobStore* blobs, Mirror* mirror, Env env, bool readahead,
             size_t capacity = kQueueCapacity, PendingFetches* pending = nullptr);
  ~Prefetcher() { Stop(); }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Starts the workers; a second call does nothing.
  void Start();
  // See the file comment. Idempotent.
  void Stop();

  // Queues blob `oid` of `size` bytes unless it is empty, above
  // kMaxBlobSize, already present or already in flight. With `wait` false
  // a full queue drops it; with `wait` true the call waits for room or for
  // Stop. Returns whether the request was queued.
  bool Offer(std::string_view oid, int64_t size, bool wait);

  // Offers the files of a listing that have a blob id (for a chunked file,
  // its manifest's), without waiting; nothing when readahead is off.
  void Readahead(const std::vector<api::Entry>& children);

  // A small file `name` of folder `dir` is being opened and its blob is
  // missing: offers the folder's small files named after it (see the file
  // comment) in the background. Nothing when readahead is off.
  void OfferFolder(const std::string& dir, const std::string& name) EXCLUDES(folder_mu_);

  // Starts the background warm-up of every small file in the mirror and
  // returns at once. A call while a warm-up runs does nothing; a call after
  // it finished warms again. Nothing after Stop.
  void Prefetch();

  // Whether `oid` is queued or being fetched; requests queued (for tests and
  // diagnostics).
  bool InFlight(std::string_view oid) const;
  size_t Queued() const { return pool_.Queued(); }
  // Folder offers started by OfferFolder (for tests and diagnostics).
  size_t FolderOffers() const { return folder_offers_.load(); }

 private:
  struct Request {
    std::string oid;
    int64_t size = 0;
  };
  struct FolderRequest {
    std::string dir;
    std::string after;  // offers start after this name
  };
  // The names of a folder its last offer covered, and when it was made.
  struct FolderOffer {
    int64_t at = 0;
    std::string first;  // the cold open that caused it
    std::string last;   // the last name queued; empty while the offer runs
    bool running = true;
  };
  enum class Offered { kQueued, kSkipped, kFull };

  Offered Add(std::string_view oid, int64_t size, bool wait);
  void OfferFolderNow(const FolderRequest& f) EXCLUDES(folder_mu_);

  void Loop();
  void Fetch(const std::vector<Request>& all);
  void ClearInflight(const std::vector<Request>& batch);
  void WarmUp();

  api::Source* const src_;
  PendingFetches* const pending_;
  BlobStore* const blobs_;
  Mirror* const mirror_;
  const Env env_;
  const bool readahead_;
  const size_t capacity_;
  base::KeySet inflight_;
  base::WorkerPool<Request> pool_;
  std::atomic<bool> warming_{false};  // a warm-up runs

  // Held by the one worker gathering a batch (never while fetching).
  base::Mutex gather_mu_;

  base::WorkerPool<FolderRequest> folders_{1, kFolderQueue};
  base::Mutex folder_mu_;  // leaf lock; guards offered_
  std::unordered_map<std::string, FolderOffer> offered_ GUARDED_BY(folder_mu_);
  std::atomic<size_t> folder_offers_{0};
};

}  // namespace quorvel::cache
