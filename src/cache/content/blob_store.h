// cache/content: file content. The content-addressed blob store (this
// file), the downloads in progress shared between readers
// (pending_fetches.h), the readers of plain and chunked content and their
// chunk readahead (content_reader.h, chunk_readahead.h), the bound on kept
// chunk files and lost+found, where content that could not be committed is
// kept.
//
// BlobStore: the content files of the mirror, one file per object id.
//
// Layout under the blob directory:
//
//   <blob_dir>/<X[0:2]>/<X>     the decoded content of object X (never a
//                               container); 256 fan-out directories made on
//                               demand with mode 0755
//   <blob_dir>/tmp/             scratch files: "blob-" a download as
//                               received, "plain-" a decoded container,
//                               "stage-" local content being stored (locked
//                               with flock until it took its name),
//                               "write-" the write handles' working copies
//                               (each locked with flock while its handle
//                               is open); made with mode 0600 and renamed
//                               into place
//   <blob_dir>/pins/<mirror>/   this mirror's holds (blob_holds.h)
//
// The store is one class whose parts live in files of their own:
//
//   blob_store.cc     paths, has/open, installing, the access times and
//                     every statement on the mirror's `blobs` table (oid,
//                     size, last_access_ns)
//   blob_fetch.cc     downloading into scratch, verifying and installing
//   blob_staging.cc   storing local content (and content the prefetcher
//                     fetched), holding it for this mirror
//   blob_eviction.cc  the byte budget and a full disk
//   blob_scratch.cc   scratch files, working copies and crash rescue
//
// and two small parts with state of their own: the holds shared between
// mirrors and the content commits are staging (BlobHolds, blob_holds.h),
// and when each access time was last written (TouchMemo,
// blob_touch_memo.h).
//
// Eviction keeps the sum of recorded sizes under the byte budget, oldest
// access first, and never removes a blob the mirror's journal still needs
// (NeededIds), a commit of this process is staging, or any mirror holds
// (blob_holds.h). Without the hold lock it logs and removes nothing;
// staging without it returns "cache: hold lock ...".
//
// Crash leftovers: Init removes downloads older than kScratchMaxAge. A
// working copy or a "stage-" file whose lock is free lost its writer to a
// crash: it holds bytes a user wrote, so it moves to the lost+found
// directory (lost_found.h) instead, or is removed when empty. The lock, not
// the mount lock of one mirror, tells a dead writer from a live one: every
// mirror of the cache directory stages into the same scratch directory.
//
// A full disk: when storing local content meets ENOSPC, MakeRoom removes
// blobs no mirror needs (oldest access first, as eviction does) until the
// content fits, and the store is tried once more. Content the service
// already holds is only a copy, and content that changes since have
// replaced before it shipped is needed by nobody, so a disk filled by the
// cache empties itself as far as the unshipped changes allow: this
// mirror's recent holds give way.
//
// Thread-safety: every method may be called from any thread. Two fetches of
// one id may run at once; each downloads into its own scratch file and the
// second rename replaces the first with identical content. Database
// statements go through the mirror's single connection; no result is held
// open while files are removed or the network is used. The store's own
// fields are fixed at construction (its hold directory at Init); its locks
// are those of its parts. Lock order: the hold lock (a file lock,
// blob_holds.h), then BlobHolds' mutex; TouchMemo's mutex is a leaf. No
// database statement runs under the hold lock, and neither mutex is held
// across a database statement, a download or an fsync.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/metrics.h"
#include "cache/content/blob_holds.h"
#include "cache/content/blob_touch_memo.h"
#include "cache/content/needed_ids.h"
#include "cache/db/env.h"

namespace quorvel::api {
class Source;
}

namespace quorvel::cache {

using base::Result;
using base::Status;

class Db;

class BlobStore {
 public:
  // Where the store lives and how much it may hold.
  struct Options {
    std::string blob_dir;        // the blob directory, shared by every mirror
    std::string tmp_dir;         // its scratch directory (<blob_dir>/tmp)
    std::string db_path;         // this mirror's database file; names its hold folder
    int64_t max_blob = 0;        // byte budget
    std::string lost_found_dir;  // where working copies left by a crash go
  };

  // The most bytes an object of `expected` plain bytes may take in either
  // form: the container's header and its codec's framing of incompressible
  // content (a few bytes per block) on top of the content.
  static constexpr int64_t MaxStoredSize(int64_t expected) {
    return expected + expected / 256 + 16 + 4096;
  }
  // Checks a fetched object (plain or a container) against the size the
  // mirror expects: refused when longer than MaxStoredSize or when a
  // container declares another plaintext length. "blob <oid> refused: ...".
  static Status CheckFetchedSize(std::string_view oid, std::string_view head, int64_t stored,
                                 int64_t expected);

  // Holds younger than this stay, short of a full disk, even when no
  // journal row names their id.
  static constexpr int64_t kHoldGraceNs = BlobHolds::kGraceNs;
  // Downloads older than this (by modification time) are crash leftovers,
  // removed at open.
  static constexpr int64_t kScratchMaxAgeNs = 10LL * 60 * 1'000'000'000;
  // The name prefix of the write handles' working copies.
  static constexpr std::string_view kWorkingCopyPrefix = "write-";
  // The name prefix of local content on its way into the store.
  static constexpr std::string_view kStagePrefix = "stage-";

  // `db`, `needed` and `src` must outlive the store. The `blobs` table is
  // read and written through `db`; `needed` names the ids eviction spares.
  BlobStore(Db* db, NeededIds* needed, api::Source* src, Options opts, Env env);
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // Prepares the hold directory, removes crash leftovers from tmp and holds
  // what the journal needs. Called by Cache::Open; errors of the hold
  // directory are returned, the rest is logged.
  Status Init();

  // Whether `oid` is 64 lower-case hex characters.
  static bool ValidOid(std::string_view oid);
  // <blob_dir>/<oid[0:2]>/<oid>; `oid` must be valid.
  std::string BlobPath(std::string_view oid) const;

  // An open read-only file on the blob's content, fetched first when it is
  // missing or its size differs from the size recorded for it. Errors: "cache: invalid oid %q" (no
  // service call), the service's errors unchanged, the integrity error of FetchBlob, file system
  // errors. `ctx` bounds the fetch.
  // `expected`: the object's size when the caller knows it (a chunk's
  // length, a file's size); a fetched reply that
  // CheckFetchedSize refuses is logged and returned ("cache: blob <oid>
  // refused: ...").
  Result<base::Fd> OpenBlob(const base::Context& ctx, std::string_view oid,
                            std::optional<int64_t> expected = std::nullopt);

  // Objects of at most this many bytes, when their size is known, are
  // fetched in one request (the inline batch download of that one id)
  // instead of a presign request and then the download.
  static constexpr int64_t kInlineFetchMax = 262144;

  // Downloads, verifies and installs one blob, then evicts over budget
  // (never the blob just installed). Returns the blob's file open for
  // reading, opened before the file took its name, so that an eviction
  // running elsewhere cannot remove it before the caller has it open.
  // Stored bytes that hash to `oid` are installed as they are; anything
  // else must be a container of the content: "cache: blob <oid> failed
  // integrity check (stored bytes hash to <hex>, <n> bytes): <cause>".
  // Nothing is installed and no row written on failure; scratch files are
  // removed on every way out.
  // Integrity failures and refused replies are logged once with the id and
  // the reason (the reader sees only EIO). An `expected` size of at most
  // kInlineFetchMax takes one request; the checks are the same either way.
  Result<base::Fd> FetchBlob(const base::Context& ctx, std::string_view oid,
                             std::optional<int64_t> expected = std::nullopt);

  // Decodes the container at `path` into a new "plain-" scratch file and
  // checks its digest against `oid`. The caller moves or removes the file.
  struct Decoded {
    std::string path;
    int64_t size = 0;
  };
  Result<Decoded> DecodeContainerFile(const std::string& path, std::string_view oid);

  // Stores locally produced content under its id (the caller guarantees
  // that `oid` is the SHA-256 of `data`) and holds it for this mirror. The
  // file is not synced (see StageOnce in blob_staging.cc). An existing file of the same
  // size is kept and its access time refreshed. Does not evict.
  // Errors: "cache: invalid oid %q", "cache: hold lock ...", file system errors.
  // Records the blob through the database, so a thread inside a transaction
  // gets ErrNestedUse (db.h) before anything is written.
  Status StageBlob(std::string_view oid, std::string_view data,
                   std::source_location where = std::source_location::current());
  // A commit has enqueued the journal row that names what it staged with
  // StageBlob, or has given up: `oids` (each once per StageBlob call that
  // returned, successful or not) need no longer be spared for it. Until
  // then eviction never removes them, however long the staging takes; after
  // it they follow the journal.
  void Settle(const std::vector<std::string>& oids);
  // Stores content fetched from the service and verified by the caller
  // (the prefetcher): like StageBlob, without the hold or the sync.
  Status StageFetched(std::string_view oid, std::string_view data);
  // The same as StageBlob for content already written to a scratch file in tmp_dir()
  // (e.g. by CreateScratch): the file is renamed into place, or removed when
  // the blob already exists.
  Status StageBlobFile(std::string_view oid, const std::string& scratch_path, int64_t size,
                       std::source_location where = std::source_location::current());

  // Holds ids that this mirror's journal names (for content not staged by
  // StageBlob, e.g. a file rewritten with its fetched content). Errors are
  // logged, not returned.
  void HoldBlobs(const std::vector<std::string>& oids);

  // The whole blob, for uploads. "cache: invalid oid %q" or the read error.
  Result<std::string> ReadStagedBlob(std::string_view oid);
  // The recorded size, else the file's size, else 0 (also for an invalid id).
  int64_t StagedSize(std::string_view oid);
  // Whether the blob file exists (false for an invalid id).
  bool HasBlob(std::string_view oid) const;

  // Bookkeeping; errors are ignored. TouchBlob writes a blob's access time
  // at most once per kTouchIntervalNs (reads of chunked files open their
  // chunks over and over, and every write empties the lookup memo); that is
  // fine enough for eviction order.
  void RecordBlob(std::string_view oid, int64_t size);
  void TouchBlob(std::string_view oid);
  static constexpr int64_t kTouchIntervalNs = TouchMemo::kIntervalNs;

  // Brings the store under its budget; reports nothing.
  void Evict();
  // Called when a write under the blob directory met ENOSPC: removes blobs
  // no mirror needs, oldest access first, until the file system there has
  // `want` bytes free (plus a little for the mirror database) or nothing
  // more may go. Returns whether it removed anything, i.e. whether the
  // failed write is worth trying again. Must not be called inside a
  // transaction or with the hold lock held.
  bool MakeRoom(int64_t want);

  // A new exclusive scratch file in tmp_dir() named `prefix` + random
  // characters, mode 0600, open for reading and writing.
  struct Scratch {
    base::Fd fd;
    std::string path;
  };
  Result<Scratch> CreateScratch(std::string_view prefix);
  // A write handle's working copy: a "write-" scratch file locked (flock,
  // exclusive) for as long as the returned descriptor stays open.
  Result<Scratch> CreateWorkingCopy();

  // Removes downloads in tmp_dir() older than kScratchMaxAgeNs, and rescues
  // the working copies and "stage-" files no live writer holds (see the
  // file comment); returns how many files were removed or rescued.
  int RemoveLeftovers();

  // This mirror's hold directory.
  const std::string& hold_dir() const { return holds_.dir(); }

  // The bytes of the blobs this mirror records (the sum of their sizes);
  // nullopt on a database error.
  std::optional<int64_t> RecordedTotal();

 private:
  // The count of evicted blobs in the process's metrics; the constructor
  // registers it, so that a scrape shows it before the first eviction.
  static base::Counter& EvictionsCounter();

  // A record of the `blobs` table, as eviction lists them.
  struct Victim {
    std::string oid;
    int64_t size = 0;
  };
  using Needs = BlobHolds::Needs;

  // "cache: invalid oid %q".
  static base::Error InvalidOid(std::string_view oid);

  // ---- The store itself (blob_store.cc) ----
  // Renames `from` onto the blob's path after making its fan-out directory.
  // `durable`: the file and then the rename are synced to disk first (local
  // content that may exist nowhere else).
  Status Install(const std::string& from, std::string_view oid, bool durable = false);
  // TouchBlob without the once-a-minute limit (staging always refreshes).
  void TouchNow(std::string_view oid);
  // The access time update itself, adopting a file without a row.
  void WriteTouch(std::string_view oid, int64_t now);
  // The recorded size of `oid`; nullopt without a row (or on a database
  // error).
  std::optional<int64_t> RecordedSize(std::string_view oid);
  // The recorded blobs, oldest access first, but those in `skip`; nullopt
  // when the table could not be read. The result is closed on return.
  std::optional<std::vector<Victim>> OldestFirst(const BlobHolds::IdSet& skip);
  // Deletes the rows of blobs whose files were removed; errors are ignored.
  void ForgetRemoved(const std::vector<Victim>& removed);

  // ---- Fetching (blob_fetch.cc) ----
  // Streams the object as the service stores it into `sink`: in one
  // request when `expected` is at most kInlineFetchMax, else (and when that
  // answer leaves the id out) through a presigned download.
  Status Download(const base::Context& ctx, std::string_view oid, std::optional<int64_t> expected,
                  const std::function<Status(std::string_view)>& sink);

  // ---- Staging (blob_staging.cc) ----
  // StageBlob and StageFetched: `hold` holds the id for this mirror first.
  Status Stage(std::string_view oid, std::string_view data, bool hold, std::source_location where);
  // Stage once; `existed` tells whether the blob was there already.
  Status StageOnce(std::string_view oid, std::string_view data, bool hold, bool* existed);

  // ---- Eviction (blob_eviction.cc) ----
  // Evict, sparing `keep`.
  void EvictExcept(std::string_view keep);
  // Removes blobs no mirror needs, oldest access first, sparing `keep`,
  // until `done` holds; returns how many it removed. `full_disk`: content
  // that neither this mirror's journal nor a commit of it needs goes even
  // while this mirror's hold of it is within its grace.
  int EvictUntil(std::string_view keep, const std::function<bool(int64_t total)>& done,
                 bool full_disk);

  // ---- Scratch files and crash rescue (blob_scratch.cc) ----
  // What became of a locked scratch file found by RemoveLeftovers.
  enum class Rescue { kInUse, kRemoved, kSaved, kFailed };
  // Moves a locked scratch file whose writer is gone to lost+found
  // (removes it when empty); kInUse when its lock is held.
  Rescue RescueScratch(const std::string& path, const std::string& name);
  // CreateScratch, the file locked (flock, exclusive) while the returned
  // descriptor, or a duplicate of it, stays open.
  Result<Scratch> CreateLockedScratch(std::string_view prefix);

  Db* const db_;
  api::Source* const src_;
  const Options opts_;
  const Env env_;
  const std::string& blob_dir_ = opts_.blob_dir;
  const std::string& tmp_dir_ = opts_.tmp_dir;

  BlobHolds holds_;    // this mirror's holds and what its commits stage
  TouchMemo touched_;  // when each blob's access time was last written
};

}  // namespace quorvel::cache
