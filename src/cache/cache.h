// Cache: the façade of a mounted repository, the one object the filesystem
// adapter (src/fusefs) calls.
//
// Behind it sit the mirror database (one SQLite file with every path seen so
// far), the blob directory, and the background machines: the write-back, the
// prefetcher and the refresher. Every filesystem question is answered from
// the mirror; the service (through Source) is asked only when the mirror's
// answer is missing or stale:
//
//   * a row younger than posTTL, the root, a pinned path, a recorded absence
//     younger than negTTL and a name missing from an authoritative directory
//     are answered without the network;
//   * a stale row or listing is served at once and revalidated in the
//     background by the refresher;
//   * only a path never confirmed, or a directory never listed, waits for
//     the service.
//
// The parts live in the folders below this one, each a library that may
// use only the folders beneath it: db/ (the connection, the schema, the
// clock and logger), mirror/ (nodes, paths and the rows of the tree, the
// refresher), content/ (the blob store and the readers of content),
// prefetch/ (small files fetched ahead), writeback/ (the journal and the
// flusher that ships it), write/ (files open for writing) and status/ (what
// other processes read of a mirror). cache_parts.h wires them together.
//
// Thread-safety: every public method may be called from any thread once
// Open has returned, except Close, which must not race with other calls.
// Database statements are serialised by the single connection (db.h); the
// write-back's lock is taken after, never around, a database statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/source.h"
#include "api/types.h"
#include "base/context.h"
#include "base/error.h"
#include "cache/db/errors.h"
#include "cache/mirror/node.h"

namespace quorvel::cache {

using base::Error;
using base::Result;
using base::Status;

struct CacheParts;
class ContentReaderAt;
class WriteHandle;

// Settings of Open. A number that is zero or negative, and a function that
// is empty, take the default noted beside it; every positive number is used
// unchanged.
struct OpenOptions {
  std::string db_path;                         // the database file; required
  std::string blob_dir;                        // the blob store; required
  int64_t max_blob = 0;                        // byte budget of the blob store; 2 GiB
  int64_t pos_ttl = 0;                         // ns a mirrored path counts as fresh; 30 s
  int64_t neg_ttl = 0;                         // ns a recorded absence counts as fresh; 5 s
  int64_t dir_ttl = 0;                         // ns a directory listing counts as fresh; 30 s
  std::function<int64_t()> clock;              // Unix ns now; the system clock
  std::function<void(std::string_view)> logf;  // one message line; no logging
  // Fetch ahead of readers: listings and cold opens of small files offer
  // small files to the prefetcher, sequential reads of chunked files fetch
  // the next chunks.
  bool readahead = false;
  bool bare_wire = false;  // blobs go to the service without the container
  // Where the staged content of a file whose final commit failed is kept;
  // "lost+found" beside blob_dir. Nothing there is ever removed
  // automatically.
  std::string lost_found_dir;
  // The repository's name in the files kept there; "<owner>/<repo>" taken
  // from db_path's two folders above the database file.
  std::string repo;
};

class Cache {
 public:
  static constexpr int64_t kDefaultMaxBlob = 2147483648;
  static constexpr int64_t kDefaultPosTTL = 30'000'000'000;
  static constexpr int64_t kDefaultNegTTL = 5'000'000'000;
  static constexpr int64_t kDefaultDirTTL = 30'000'000'000;

  // Opens (creating or migrating) the mirror and starts the background
  // machines except the write-back. `src` must outlive the Cache. Errors:
  // "cache: nil Source", "cache: empty DBPath", "cache: empty BlobDir" (in
  // that order), file system and database errors, "cache: init schema: ...",
  // "cache: migrate schema: ...", "cache: prepare hot stmt: ...".
  static Result<std::unique_ptr<Cache>> Open(api::Source* src, OpenOptions opts);

  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Ends the readers' fetches, stops the refresher, closes the write
  // handles still open (each commits first; see WriteHandle::Close), stops
  // the prefetcher (joining the threads), releases the prepared statements
  // and closes the database; returns the error of closing the database.
  // Stopping the write-back releases a caller held by its backpressure; the
  // flusher, when started, ships a short backlog and ends after the write
  // handles. Later calls return no error.
  Status Close();

  // Journal rows the write-back counts as not yet flushed.
  int Pending() const;
  // Whether an earlier mount left a mirror to serve: the root was listed,
  // or anything below it is known.
  bool HoldsMirror();
  // The write access the service last granted ("read", "write", "admin"),
  // remembered from one mount to the next; none before the first answer or
  // when it cannot be read.
  std::optional<std::string> RememberedAccess();
  // Remembers the service's answer; a failure to store it is logged.
  void RememberAccess(std::string_view access);
  // Starts the flusher that ships the journal to the service (a read-write
  // mount calls it once before mounting). Until then changes are queued only.
  void StartWriteback();
  // Flush barriers (writeback.h): wait until every change queued before the
  // call has been accepted by the service. Without a started flusher they
  // fail with ErrNoFlusher whenever the journal holds rows.
  Status FlushAll(const base::Context& ctx);
  Status FlushPath(const base::Context& ctx, std::string_view path);
  // Makes every committed local change durable on this machine's disk (the
  // journal and the staged content), without the service: the filesystems
  // holding the mirror and the blob store are synced.
  Status SyncLocal();

  // ---- Lookups and listings (lookup.cc) ----

  // The node of `path`, from the mirror when it may answer, else from the
  // service. ErrNotFound when the path does not exist. `ctx` bounds only the
  // service call.
  Result<Node> Lookup(const base::Context& ctx, std::string_view path);
  // The children of directory `path` ordered by kind, then name (no "." or
  // ".."). A service error is returned only when the mirror knows no child.
  Result<std::vector<Node>> Readdir(const base::Context& ctx, std::string_view path);
  // The service's usage figures, answered from memory once the mount has
  // had them (refreshed in the background when stale, kept while the
  // service is away); only the first call waits for the service
  // (statfs_memo.h).
  Result<api::Statfs> Statfs(const base::Context& ctx);

  // ---- Namespace changes (namespace_ops.cc) ----
  //
  // Each but Rename changes the mirror and queues one change for the
  // service in the same transaction (Writeback::Enqueue), so the change is
  // visible at once and reaches the service in the background. Paths are
  // normalised first. The node returned is the mirror's row of the (new)
  // path read after the commit; none when that read finds nothing or fails,
  // which is not an error. Errors of the write-back (a database error) are
  // returned unchanged and leave mirror and journal as they were.

  // The creations (Mkdir, Symlink, Mknod) make an entry owned by `owner`,
  // in the mirror and in the change queued for the service.
  //
  // A new, empty directory; its listing counts as complete, so listing it
  // never asks the service. No existence check: the kernel looks the name
  // up first.
  Result<std::optional<Node>> Mkdir(const base::Context& ctx, std::string_view path, uint32_t mode,
                                    Owner owner = {});
  // A symbolic link at `path` pointing to `target`.
  Result<std::optional<Node>> Symlink(const base::Context& ctx, std::string_view path,
                                      std::string_view target, Owner owner = {});
  // A special file: `kind` is "char", "block", "fifo" or "socket"; the
  // device numbers are kept for "char" and "block" only.
  Result<std::optional<Node>> Mknod(const base::Context& ctx, std::string_view path,
                                    std::string_view kind, uint32_t major, uint32_t minor,
                                    uint32_t mode, Owner owner = {});
  // Makes `new_path` a second name of `old_path`'s inode. Errors of Lookup
  // of `old_path` (ErrNotFound, a service error) are returned and nothing
  // is queued.
  Result<std::optional<Node>> Link(const base::Context& ctx, std::string_view old_path,
                                   std::string_view new_path);
  // Removes a name and records it as absent. Nothing is looked up first: a
  // path the mirror does not hold still queues its removal.
  Status Unlink(const base::Context& ctx, std::string_view path);
  // Removes a directory with everything the mirror holds below it, after
  // listing it (which may ask the service): ErrNotEmpty when it has a
  // child. A directory the service does not know is removed all the same.
  Status Rmdir(const base::Context& ctx, std::string_view path);
  // Moves `old_path` to `new_path`, replacing what is there unless
  // `overwrite` is off (then an existing target is EEXIST). Answered from
  // the mirror and queued: a file, link or special file as a link of the
  // new name and a removal of the old one; a folder the mirror knows to
  // the bottom as one "move" row and a removal. The mirror moves the entry
  // (a folder with everything below it) at once, inode numbers kept. A
  // folder with a part never listed is moved by the service: the journal
  // rows of both names, the folders above them and everything below them
  // ship first (under `ctx`), the paths below it leave the mirror and are
  // fetched again when next needed, and the service's error is returned
  // with the mirror untouched.
  Result<Node> Rename(const base::Context& ctx, std::string_view old_path,
                      std::string_view new_path, bool overwrite = true);
  // Changes the attributes `patch` sets (a present attribute map is the
  // complete new set); ctime moves to now. Errors of Lookup of `path` are
  // returned and nothing is queued.
  Result<std::optional<Node>> SetMeta(const base::Context& ctx, std::string_view path,
                                      const api::MetaPatch& patch);

  // ---- Seeding (seed.cc) ----

  // Walks the service's whole tree into the mirror, one transaction per page;
  // then removes what the walk did not see, forgets every recorded absence
  // and marks every directory as completely listed. A failed page ends the
  // walk with its error and leaves the pages stored so far. `progress`,
  // when set, is called on the calling thread after each page is stored,
  // with the number of entries the walk has received so far.
  Status Seed(const base::Context& ctx,
              const std::function<void(int64_t entries)>& progress = nullptr);

  // ---- Writing files (write_ops.cc, write_handle.h) ----

  // A handle and the node of the file it writes.
  struct Created {
    std::shared_ptr<WriteHandle> handle;
    Node node;
  };

  // Opens the existing file `path` for writing: its content (none when
  // `truncate`) is copied into a new staging file, fetched first when the
  // blob store lacks it (`ctx` bounds that). When the file is open for
  // writing already (under any of its names), the open joins that handle
  // (WriteHandle::Join), truncated when `truncate`, and stages nothing. Errors: those of Lookup
  // (ErrNotFound included), ErrIsDir for a directory, file system and
  // fetch errors; nothing is left behind on failure.
  Result<std::shared_ptr<WriteHandle>> OpenWrite(const base::Context& ctx, std::string_view path,
                                                 bool truncate);
  // Creates the file `path` here, empty, with the permission bits of
  // `mode`, owned by `owner`; an existing row of the path is replaced.
  // Nothing reaches the service until the handle commits; its first commit
  // carries the owner the mirror's row has then.
  Result<Created> Create(std::string_view path, uint32_t mode, Owner owner = {});
  // Creates the file `path` on the service at once, failing when it exists.
  // A path the cache knows fails with a 409 "EEXIST" service error "<path>
  // already exists" without asking the service; otherwise the queued
  // changes of the path and of the folders above it are flushed first (its
  // error returned) and the service's own
  // refusal is returned as it is.
  Result<Created> CreateExclusive(const base::Context& ctx, std::string_view path, uint32_t mode,
                                  Owner owner = {});
  // The row of `path` and the live writer of its file, by this name or by
  // another that still has the file's number (none when nobody writes it).
  // The two are read together: a writer that closes meanwhile has its final
  // commit in the row, so content taken from the row is never older than
  // the last writer's bytes. Errors of Lookup.
  struct Current {
    Node node;
    std::shared_ptr<WriteHandle> writer;
    uint64_t departures = 0;  // WriterDepartures when the row was read
  };
  Result<Current> CurrentOf(const base::Context& ctx, std::string_view path);
  // How many write handles have closed so far. Rows read while this stays
  // the same are no older than the final commit of any writer found gone.
  uint64_t WriterDepartures() const;
  // How many names the inode the mirror numbers `ino` has there: 0 once
  // its last name is gone (removed here, or by the service). A database
  // error counts as 1.
  uint32_t NameCount(uint64_t ino);
  // The most recently opened handle still writing `path` (a removal or a
  // rename over it ends that; a rename of it moves it along), or none.
  std::shared_ptr<WriteHandle> LiveWriter(std::string_view path);
  // The most recently opened handle still writing the inode the mirror
  // numbers `ino` under one of its names, when that name still has that
  // number in the mirror; else none.
  std::shared_ptr<WriteHandle> LiveWriterOf(uint64_t ino);

  // ---- Content (blob_store.cc, content_reader.cc, prefetcher.cc) ----

  // A reader of a file's content: `oid` is the inode's blob id and
  // `encoding` its encoding. "chunked" reads through the manifest (only the
  // manifest is fetched now, chunks when a read touches them); any other
  // encoding, the empty one included, reads `oid` as one blob, fetched now
  // when missing. `ctx` bounds that fetch. Errors of OpenBlob (invalid id,
  // service, integrity) and of manifest decoding are returned unchanged.
  // `size` is the file's size when the caller knows it: a fetch of a
  // single blob longer than that size allows is refused and logged.
  Result<std::unique_ptr<ContentReaderAt>> OpenContent(const base::Context& ctx,
                                                       std::string_view oid,
                                                       std::string_view encoding,
                                                       std::optional<int64_t> size = std::nullopt);
  // The same for the file `n`, from the mirror: opening a small file whose
  // content is not here yet also offers the small files of its folder to
  // the prefetcher (with readahead on; prefetcher.h).
  Result<std::unique_ptr<ContentReaderAt>> OpenContent(const base::Context& ctx, const Node& n);
  // Starts warming the blob store with every small file of the mirror in
  // the background and returns at once (prefetcher.h).
  void Prefetch();
  // Ends every content fetch made on behalf of an open reader (chunk
  // fetches of chunked files) and makes later ones fail at once with
  // "context canceled". Called when the mount is going away, so that a read
  // waiting on an unanswering service does not hold it for its whole time
  // limit; Close does the same. Cannot be undone.
  void CancelFetches();

  // Told the path of every answer of the service the mirror applies (a
  // row, an absence, or with `listing` a directory's listing; the
  // refresher's included), after it is stored: whoever keeps answers of
  // the mirror (the kernel's caches) drops what it holds of that path.
  // Called on the thread that applied it, under a lock of the mirror, so
  // it must be quick, must not call the cache and must not wait for
  // filesystem requests. Replaces the observer set before, returning once
  // no call of it is running; empty for none.
  void SetMirrorObserver(std::function<void(std::string_view path, bool listing)> f);

  // Called at named points of the cache's work, for tests that force an
  // interleaving: "current-row-read" (CurrentOf has read the row and not
  // yet looked for the file's writer). Set before the cache serves calls.
  void SetTestHook(std::function<void(std::string_view point)> hook) {
    test_hook_ = std::move(hook);
  }

 private:
  friend class CacheTestPeer;  // the parts, for the cache's tests (testing/cache_peer.h)
  Cache() = default;

  std::unique_ptr<CacheParts> parts_;
  bool closed_ = false;
  std::function<void(std::string_view)> test_hook_;
};

}  // namespace quorvel::cache
