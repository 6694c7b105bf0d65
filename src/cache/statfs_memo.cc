#include "cache/statfs_memo.h"

#include <utility>

#include "api/json_codec.h"
#include "cache/db/settings.h"

namespace quorvel::cache {

namespace {

constexpr std::string_view kSettingStatfs = "statfs";

}  // namespace

StatfsMemo::StatfsMemo(api::Source* src, Env env, Db* db)
    : src_(src), env_(std::move(env)), db_(db) {
  // The last mount's figures, stale from the start: the first statfs is
  // answered with them and asks for new ones in the background.
  if (db_ != nullptr) {
    if (auto kept = GetSetting(*db_, kSettingStatfs); kept && *kept) {
      if (auto figures = api::DecodeJson<api::Statfs>(**kept)) {
        base::MutexLock l(&mu_);
        figures_ = std::move(*figures);
      }
    }
  }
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
  {
    base::MutexLock l(&mu_);
    // An answer to an older request never replaces a newer one.
    if (figures_ && asked_at < asked_at_ns_) return;
    figures_ = figures;
    asked_at_ns_ = asked_at;
  }
  if (db_ != nullptr) {
    if (auto st = PutSetting(*db_, kSettingStatfs, api::EncodeJson(figures)); !st) {
      env_.Logf("cache: keeping the usage figures: {}", st.error());
    }
  }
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
