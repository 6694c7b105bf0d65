// Cache: the one object behind a mounted repository.
//
// It owns the mirror database (one SQLite file with every path seen so far),
// the blob directory, and the background machines: the write-back, the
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
// The implementation is split by concern: cache.cc (opening, closing,
// statements), node_rows.cc (writing node rows), lookup.cc (lookups,
// listings, freshness, appliers), seed.cc (the initial walk), refresher.cc,
// writeback.cc and readahead.cc.
//
// Thread-safety: every public method may be called from any thread once
// Open has returned, except Close, which must not race with other calls.
// Database statements are serialised by the single connection (db.h); the
// write-back's lock is taken after, never around, a database statement.
#pragma once

#include <fmt/format.h>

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
#include "base/file.h"
#include "base/io.h"
#include "cache/db.h"
#include "cache/node.h"
#include "cache/node_memo.h"
#include "chunk/manifest.h"

namespace quorvel::cache {

class BlobStore;
class ContentReaderAt;
class Prefetcher;
class Refresher;
class Writeback;

// "cache: not found": the path does not exist. Compare with Error::Is.
extern const Error ErrNotFound;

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
  bool readahead = false;                      // listings offer small files to the prefetcher
  bool bare_wire = false;                      // blobs go to the service without the container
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

  // Stops the refresher, the write-back and the prefetcher, releases the
  // prepared statements and closes the database; returns the error of
  // closing the database. Later calls return no error.
  Status Close();

  // Journal rows the write-back counts as not yet flushed.
  int Pending() const;

  // ---- Lookups and listings (lookup.cc) ----

  // The node of `path`, from the mirror when it may answer, else from the
  // service. ErrNotFound when the path does not exist. `ctx` bounds only the
  // service call.
  Result<Node> Lookup(const base::Context& ctx, std::string_view path);
  // The children of directory `path` ordered by kind, then name (no "." or
  // ".."). A service error is returned only when the mirror knows no child.
  Result<std::vector<Node>> Readdir(const base::Context& ctx, std::string_view path);
  // The service's usage figures; nothing is cached.
  Result<api::Statfs> Statfs(const base::Context& ctx);

  // ---- Seeding (seed.cc) ----

  // Walks the service's whole tree into the mirror, one transaction per page;
  // then removes what the walk did not see, forgets every recorded absence
  // and marks every directory as completely listed. A failed page ends the
  // walk with its error and leaves the pages stored so far.
  Status Seed(const base::Context& ctx);

  // ---- Content (blob_store.cc, content_reader.cc, prefetcher.cc) ----

  // A reader of a file's content: `oid` is the inode's blob id and
  // `encoding` its encoding. "chunked" reads through the manifest (only the
  // manifest is fetched now, chunks when a read touches them); any other
  // encoding, the empty one included, reads `oid` as one blob, fetched now
  // when missing. `ctx` bounds that fetch. Errors of OpenBlob (invalid id,
  // service, integrity) and of manifest decoding are returned unchanged.
  Result<std::unique_ptr<ContentReaderAt>> OpenContent(const base::Context& ctx,
                                                       std::string_view oid,
                                                       std::string_view encoding);
  // Starts warming the blob store with every small file of the mirror in
  // the background and returns at once (prefetcher.h).
  void Prefetch();
  // Ends every content fetch made on behalf of an open reader (chunk
  // fetches of chunked files) and makes later ones fail at once with
  // "context canceled". Called when the mount is going away, so that a read
  // waiting on an unanswering service does not hold it for its whole time
  // limit; Close does the same. Cannot be undone.
  void CancelFetches() { fetches_.Cancel(); }

  // ======== Inside the cache: used by its own files and its tests ========

  // The clock's current time as Unix nanoseconds.
  int64_t Now() const { return clock_(); }
  // Passes one formatted message to the logger, when there is one.
  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (logger_) logger_(fmt::format(f, std::forward<Args>(args)...));
  }

  Db& db() { return *db_; }
  api::Source& src() { return *src_; }
  Writeback* wb() { return wb_.get(); }
  Refresher* rf() { return rf_.get(); }
  const std::string& db_path() const { return db_path_; }
  const std::string& blob_dir() const { return blob_dir_; }
  const std::string& tmp_dir() const { return tmp_dir_; }
  int64_t max_blob() const { return max_blob_; }
  int64_t pos_ttl() const { return pos_ttl_; }
  int64_t neg_ttl() const { return neg_ttl_; }
  int64_t dir_ttl() const { return dir_ttl_; }
  bool readahead_on() const { return readahead_on_; }
  bool bare_wire() const { return bare_wire_; }

  // Statement helpers. A text equal, byte for byte, to a hot statement uses
  // its prepared form; any other text runs unprepared.
  Result<Tx> Begin() { return db_->Begin(); }
  template <class... Args>
  Result<ExecResult> ExecTx(Tx& tx, std::string_view text, const Args&... args) {
    return db_->ExecTx(tx, text, args...);
  }
  template <class... Args>
  Result<Rows> QueryTx(Tx& tx, std::string_view text, const Args&... args) {
    return db_->QueryTx(tx, text, args...);
  }
  // The rows hold the connection until read to the end or closed.
  template <class... Args>
  Result<Rows> Query(std::string_view text, const Args&... args) {
    return db_->Query(text, args...);
  }
  template <class... Args>
  Row QueryRow(std::string_view text, const Args&... args) {
    return db_->QueryRow(text, args...);
  }

  // Freshness reads (lookup.cc).
  struct Found {
    Node node;
    int64_t fetched_at_ns = 0;
  };
  // The node query by path: nullopt when there is no row.
  Result<std::optional<Found>> QueryNode(const std::string& path);
  // The same answer, from the memo of recent reads while the mirror has not
  // been written since (node_memo.h).
  Result<std::optional<Found>> QueryNodeMemo(const std::string& path);
  // The node query by parent. A failed read returns its error; nodes read
  // before an error reported at the end are dropped with it.
  Result<std::vector<Node>> Children(const std::string& path);
  // The recorded absence's stamp; read errors count as none.
  std::optional<int64_t> QueryNegative(const std::string& path);
  // The listing stamp when the path has a row (0 when never listed); read
  // errors count as no row.
  std::optional<int64_t> DirListedAt(const std::string& path);
  // Whether a name missing from `dir` is known not to exist at `now`.
  bool DirAuthoritative(const std::string& dir, int64_t now);

  // Appliers of service answers (lookup.cc). The guarded forms are the
  // refresher's: they drop the answer when the mutation generation moved
  // away from `gen`.
  Status MarkNegative(const std::string& path, int64_t now);
  Status ApplyOne(int64_t now, const api::Entry& e);
  void ApplyEntryGuarded(const std::string& path, const std::optional<api::Entry>& e, int64_t now,
                         int64_t gen);
  Status ApplyListing(const std::string& path, const api::ListResponse& l, int64_t now);
  Result<bool> ApplyListingGuarded(const std::string& path, const api::ListResponse& l, int64_t now,
                                   int64_t gen);
  Status ApplyListingTx(Tx& tx, const std::string& path, const api::ListResponse& l, int64_t now);

  // Offers the small files of a listing to the prefetcher (readahead.cc).
  void Readahead(const std::vector<api::Entry>& children);

  // Content store (blob_store.h, content_reader.cc, prefetcher.h).
  BlobStore& blobs() { return *blobs_; }
  Prefetcher* pf() { return pf_.get(); }
  // The parent of the tokens of fetches made for open readers; ended by
  // CancelFetches.
  const base::Context& fetches() const { return fetches_; }
  // The blob's open file, fetched first when missing (BlobStore::OpenBlob).
  Result<base::Fd> OpenBlob(const base::Context& ctx, std::string_view oid);
  // The manifest stored as blob `oid`; open, read and decode errors
  // unchanged.
  Result<chunk::Manifest> LoadManifest(const base::Context& ctx, std::string_view oid);
  // Writes the whole content (one blob, or the chunks of a manifest back to
  // back) to `w`; the first open or copy error.
  Status CopyContent(const base::Context& ctx, base::Writer& w, std::string_view oid,
                     std::string_view encoding);

 private:
  Cache() = default;

  // Steps of MarkNegative inside the caller's transaction.
  Status MarkNegativeTx(Tx& tx, const std::string& path, int64_t now);

  api::Source* src_ = nullptr;
  std::unique_ptr<Db> db_;
  std::string db_path_;
  std::string blob_dir_;
  std::string tmp_dir_;
  int64_t max_blob_ = kDefaultMaxBlob;
  int64_t pos_ttl_ = kDefaultPosTTL;
  int64_t neg_ttl_ = kDefaultNegTTL;
  int64_t dir_ttl_ = kDefaultDirTTL;
  std::function<int64_t()> clock_;
  std::function<void(std::string_view)> logger_;
  bool readahead_on_ = false;
  bool bare_wire_ = false;

  // Background machines; created by Open, stopped by Close.
  std::unique_ptr<Writeback> wb_;
  std::unique_ptr<Prefetcher> pf_;
  std::unique_ptr<Refresher> rf_;
  std::unique_ptr<BlobStore> blobs_;  // made by Open, before any machine
  NodeMemo memo_;                     // rows Lookup read lately
  // Parent of the readers' fetch tokens; see CancelFetches.
  base::Context fetches_ = base::Context::Background().WithCancel();
  bool closed_ = false;
};

}  // namespace quorvel::cache
