// cache/write: files open for writing. The handle that stages a file's bytes
// and commits them into the journal (this file) and the registry of the
// handles open now (open_writers.h).
//
// WriteHandle: a file open for writing, shared by every writing open of it.
//
// Every write of its opens goes to a private staging file ("write-*" in the
// blob store's scratch directory, mode 0600), so readers of the mirror see
// the file's new content only when the handle commits. A commit hashes the
// staged content, stores it in the blob store (one blob up to
// kOneBlobMax bytes, chunks and a manifest above), and queues one "file"
// change whose mirror update runs in the journal's transaction. Nothing
// here talks to the service.
//
// One handle serves every writing open of a file: a second open of the
// same inode joins the handle (Join) instead of staging a copy of its own,
// so each open sees the others' writes, and each open's Close commits and
// lets go; the last one ends the handle.
//
// The path is pinned from open to Close, so lookups and listings trust the
// mirror's row of a file being written. A handle is registered with the
// cache's OpenWriters from open to Close, so that a rename can commit and
// re-point it and an explicit time set on its path is not undone by its
// commit.
//
// When the final commit in Close fails, the staged content is not thrown
// away: the staging file moves to the cache's lost+found directory (never
// cleaned automatically) and one line saying where is logged.
//
// Lock order: mu_ (held for every call and through commit and close), then
// the database transaction, then the write-back's lock; the OpenWriters
// lock is a leaf taken under mu_. Thread-safe: the adapter may call one
// handle from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/db/env.h"
#include "cache/mirror/node.h"
#include "chunk/cutter.h"
#include "chunk/manifest.h"

namespace quorvel::cache {

class BlobStore;
class Db;
class Mirror;
class OpenWriters;
class Writeback;

// "file already closed": a call on a handle after its Close. Compare with
// Error::Is.
extern const base::Error ErrFileClosed;

// What a handle uses of the cache; every pointer must outlive the handle.
struct WriteHandleDeps {
  BlobStore* blobs = nullptr;
  Writeback* writeback = nullptr;
  Mirror* mirror = nullptr;
  OpenWriters* writers = nullptr;
  Env env;
  std::string lost_found_dir;  // where the content of a failed final commit goes
  std::string repo;            // the repository's label in lost+found names
};

class WriteHandle {
 public:
  // Content of at most this many bytes is committed as one blob; longer
  // content as chunks and a manifest.
  static constexpr int64_t kOneBlobMax = 8388608;  // 8 MiB
  // The largest content a handle stages: 2 TiB, what a manifest is sure to
  // hold, every chunk but the last being at least chunk::kMinChunk long.
  static constexpr int64_t kMaxFileSize =
      int64_t{chunk::kMaxManifestChunks} * int64_t{chunk::kMinChunk};

  // How a handle starts: the staging file (already holding the starting
  // content), the permission bits, the content id it starts from ("" for
  // none), whether the file is new here and whether the staged content may
  // already differ from `base_oid`. `now_ns` counts as the time of the last
  // write when the handle starts dirty.
  struct Start {
    std::string path;  // normalised
    uint64_t ino = 0;  // the mirror's inode number of the file
    base::Fd staging;
    std::string staging_path;
    uint32_t mode = 0;
    Owner owner;  // of a new file, sent with its first commit
    std::string base_oid;
    bool is_new = false;
    bool dirty = false;
    int64_t now_ns = 0;
  };

  // The path must already be pinned on the handle's behalf; Close unpins it.
  WriteHandle(WriteHandleDeps deps, Start start);
  // Closes the handle when Close has not run (its error is logged).
  ~WriteHandle();
  WriteHandle(const WriteHandle&) = delete;
  WriteHandle& operator=(const WriteHandle&) = delete;

  // Writes `data` into the staging file at `off`. The count written; an
  // error only when nothing was written. Marks the handle dirty when at
  // least one byte was written, also when the write then failed.
  base::Result<size_t> WriteAt(std::string_view data, int64_t off) EXCLUDES(mu_);
  // Reads back from the staging file at `off`; fewer bytes than the buffer
  // holds only at the end of the content (0 at or past it).
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) EXCLUDES(mu_);
  // The staging file's current length.
  base::Result<int64_t> Size() EXCLUDES(mu_);
  // While the handle holds writes or a cut not committed yet, the times
  // its commit would give the file: the mtime (of the last write, or the
  // explicit one set after it) and the ctime (of the last write); none
  // otherwise, when the mirror's row has them.
  struct Times {
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
  };
  std::optional<Times> UncommittedTimes() const EXCLUDES(mu_);
  // Sets the staging file's length; marks dirty on success, even when the
  // length did not change.
  base::Status Truncate(int64_t size) EXCLUDES(mu_);
  // Commits the staged content when it may differ from the last commit
  // (see the file comment); a commit equal to the last one journals
  // nothing. The change carries the inode's current mode (read from the
  // mirror, so a chmod while open survives), the first commit of a new
  // file also its owner (read the same way), and as mtime the time of the
  // last write, or the explicit time set on the path after it
  // (NoteTimesSet). A failure keeps the handle dirty, so a later Commit or
  // Close tries again.
  base::Status Commit(const base::Context& ctx) EXCLUDES(mu_);
  // Another open of the file shares the handle; it ends with a Close of its
  // own. False when the handle can take no more opens: it is closed, or its
  // name was removed (DetachIf).
  bool Join() EXCLUDES(mu_);
  // Commits, then ends one open (the handle's first, or one that joined).
  // The last open ends the handle: the staging file is removed, or moved to
  // lost+found when the commit failed; the path is unpinned and the handle
  // leaves the registry. Returns the commit's error, else the error of
  // closing the staging file. Close on a closed handle succeeds and does
  // nothing.
  base::Status Close() EXCLUDES(mu_);
  // Commits and ends the handle whatever opens it still has (the cache is
  // closing, or the last reference is dropped).
  base::Status CloseEveryOpen() EXCLUDES(mu_);
  // Ends a handle that was never registered nor used, committing nothing:
  // the staging file is removed and the path unpinned.
  void Abandon() EXCLUDES(mu_);

  // The mirror's inode number of the file the handle writes.
  uint64_t ino() const { return ino_; }

  // The handle's path now (a rename may have moved it); empty once the
  // handle is closed or has let go of its path (DetachIf).
  std::string path() const EXCLUDES(mu_);

  // ---- For OpenWriters, which finds the handles of a path ----

  // Commits when the handle's path is `root` or below it; a closed handle
  // is skipped.
  base::Status CommitIfUnder(const base::Context& ctx, std::string_view root) EXCLUDES(mu_);
  // When the handle's path is `from` or below it, moves it to the same
  // place under `to`, with its pin.
  void RepointIfUnder(std::string_view from, std::string_view to) EXCLUDES(mu_);
  // When the handle's path is `path`: an explicit mtime was set on it, which
  // the next commit sends unless a write comes after it.
  void NoteTimesSetIf(std::string_view path, int64_t mtime_ns) EXCLUDES(mu_);
  // Commits when the handle's path is `path` and it never committed (a file
  // created here and not yet in the journal), so that a change of the
  // file's attributes queued next comes after the file's creation.
  base::Status CommitIfNew(const base::Context& ctx, std::string_view path) EXCLUDES(mu_);
  // When the handle's path is `path`, the handle lets go of it: the name
  // was removed (unlink, or a rename over it), so the open file lives on
  // without one. Reads and writes still reach the staged bytes; nothing is
  // committed any more, and Close throws the staged bytes away. Waits for a
  // commit in progress, so a removal queued after this call comes after
  // every change of the handle. True when the handle was detached.
  bool DetachIf(std::string_view path) EXCLUDES(mu_);
  // Undoes DetachIf when the removal failed: the handle takes its path and
  // pin again and counts as changed, so its next commit writes the staged
  // bytes.
  void Reattach() EXCLUDES(mu_);

 private:
  base::Status CommitLocked(const base::Context& ctx) REQUIRES(mu_);
  // Ends the handle (see Close) after committing.
  base::Status EndLocked() REQUIRES(mu_);
  // The staged content stored in the blob store: its id, encoding and
  // chunk ids (chunked only).
  struct Staged {
    std::string oid;
    std::string encoding;
    std::vector<std::string> chunks;
  };
  // Stages the working copy's `size` bytes into the blob store; every id
  // handed to it is added to `settle`, for BlobStore::Settle.
  base::Result<Staged> StageLocked(int64_t size, std::vector<std::string>* settle) REQUIRES(mu_);
  // The staging file taken out of the way after a failed final commit;
  // logs where it went.
  void SaveToLostFoundLocked(const base::Error& why) REQUIRES(mu_);
  void NoteWriteLocked() REQUIRES(mu_);

  const WriteHandleDeps deps_;
  const uint64_t ino_;

  mutable base::Mutex mu_;  // guards everything below and every use of staging_
  std::string path_ GUARDED_BY(mu_);
  base::Fd staging_ GUARDED_BY(mu_);
  std::string staging_path_ GUARDED_BY(mu_);
  uint32_t mode_ GUARDED_BY(mu_);          // bits sent when the mirror has no row
  Owner owner_ GUARDED_BY(mu_);            // the same of the owner
  std::string base_oid_ GUARDED_BY(mu_);   // content started from, then last committed
  bool is_new_ GUARDED_BY(mu_);            // created here and never committed
  bool dirty_ GUARDED_BY(mu_);             // staged content may differ from base_oid_
  int opens_ GUARDED_BY(mu_) = 1;          // opens sharing the handle (Join)
  bool closed_ GUARDED_BY(mu_) = false;    // the last open has closed
  bool detached_ GUARDED_BY(mu_) = false;  // the path was removed; see DetachIf
  int64_t last_write_ns_ GUARDED_BY(mu_);  // cache clock at the last write or truncate
  std::optional<int64_t> explicit_mtime_ns_ GUARDED_BY(mu_);  // set after the last write
};

}  // namespace quorvel::cache
