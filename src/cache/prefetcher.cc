#include "cache/prefetcher.h"

#include <unordered_map>
#include <utility>

#include "blobfmt/container.h"
#include "blobfmt/decode.h"
#include "cache/blob_store.h"
#include "cache/mirror.h"

namespace quorvel::cache {

Prefetcher::Prefetcher(api::Source* src, BlobStore* blobs, Mirror* mirror, Env env, bool readahead,
                       size_t capacity)
    : src_(src),
      blobs_(blobs),
      mirror_(mirror),
      env_(std::move(env)),
      readahead_(readahead),
      pool_(kWorkers, capacity) {}

void Prefetcher::Start() {
  pool_.StartLoops([this] { Loop(); });
}

bool Prefetcher::Offer(std::string_view oid, int64_t size, bool wait) {
  // Ids come from service listings: only well-formed ones are asked for.
  if (oid.empty() || size > kMaxBlobSize || !BlobStore::ValidOid(oid)) return false;
  if (blobs_->HasBlob(oid)) return false;
  std::string id(oid);
  if (!inflight_.Insert(id)) return false;
  bool queued =
      wait ? pool_.Push(pool_.stop(), Request{id, size}) : pool_.TryPush(Request{id, size});
  if (!queued) inflight_.Erase(id);
  return queued;
}

void Prefetcher::Readahead(const std::vector<api::Entry>& children) {
  if (!readahead_) return;
  for (const api::Entry& e : children) {
    if (e.kind != "file" || !e.blob_oid || e.blob_oid->empty()) continue;
    Offer(*e.blob_oid, e.size, false);
  }
}

void Prefetcher::Prefetch() {
  if (!pool_.Running() || warming_.exchange(true)) return;
  if (!pool_.Spawn([this] {
        WarmUp();
        warming_.store(false);
      })) {
    warming_.store(false);
  }
}

void Prefetcher::WarmUp() {
  // Read to the end and closed before offering: offers may wait for room,
  // and the workers that make room need the connection.
  auto todo = mirror_->SmallFiles(kMaxBlobSize);
  if (!todo) return;
  for (const Mirror::SmallFile& f : *todo) {
    if (pool_.stop().Done()) return;
    Offer(f.oid, f.size, true);
  }
}

bool Prefetcher::InFlight(std::string_view oid) const {
  return inflight_.Contains(std::string(oid));
}

void Prefetcher::ClearInflight(const std::vector<Request>& batch) {
  for (const Request& r : batch) inflight_.Erase(r.oid);
}

void Prefetcher::Loop() {
  const base::Context& stop = pool_.stop();
  for (;;) {
    std::vector<Request> batch;
    {
      // One worker gathers at a time, so that the offers of one listing
      // share a batch instead of being spread over idle workers; fetches
      // still run side by side.
      base::MutexLock g(&gather_mu_);
      std::optional<Request> first = pool_.Pop(stop);
      if (!first) return;
      int64_t estimate = first->size + kFrameOverhead;
      batch.push_back(std::move(*first));
      base::Context window = stop.WithTimeout(kBatchWindow);
      while (estimate < kBatchBytes) {
        std::optional<Request> next = pool_.Pop(window);
        if (!next) break;
        estimate += next->size + kFrameOverhead;
        batch.push_back(std::move(*next));
      }
      window.Cancel();
    }
    if (stop.Done()) {
      ClearInflight(batch);  // a batch being gathered is dropped at stop
      return;
    }
    Fetch(batch);
  }
}

void Prefetcher::Fetch(const std::vector<Request>& batch) {
  if (batch.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const Request& r : batch) ids.push_back(r.oid);
  // Derived from the pool's stop: Stop ends a fetch in progress.
  base::Context token = pool_.stop().WithTimeout(kFetchTimeout);

  auto got = src_->GetBlobsInline(token, ids);
  if (!got) {
    env_.Logf("quorvel-fs: prefetch batch failed (ignored): {}", got.error());
  } else {
    std::unordered_map<std::string_view, int64_t> asked;  // id -> size the mirror expects
    for (const Request& r : batch) asked.emplace(r.oid, r.size);
    for (const auto& [id, bytes] : *got) {
      auto it = asked.find(id);
      if (it == asked.end()) continue;  // only what was asked for is stored
      // Decoded only within the size the mirror expects for it.
      if (auto st = BlobStore::CheckFetchedSize(
              id, std::string_view(bytes).substr(0, blobfmt::kHeaderLen),
              static_cast<int64_t>(bytes.size()), it->second);
          !st) {
        env_.Logf("quorvel-fs: prefetch {}", st.error());
        continue;
      }
      auto content = blobfmt::DecodeVerify(bytes, id);
      if (!content) {
        env_.Logf("quorvel-fs: prefetch blob {} rejected: {}", id, content.error());
        continue;
      }
      if (auto st = blobs_->StageFetched(id, *content); !st) {
        env_.Logf("quorvel-fs: prefetch stage {} failed: {}", id, st.error());
      }
    }
    blobs_->Evict();
  }
  ClearInflight(batch);
  token.Cancel();
}

}  // namespace quorvel::cache
