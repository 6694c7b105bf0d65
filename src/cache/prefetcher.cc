#include "cache/prefetcher.h"

#include <utility>

#include "blobfmt/decode.h"
#include "cache/blob_store.h"
#include "cache/cache.h"

namespace quorvel::cache {

namespace {

constexpr std::string_view kSelectSmallFiles =
    "SELECT blob_oid,size FROM inodes WHERE kind='file' AND blob_oid IS NOT NULL AND blob_oid<>'' "
    "AND size<=? ORDER BY size";

}  // namespace

Prefetcher::Prefetcher(Cache* c, size_t capacity)
    : c_(c), queue_(capacity), stop_(base::Context::Background().WithCancel()) {}

void Prefetcher::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  for (int i = 0; i < kWorkers; i++) workers_.emplace_back([this] { Loop(); });
}

void Prefetcher::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || stopped_) return;
    stopped_ = true;
    threads = std::move(workers_);
    if (warmup_.joinable()) threads.push_back(std::move(warmup_));
  }
  stop_.Cancel();
  for (std::thread& t : threads) t.join();
}

bool Prefetcher::Offer(std::string_view oid, int64_t size, bool wait) {
  // Ids come from service listings: only well-formed ones are asked for.
  if (oid.empty() || size > kMaxBlobSize || !BlobStore::ValidOid(oid)) return false;
  if (c_->blobs().HasBlob(oid)) return false;
  std::string id(oid);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!inflight_.insert(id).second) return false;
  }
  bool queued = wait ? queue_.Push(stop_, Request{id, size}) : queue_.TryPush(Request{id, size});
  if (!queued) Release(id);
  return queued;
}

void Prefetcher::Readahead(const std::vector<api::Entry>& children) {
  for (const api::Entry& e : children) {
    if (e.kind != "file" || !e.blob_oid || e.blob_oid->empty()) continue;
    Offer(*e.blob_oid, e.size, false);
  }
}

void Prefetcher::Prefetch() {
  std::lock_guard<std::mutex> l(mu_);
  if (!started_ || stopped_ || warmup_.joinable()) return;
  warmup_ = std::thread([this] { WarmUp(); });
}

void Prefetcher::WarmUp() {
  std::vector<Request> todo;
  {
    // Read to the end and close before offering: offers may wait for room,
    // and the workers that make room need the connection this result holds.
    auto rows = c_->Query(kSelectSmallFiles, kMaxBlobSize);
    if (!rows) return;
    for (;;) {
      auto more = rows->Next();
      if (!more || !*more) break;
      todo.push_back(Request{rows->Text(0), rows->Int64(1)});
    }
  }
  for (const Request& r : todo) {
    if (stop_.Done()) return;
    Offer(r.oid, r.size, true);
  }
}

bool Prefetcher::InFlight(std::string_view oid) const {
  std::lock_guard<std::mutex> l(mu_);
  return inflight_.contains(std::string(oid));
}

void Prefetcher::Release(const std::string& oid) {
  std::lock_guard<std::mutex> l(mu_);
  inflight_.erase(oid);
}

void Prefetcher::ClearInflight(const std::vector<Request>& batch) {
  std::lock_guard<std::mutex> l(mu_);
  for (const Request& r : batch) inflight_.erase(r.oid);
}

void Prefetcher::Loop() {
  for (;;) {
    std::vector<Request> batch;
    {
      // One worker gathers at a time, so that the offers of one listing
      // share a batch instead of being spread over idle workers; fetches
      // still run side by side.
      std::lock_guard<std::mutex> g(gather_mu_);
      std::optional<Request> first = queue_.Pop(stop_);
      if (!first) return;
      int64_t estimate = first->size + kFrameOverhead;
      batch.push_back(std::move(*first));
      base::Context window = stop_.WithTimeout(kBatchWindow);
      while (estimate < kBatchBytes) {
        std::optional<Request> next = queue_.Pop(window);
        if (!next) break;
        estimate += next->size + kFrameOverhead;
        batch.push_back(std::move(*next));
      }
      window.Cancel();
    }
    if (stop_.Done()) {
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
  base::Context token = base::Context::Background().WithTimeout(kFetchTimeout);

  auto got = c_->src().GetBlobsInline(token, ids);
  if (!got) {
    c_->Logf("quorvel-fs: prefetch batch failed (ignored): {}", got.error());
  } else {
    std::unordered_set<std::string_view> asked(ids.begin(), ids.end());
    for (const auto& [id, bytes] : *got) {
      if (!asked.contains(id)) continue;  // only what was asked for is stored
      auto content = blobfmt::DecodeVerify(bytes, id);
      if (!content) {
        c_->Logf("quorvel-fs: prefetch blob {} rejected: {}", id, content.error());
        continue;
      }
      if (auto st = c_->blobs().StageFetched(id, *content); !st) {
        c_->Logf("quorvel-fs: prefetch stage {} failed: {}", id, st.error());
      }
    }
    c_->blobs().Evict();
  }
  ClearInflight(batch);
  token.Cancel();
}

}  // namespace quorvel::cache
