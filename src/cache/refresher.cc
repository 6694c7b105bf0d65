/*
 * Runs background revalidation: Offer records a key in `inflight_` and queues the request, and a
 * worker takes it, calls the service, applies the answer and then erases the key. Both ends check
 * that the write-back is idle, and the generation read before each service call lets the appliers
 * detect local changes made meanwhile.
 */
#include "cache/refresher.h"

#include "cache/cache.h"
#include "cache/writeback.h"

namespace quorvel::cache {

Refresher::Refresher(Cache* c) : c_(c), base_(base::Context::Background().WithCancel()) {}

// The prefix keeps a path's two requests apart: `/a` and `d:/a` can be in flight together.
std::string Refresher::Key(std::string_view path, bool is_dir) {
  return is_dir ? "d:" + std::string(path) : std::string(path);
}

void Refresher::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (started_) return;
  started_ = true;
  for (int i = 0; i < kWorkers; i++) workers_.emplace_back([this] { Loop(); });
}

void Refresher::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || stopped_) return;
    stopped_ = true;
    // The threads are moved out so the joins happen without `mu_`; a worker needs that lock to
    // erase its key, and joining under it would deadlock.
    workers.swap(workers_);
  }
  base_.Cancel();  // aborts the service calls in flight
  queue_.Close();
  for (std::thread& t : workers) t.join();
}

void Refresher::Offer(std::string_view path, bool is_dir) {
  Writeback* wb = c_->wb();
  if (wb == nullptr || !wb->IdleForRefresh()) return;
  std::string key = Key(path, is_dir);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || stopped_ || inflight_.contains(key)) return;
    // Inserted before the push, or a fast worker could erase the key first and leave it stuck in
    // the set.
    inflight_.insert(key);
  }
  if (!queue_.TryPush(Request{std::string(path), is_dir})) {
    std::lock_guard<std::mutex> l(mu_);
    // Without this, a dropped request would block every later offer of the same key.
    inflight_.erase(key);
  }
}

bool Refresher::InFlight(std::string_view path, bool is_dir) const {
  std::lock_guard<std::mutex> l(mu_);
  return inflight_.contains(Key(path, is_dir));
}

void Refresher::Loop() {
  while (std::optional<Request> r = queue_.Pop(base_)) {
    Handle(*r);
    std::lock_guard<std::mutex> l(mu_);
    // Erased only after handling, so offers made while the request runs are ignored.
    inflight_.erase(Key(r->path, r->is_dir));
  }
}

void Refresher::Handle(const Request& r) {
  Writeback* wb = c_->wb();
  // Checked again because a local change may have arrived while the request was queued.
  if (wb == nullptr || !wb->IdleForRefresh()) return;
  base::Context ctx = base_.WithTimeout(kRequestTimeout);
  if (r.is_dir) {
    RefreshDir(ctx, r.path);
  } else {
    RefreshEntry(ctx, r.path);
  }
  ctx.Cancel();
}

void Refresher::RefreshDir(const base::Context& ctx, const std::string& path) {
  const int64_t gen = c_->wb()->Gen();  // before the request: see the guarded appliers
  auto listing = c_->src().List(ctx, path);
  if (!listing) return;  // stays stale; the next Readdir offers it again
  auto applied = c_->ApplyListingGuarded(path, *listing, c_->Now(), gen);
  if (!applied) {
    c_->Logf("refresh: apply listing {}: {}", path, applied.error());
    return;
  }
  // False means the listing was not applied, so its children are not offered for readahead.
  if (*applied) c_->Readahead(listing->children);
}

void Refresher::RefreshEntry(const base::Context& ctx, const std::string& path) {
  // Read after the call, it would already include a change made during the call and hide it from
  // the guard.
  const int64_t gen = c_->wb()->Gen();
  auto rec = c_->src().Entry(ctx, path);
  if (!rec) return;
  c_->ApplyEntryGuarded(path, *rec, c_->Now(), gen);
}

}  // namespace quorvel::cache
