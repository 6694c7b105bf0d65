#include "cache/content/pending_fetches.h"

#include "cache/content/blob_store.h"

namespace quorvel::cache {

bool PendingFetches::Begin(std::string_view oid) {
  base::MutexLock l(&mu_);
  return ids_.emplace(oid).second;
}

void PendingFetches::End(std::string_view oid) {
  base::MutexLock l(&mu_);
  if (auto it = ids_.find(oid); it != ids_.end()) ids_.erase(it);
  cv_.SignalAll();
}

bool PendingFetches::Pending(std::string_view oid) const {
  base::MutexLock l(&mu_);
  return ids_.contains(oid);
}

void PendingFetches::Wait(const base::Context& ctx, std::string_view oid) {
  // Registered before the lock is taken: the callback takes it, and runs at
  // once on this thread when the token has already ended.
  auto wake = ctx.OnDone([this] {
    base::MutexLock l(&mu_);
    cv_.SignalAll();
  });
  base::MutexLock l(&mu_);
  waiting_++;
  while (ids_.contains(oid) && !ctx.Done()) cv_.Wait(&mu_);
  waiting_--;
}

base::Result<base::Fd> PendingFetches::Open(BlobStore& blobs, const base::Context& ctx,
                                            std::string_view oid, std::optional<int64_t> expected) {
  {
    Claim mine(this, oid);
    if (mine) return blobs.OpenBlob(ctx, oid, expected);
  }
  Wait(ctx, oid);
  if (auto err = ctx.Err()) return base::Fail(*err);
  // What the other party installed, or a fetch of our own when it failed.
  Claim mine(this, oid);
  return blobs.OpenBlob(ctx, oid, expected);
}

}  // namespace quorvel::cache
