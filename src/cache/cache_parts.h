// CacheParts: the parts a Cache is built of, each with its explicit
// dependencies, and the settings Open fixed. The façade (cache.h) owns one;
// the cache's own tests and benchmarks reach the parts through
// CacheTestPeer (testing/cache_peer.h).
//
// Members are declared in build order and destroyed in reverse: the
// background machines (refresher, prefetcher) stop before the parts they
// use go away.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/source.h"
#include "base/context.h"
#include "base/metrics.h"
#include "cache/content/blob_store.h"
#include "cache/content/chunk_readahead.h"
#include "cache/content/pending_fetches.h"
#include "cache/db/db.h"
#include "cache/db/env.h"
#include "cache/mirror/mirror.h"
#include "cache/mirror/refresher.h"
#include "cache/prefetch/prefetcher.h"
#include "cache/statfs_memo.h"
#include "cache/write/open_writers.h"
#include "cache/writeback/blob_upload.h"
#include "cache/writeback/flusher.h"
#include "cache/writeback/journal.h"
#include "cache/writeback/writeback.h"

namespace quorvel::cache {

struct CacheParts {
  // Settings, fixed by Open.
  api::Source* src = nullptr;
  std::string db_path;
  std::string blob_dir;
  std::string tmp_dir;
  std::string lost_found_dir;  // content of failed final commits; never cleaned
  std::string repo;            // the repository's label in lost+found names
  int64_t max_blob = 0;
  bool readahead = false;  // listings and cold opens offer small files; chunks are read ahead
  bool bare_wire = false;
  Env env;
  // Parent of the tokens of fetches made for open readers; ended by
  // Cache::CancelFetches.
  base::Context fetches = base::Context::Background().WithCancel();

  std::unique_ptr<Db> db;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<Writeback> writeback;
  std::unique_ptr<Mirror> mirror;
  std::unique_ptr<BlobStore> blobs;
  // The downloads in progress for readers, shared by the prefetcher, the
  // chunk readahead and the reads themselves.
  std::unique_ptr<PendingFetches> pending;
  // Chunks fetched ahead of sequential reads (only with `readahead`).
  std::unique_ptr<ChunkReadahead> chunk_ahead;
  std::unique_ptr<Prefetcher> prefetcher;
  std::unique_ptr<Refresher> refresher;
  // The service's usage figures, remembered and refreshed in the background.
  std::unique_ptr<StatfsMemo> statfs;
  std::unique_ptr<BlobUploader> uploader;
  // Ships the journal once Cache::StartWriteback has started it.
  std::unique_ptr<Flusher> flusher;
  // The open write handles; Cache::Close closes those still open, since
  // they use the parts above.
  std::unique_ptr<OpenWriters> writers;
  // The cache's gauges in the process's metrics (cache_metrics.h); they
  // read the parts above, so Close drops them first.
  std::vector<base::GaugeFnRegistration> gauges;
};

}  // namespace quorvel::cache
