#include "cache/statfs_memo.h"

#include <utility>

namespace quorvel::cache {

StatfsMemo::StatfsMemo(api::Source* src, Env env) : src_(src), env_(std::move(env)) {
  pool_.Start([this](Refresh&) { RunRefresh(); });
}

base::Result<api::Statfs> StatfsMemo::Get(const base::Context& ctx) {
  const int64_t now = env_.Now();
  {
    base::MutexLock l(&mu_);
    if (figures_) {
      api::Statfs kept = *figures_;
      if (now - asked_at_ns_ >= kFreshNs && now - tried_at_ns_ >= kFreshNs && !refreshing_) {
        refreshing_ = true;
        tried_at_ns_ = now;
        if (!pool_.TryPush(Refresh{})) refreshing_ = false;  // stopped
      }
      return kept;
    }
  }
  QV_ASSIGN_OR_RETURN(api::Statfs got, src_->Statfs(ctx));
  Keep(got, now);
  return got;
}

void StatfsMemo::Keep(const api::Statfs& figures, int64_t asked_at) {
  base::MutexLock l(&mu_);
  // An answer to an older request never replaces a newer one.
  if (figures_ && asked_at < asked_at_ns_) return;
  figures_ = figures;
  asked_at_ns_ = asked_at;
}

void StatfsMemo::RunRefresh() {
  const int64_t asked_at = env_.Now();
  base::Result<api::Statfs> got = src_->Statfs(pool_.stop().WithTimeout(kRefreshTimeout));
  if (got) {
    Keep(*got, asked_at);
  } else {
    env_.Logf("cache: usage figures not refreshed: {}", got.error());
  }
  base::MutexLock l(&mu_);
  refreshing_ = false;
}

}  // namespace quorvel::cache
