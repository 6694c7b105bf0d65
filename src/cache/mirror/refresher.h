// Refresher: revalidates stale mirror rows and listings in the background.
//
// Lookup and Readdir serve a stale row or listing at once and Offer() its
// path here. Four workers ask the service again and apply the answer with
// the mirror's guarded appliers, which drop it when a local change happened
// since the request was sent. Requests are accepted only while the
// write-back is idle, at most one per key (the path for an entry request,
// "d:" + path for a listing request) is queued or running at a time, and a
// full queue drops the request: nothing ever waits for a refresh.
//
// Thread-safe. Stop() cancels the requests in flight and joins the workers
// (base::WorkerPool).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/source.h"
#include "api/types.h"
#include "base/context.h"
#include "base/worker_pool.h"
#include "cache/db/env.h"

namespace quorvel::cache {

class LocalChanges;
class Mirror;

class Refresher {
 public:
  static constexpr size_t kQueueCapacity = 4096;
  static constexpr int kWorkers = 4;
  static constexpr std::chrono::seconds kRequestTimeout{30};

  // Called with the children of every listing the refresher applied.
  using OnListing = std::function<void(const std::vector<api::Entry>& children)>;

  // Everything must outlive the refresher. `on_listing` may be empty.
  Refresher(api::Source* src, Mirror* mirror, const LocalChanges* changes, OnListing on_listing,
            Env env);
  ~Refresher() { Stop(); }
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Starts the workers; a second call does nothing.
  void Start();
  // Cancels the requests in flight, stops the workers and waits for them to
  // finish their current request. Idempotent.
  void Stop() { pool_.Stop(); }

  // Queues a revalidation of the path's row (is_dir false) or of its
  // listing (is_dir true) when possible; never blocks.
  void Offer(std::string_view path, bool is_dir);

  // Requests queued and not yet taken by a worker (for diagnostics/tests).
  size_t Queued() const { return pool_.Queued(); }
  // Whether the request key is queued or being handled.
  bool InFlight(std::string_view path, bool is_dir) const;

 private:
  struct Request {
    std::string path;
    bool is_dir = false;
  };

  static std::string Key(std::string_view path, bool is_dir);
  void Handle(const Request& r);
  void RefreshDir(const base::Context& ctx, const std::string& path);
  void RefreshEntry(const base::Context& ctx, const std::string& path);

  api::Source* const src_;
  Mirror* const mirror_;
  const LocalChanges* const changes_;
  const OnListing on_listing_;
  const Env env_;
  base::KeySet inflight_;
  base::WorkerPool<Request> pool_{kWorkers, kQueueCapacity};
};

}  // namespace quorvel::cache
