// BlobHolds: this mirror's holds on content of the blob directory that every
// mirror of one cache directory shares, and the content its commits are
// staging. Owned by the blob store (blob_store.h), which asks it what
// eviction must spare.
//
// Every repository mounted from one cache directory shares the blob
// directory, but each mirror's `blobs` table and journal cover only itself.
// So that eviction in one mirror never removes content that another
// mirror's journal still needs, each mirror keeps a hold directory named by
// a digest of its database path (with a ".mirror" file holding that path):
//
//   <blob_dir>/pins/<mirror>/   one empty file per object id that this
//                               mirror's unflushed changes need (the folder
//                               keeps its older name on disk, so stores
//                               written before stay valid)
//
// A blob is held by an empty file named by its id ("hold", not "pin": pins
// are the write-back's paths, writeback.h):
//
//   * staging holds what it stores (local content is what journal rows
//     name); BlobStore::HoldBlobs holds ids a journal row names without
//     staging them;
//   * Sync, at open and whenever eviction runs over budget, brings the
//     holds in line with the journal (NeededIds): ids the journal needs are
//     held, and holds the journal no longer needs are released once older
//     than kGraceNs;
//   * content a commit is staging is spared by this process until the
//     commit settles (Settle), that is until the journal row naming it is
//     in: however long a large file takes to stage, and whatever the age of
//     its holds;
//   * eviction skips any id held by any mirror (HeldAnywhere), and
//     LiveDirs drops the hold directory of a mirror whose database file no
//     longer exists.
//
// The hold lock. Holding and staging take a shared advisory lock (flock)
// on <blob_dir>/pins/.lock; eviction and Sync take it exclusively while
// they check holds and remove files. So a blob is never removed between
// another mirror's hold and its own check that the file is present. This
// works across processes and between threads (each HoldLock opens the file
// anew). Staging and eviction follow one rule: without the lock they do
// not go ahead.
//
// Thread-safety: every method may be called from any thread. Lock order:
// the hold lock, then mu_. mu_ is a leaf lock and guards staging_ and
// settles_. The hold lock is a leaf towards the database: no database
// statement runs while it is held. dir_ is set by Init, read-only after.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/content/needed_ids.h"
#include "cache/db/env.h"

namespace quorvel::cache {

// The hold lock (see above), held from construction to destruction;
// closing its descriptor releases it.
class HoldLock {
 public:
  HoldLock(const std::string& path, bool exclusive);
  HoldLock(const HoldLock&) = delete;
  HoldLock& operator=(const HoldLock&) = delete;

  bool ok() const { return fd_.valid(); }
  // The errno of the failed open or lock.
  int err() const { return err_; }
  // "cache: hold lock <path>: <reason>" when the lock could not be taken.
  base::Status Check() const;

 private:
  const std::string path_;
  base::Fd fd_;
  int err_ = 0;
};

class BlobHolds {
 public:
  // Holds younger than this stay, short of a full disk, even when no
  // journal row names their id.
  static constexpr int64_t kGraceNs = 60LL * 1'000'000'000;

  // What eviction spares: the ids the journal needs, read when `settles`
  // commits had settled (so content of a commit that settled after the
  // read is spared as well, see Spared).
  using IdSet = std::set<std::string, std::less<>>;
  struct Needs {
    IdSet ids;
    uint64_t settles = 0;
  };

  // `needed` must outlive the holds; it names the ids the journal needs.
  BlobHolds(const std::string& blob_dir, NeededIds* needed, Env env);
  BlobHolds(const BlobHolds&) = delete;
  BlobHolds& operator=(const BlobHolds&) = delete;

  // Makes this mirror's hold directory, named after `db_path` (resolved),
  // and writes its ".mirror" file. Errors are those of the file system.
  base::Status Init(const std::string& db_path);
  // This mirror's hold directory (once Init ran).
  const std::string& dir() const { return dir_; }

  // The hold lock, shared (holding, staging) or exclusive (eviction).
  HoldLock Lock(bool exclusive) const { return HoldLock(lock_path_, exclusive); }

  // Creates (or renews) the hold files of the valid ids among `oids`;
  // the caller took `lock`. Errors are logged.
  void Hold(const HoldLock& lock, const std::vector<std::string>& oids);

  // A commit of this process starts staging `oid`: spared until it
  // settles.
  void BeginStaging(std::string_view oid) EXCLUDES(mu_);
  // The commits that staged `oids` (each once per BeginStaging) have
  // enqueued the journal row naming them, or given up.
  void Settle(const std::vector<std::string>& oids) EXCLUDES(mu_);

  // Holds what the journal needs and releases expired holds that nothing
  // spares; returns the Needs, or nullopt (logged) when the journal could
  // not be read or the hold lock not taken.
  std::optional<Needs> Sync() EXCLUDES(mu_);
  // Whether `oid` must stay: the journal needs it, a commit of this process
  // is staging it, or one settled it after `needs` was read.
  bool Spared(std::string_view oid, const Needs& needs) EXCLUDES(mu_);

  // The hold directories of every live mirror, this one's included; drops
  // those of mirrors whose database is gone. Called under the exclusive
  // lock.
  std::vector<std::string> LiveDirs() const;
  // Whether any of `dirs` holds `oid`. Called under the lock.
  static bool HeldAnywhere(const std::vector<std::string>& dirs, std::string_view oid);

 private:
  // How many commits have settled so far.
  uint64_t Settles() EXCLUDES(mu_);

  NeededIds* const needed_;
  const Env env_;
  const std::string root_;       // <blob_dir>/pins
  const std::string lock_path_;  // <blob_dir>/pins/.lock
  std::string dir_;              // set by Init, read-only afterwards

  // Content that commits of this process stage: how many commits are
  // staging it now, and the settle (its number and time, Unix ns) that
  // ended the last of them. Entries settled longer than kGraceNs ago go
  // once there are more than kMaxStaging.
  struct Staging {
    int commits = 0;
    uint64_t settled_seq = 0;
    int64_t settled_ns = 0;
  };
  static constexpr size_t kMaxStaging = 4096;
  base::Mutex mu_;  // leaf lock, after the hold lock; guards staging_ and settles_
  std::unordered_map<std::string, Staging> staging_ GUARDED_BY(mu_);
  uint64_t settles_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvel::cache
