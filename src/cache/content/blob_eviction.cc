// BlobStore's eviction: the store kept under its byte budget after each
// fetch, and room made on a full disk, removing blobs nobody needs oldest
// access first (blob_store.h). What must stay is the holds' to say
// (blob_holds.h); the rows are the store's (blob_store.cc).
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/metrics.h"
#include "cache/content/blob_store.h"

namespace quorvel::cache {

// The process's count of blobs removed from the store, looked up once.
base::Counter& BlobStore::EvictionsCounter() {
  static base::Counter& c = base::Metrics::Global().GetCounter(
      "quorvel_blob_store_evictions_total",
      "Blobs removed from the blob store to keep it within its budget or free disk space.");
  return c;
}

void BlobStore::Evict() { EvictExcept(""); }

void BlobStore::EvictExcept(std::string_view keep) {
  const int64_t max = opts_.max_blob;
  std::optional<int64_t> recorded = RecordedTotal();
  if (!recorded) return;
  if (*recorded <= max) return;
  EvictUntil(
      keep, [max](int64_t total) { return total <= max; }, /*full_disk=*/false);
}

bool BlobStore::MakeRoom(int64_t want) {
  // Room for the database's journal as well: a change that was stored still
  // has to be queued.
  constexpr int64_t kSlack = 256 << 10;
  auto has_room = [this, want] {
    struct statvfs fs;
    if (::statvfs(blob_dir_.c_str(), &fs) != 0) return false;
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) >= want + kSlack;
  };
  if (has_room()) return true;  // another writer let go of its space meanwhile
  int removed = EvictUntil(
      "", [&has_room](int64_t) { return has_room(); }, /*full_disk=*/true);
  if (removed > 0) {
    env_.Logf("quorvel-fs: the cache's disk is full: removed {} cached blob(s) the service holds",
              removed);
  }
  return removed > 0;
}

int BlobStore::EvictUntil(std::string_view keep, const std::function<bool(int64_t total)>& done,
                          bool full_disk) {
  std::optional<int64_t> recorded = RecordedTotal();
  if (!recorded) return 0;
  int64_t total = *recorded;

  // What the journal needs, and what a commit is staging, is never a
  // candidate.
  std::optional<Needs> needs = holds_.Sync();
  if (!needs) return 0;
  // The table's result is closed before anything is removed.
  std::optional<std::vector<Victim>> candidates = OldestFirst(needs->ids);
  if (!candidates) return 0;

  std::vector<Victim> removed;
  {
    HoldLock lock = holds_.Lock(/*exclusive=*/true);
    if (!lock.ok()) {
      env_.Logf("quorvel-fs: hold lock: {}", base::ErrnoText(lock.err()));
      return 0;
    }
    std::vector<std::string> hold_dirs = holds_.LiveDirs();
    std::vector<std::string> other_dirs;
    for (const std::string& d : hold_dirs) {
      if (d != holds_.dir()) other_dirs.push_back(d);
    }
    for (Victim& v : *candidates) {
      if (done(total)) break;
      if (v.oid == keep || !ValidOid(v.oid) || holds_.Spared(v.oid, *needs)) continue;
      // On a full disk this mirror's own holds give way at once: what its
      // journal and its commits need is spared above. Another mirror's hold
      // speaks for another journal.
      if (BlobHolds::HeldAnywhere(full_disk ? other_dirs : hold_dirs, v.oid)) continue;
      if (::unlink(BlobPath(v.oid).c_str()) != 0 && errno != ENOENT) continue;
      total -= v.size;
      removed.push_back(std::move(v));
    }
  }
  // Rows go after the lock is released: the lock never waits on the
  // database. A row whose delete fails names a missing file; the next
  // eviction meets it again.
  ForgetRemoved(removed);
  EvictionsCounter().Inc(removed.size());
  return static_cast<int>(removed.size());
}

}  // namespace quorvel::cache
