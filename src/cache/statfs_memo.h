// StatfsMemo: the service's usage figures (what df shows), answered from
// memory, so that a statfs waits for the network only while the mount has
// never had an answer. Figures older than kFreshNs are still answered at
// once, and refreshed in the background, one refresh at a time and at most
// once per kFreshNs. A refresh that fails keeps the figures the service
// gave last: while it is away, its last word stands. The figures are kept
// in the mirror as well (settings.h), so that a mount started while the
// service is away answers with those of the last mount.
//
// Thread-safe; Stop, which the destructor calls, ends a refresh in flight
// and joins its thread. mu_ guards the figures; it is a leaf lock, never
// held while the service is asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/source.h"
#include "api/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"
#include "cache/db/env.h"

namespace quorvel::cache {

class Db;

class StatfsMemo {
 public:
  // How long figures count as current (by the cache's clock).
  static constexpr int64_t kFreshNs = 30'000'000'000;
  // How long a background refresh may wait for the service.
  static constexpr std::chrono::seconds kRefreshTimeout{30};

  // `src` must outlive the memo; so must `db` (the mirror that keeps the
  // figures from one mount to the next; none keeps them in memory only).
  StatfsMemo(api::Source* src, Env env, Db* db = nullptr);
  ~StatfsMemo() { Stop(); }
  StatfsMemo(const StatfsMemo&) = delete;
  StatfsMemo& operator=(const StatfsMemo&) = delete;

  // The remembered figures, refreshed in the background when stale; with
  // none yet, the service's answer within `ctx`, or its error.
  base::Result<api::Statfs> Get(const base::Context& ctx) EXCLUDES(mu_);

  // Ends a refresh in flight and joins its thread; later Gets refresh no
  // more. Idempotent.
  void Stop() { pool_.Stop(); }

 private:
  struct Refresh {};
  // Keeps the service's answer to a request made at `asked_at` (Unix ns).
  void Keep(const api::Statfs& figures, int64_t asked_at) EXCLUDES(mu_);
  void RunRefresh() EXCLUDES(mu_);

  api::Source* const src_;
  const Env env_;
  Db* const db_;
  base::Mutex mu_;
  std::optional<api::Statfs> figures_ GUARDED_BY(mu_);
  int64_t asked_at_ns_ GUARDED_BY(mu_) = 0;  // when the kept figures were asked for
  int64_t tried_at_ns_ GUARDED_BY(mu_) = 0;  // when the last refresh began
  bool refreshing_ GUARDED_BY(mu_) = false;  // a refresh is queued or running
  base::WorkerPool<Refresh> pool_{1, 1};
};

}  // namespace quorvel::cache
