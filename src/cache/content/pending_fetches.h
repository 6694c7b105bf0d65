// PendingFetches: the content ids being downloaded right now on behalf of a
// reader, so that whoever needs one of them waits for the download in
// progress instead of starting a second one.
//
// Three parties download content ahead of or for readers: the prefetcher's
// batches of small files, the chunks fetched ahead of a sequential read
// (chunk_readahead.h) and the reads themselves. Each claims an id with
// Begin before its download and releases it with End on every way out
// (Claim does both). A party that finds the id claimed Waits, then opens
// the blob from the store, which fetches it once more only when the
// claimant's download failed: a failed download ahead never fails a read
// by itself.
//
// The blob store does not use this: two fetches of one id through OpenBlob
// still each download (blob_store.h); only the readers' road shares.
//
// Thread-safe; mu_ is a leaf lock.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvel::cache {

class BlobStore;

class PendingFetches {
 public:
  PendingFetches() = default;
  PendingFetches(const PendingFetches&) = delete;
  PendingFetches& operator=(const PendingFetches&) = delete;

  // Claims `oid`; false when another party is fetching it.
  bool Begin(std::string_view oid) EXCLUDES(mu_);
  // Releases a claim of Begin and wakes the waiters.
  void End(std::string_view oid) EXCLUDES(mu_);
  bool Pending(std::string_view oid) const EXCLUDES(mu_);
  // Waits while `oid` is claimed, until `ctx` ends at the latest.
  void Wait(const base::Context& ctx, std::string_view oid) EXCLUDES(mu_);
  // Callers inside Wait now, for tests that order a race.
  friend class PendingFetchesTestPeer;

  // A claim released when it goes out of scope; empty when Begin failed.
  class Claim {
   public:
    Claim(PendingFetches* p, std::string_view oid) : p_(p->Begin(oid) ? p : nullptr), oid_(oid) {}
    ~Claim() {
      if (p_ != nullptr) p_->End(oid_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    explicit operator bool() const { return p_ != nullptr; }

   private:
    PendingFetches* const p_;
    const std::string oid_;
  };

  // The blob's file through `blobs.OpenBlob`, sharing a download in
  // progress: when another party holds the id, waits for it (bounded by
  // `ctx`) and then opens what it installed, or fetches it when that
  // download failed. Errors are OpenBlob's.
  base::Result<base::Fd> Open(BlobStore& blobs, const base::Context& ctx, std::string_view oid,
                              std::optional<int64_t> expected = std::nullopt);

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;  // signalled by End and by a waiter's token ending
  std::set<std::string, std::less<>> ids_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvel::cache
