#include "cache/prefetch/prefetcher.h"

#include <memory>
#include <unordered_map>
#include <utility>

#include "blobfmt/container.h"
#include "blobfmt/decode.h"
#include "cache/content/blob_store.h"
#include "cache/content/pending_fetches.h"
#include "cache/mirror/mirror.h"

namespace quorvel::cache {

Prefetcher::Prefetcher(api::Source* src, BlobStore* blobs, Mirror* mirror, Env env, bool readahead,
                       size_t capacity, PendingFetches* pending)
    : src_(src),
      pending_(pending),
      blobs_(blobs),
      mirror_(mirror),
      env_(std::move(env)),
      readahead_(readahead),
      capacity_(capacity),
      pool_(kWorkers, capacity) {}

void Prefetcher::Start() {
  pool_.StartLoops([this] { Loop(); });
  folders_.Start([this](FolderRequest& f) { OfferFolderNow(f); });
}

void Prefetcher::Stop() {
  // First the batches, which releases a folder offer waiting for room.
  pool_.Stop();
  folders_.Stop();
}

bool Prefetcher::Offer(std::string_view oid, int64_t size, bool wait) {
  return Add(oid, size, wait) == Offered::kQueued;
}

Prefetcher::Offered Prefetcher::Add(std::string_view oid, int64_t size, bool wait) {
  // Ids come from service listings: only well-formed ones are asked for.
  if (oid.empty() || size > kMaxBlobSize || !BlobStore::ValidOid(oid)) return Offered::kSkipped;
  if (blobs_->HasBlob(oid)) return Offered::kSkipped;
  std::string id(oid);
  if (!inflight_.Insert(id)) return Offered::kSkipped;
  bool queued =
      wait ? pool_.Push(pool_.stop(), Request{id, size}) : pool_.TryPush(Request{id, size});
  if (queued) return Offered::kQueued;
  inflight_.Erase(id);
  return Offered::kFull;
}

void Prefetcher::OfferFolder(const std::string& dir, const std::string& name) {
  if (!readahead_) return;
  const int64_t now = env_.Now();
  {
    base::MutexLock l(&folder_mu_);
    auto it = offered_.find(dir);
    if (it != offered_.end()) {
      const FolderOffer& o = it->second;
      const bool covered = name > o.first && (o.running || name <= o.last);
      if (covered && now - o.at < kFolderIntervalNs && now >= o.at) return;
    } else if (offered_.size() >= kMaxFolders) {
      offered_.clear();
    }
    offered_[dir] = FolderOffer{now, name, "", true};
  }
  if (!folders_.TryPush(FolderRequest{dir, name})) {
    base::MutexLock l(&folder_mu_);
    offered_.erase(dir);  // not offered after all
    return;
  }
  folder_offers_++;
}

void Prefetcher::OfferFolderNow(const FolderRequest& f) {
  std::string last = f.after;
  // At most what the queue can hold; the query's result is read to the end
  // and closed before the first offer.
  auto files = mirror_->SmallFilesIn(f.dir, kMaxBlobSize, f.after, static_cast<int64_t>(capacity_));
  if (!files) {
    env_.Logf("quorvel-fs: prefetch folder {}: {}", f.dir, files.error());
  } else {
    for (const Mirror::SmallFile& file : *files) {
      if (Add(file.oid, file.size, false) == Offered::kFull) break;
      last = file.name;
    }
  }
  base::MutexLock l(&folder_mu_);
  auto it = offered_.find(f.dir);
  if (it != offered_.end() && it->second.first == f.after) {
    it->second.last = std::move(last);
    it->second.running = false;
  }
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

void Prefetcher::Fetch(const std::vector<Request>& all) {
  // Claimed for the time of the download, so that an open of one of these
  // waits for it; what is present or claimed already is not asked for.
  std::vector<Request> batch;
  std::vector<std::unique_ptr<PendingFetches::Claim>> claims;
  batch.reserve(all.size());
  for (const Request& r : all) {
    if (blobs_->HasBlob(r.oid)) continue;
    if (pending_ != nullptr) {
      auto claim = std::make_unique<PendingFetches::Claim>(pending_, r.oid);
      if (!*claim) continue;
      claims.push_back(std::move(claim));
    }
    batch.push_back(r);
  }
  if (batch.empty()) {
    ClearInflight(all);
    return;
  }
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
  claims.clear();  // waiters open what was staged, or fetch it themselves
  ClearInflight(all);
  token.Cancel();
}

}  // namespace quorvel::cache
