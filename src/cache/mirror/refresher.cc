/*
 * Takes offered paths through a bounded queue to worker threads, which ask the service and apply
 * its answer to the mirror. A key enters inflight_ before its request is queued and leaves once
 * Handle returns, however it ended. The change generation is read before each request, so that the
 * mirror can tell an outdated answer.
 */
#include "cache/mirror/refresher.h"

#include "cache/mirror/local_changes.h"
#include "cache/mirror/mirror.h"

namespace quorvel::cache {

Refresher::Refresher(api::Source* src, Mirror* mirror, const LocalChanges* changes,
                     OnListing on_listing, Env env)
    : src_(src),
      mirror_(mirror),
      changes_(changes),
      on_listing_(std::move(on_listing)),
      env_(std::move(env)) {}

std::string Refresher::Key(std::string_view path, bool is_dir) {
  // An absolute path starts with "/", so an entry key never equals a "d:" key.
  return is_dir ? "d:" + std::string(path) : std::string(path);
}

void Refresher::Start() {
  pool_.Start([this](Request& r) {
    Handle(r);
    inflight_.Erase(Key(r.path, r.is_dir));
  });
}

void Refresher::Offer(std::string_view path, bool is_dir) {
  if (!changes_->IdleForRefresh() || !pool_.Running()) return;
  std::string key = Key(path, is_dir);
  // Inserted before the push: a fast worker could otherwise erase the key first, and the late
  // insert would block this key for good.
  if (!inflight_.Insert(key)) return;
  if (!pool_.TryPush(Request{std::string(path), is_dir})) inflight_.Erase(key);
}

bool Refresher::InFlight(std::string_view path, bool is_dir) const {
  return inflight_.Contains(Key(path, is_dir));
}

void Refresher::Handle(const Request& r) {
  // Asked again because a local change may have arrived while the request was queued.
  if (!changes_->IdleForRefresh()) return;
  base::Context ctx = pool_.stop().WithTimeout(kRequestTimeout);
  if (r.is_dir) {
    RefreshDir(ctx, r.path);
  } else {
    RefreshEntry(ctx, r.path);
  }
  ctx.Cancel();
}

void Refresher::RefreshDir(const base::Context& ctx, const std::string& path) {
  const int64_t gen = changes_->Gen();  // before the request: see the guarded appliers
  auto listing = src_->List(ctx, path);
  if (!listing) return;  // stays stale; the next Readdir offers it again
  auto applied = mirror_->ApplyListingGuarded(path, *listing, env_.Now(), gen);
  if (!applied) {
    env_.Logf("refresh: apply listing {}: {}", path, applied.error());
    return;
  }
  if (*applied && on_listing_) on_listing_(listing->children);
}

void Refresher::RefreshEntry(const base::Context& ctx, const std::string& path) {
  const int64_t gen = changes_->Gen();
  auto rec = src_->Entry(ctx, path);
  if (!rec) return;
  mirror_->ApplyEntryGuarded(path, *rec, env_.Now(), gen);
}

}  // namespace quorvel::cache
