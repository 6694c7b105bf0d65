// cache/mirror: what the mirror knows of the repository's tree. Nodes and
// paths (node.h, path.h), the rows of entries, inodes and negatives and the
// statements that read and write them (node_rows.h, local_rows.h,
// namespace_rows.h, statements.h), listings and their freshness (this file)
// and the background revalidation of stale rows (refresher.h). Every
// statement of those three tables is written in this folder: the rest of
// the cache calls its functions (the tables themselves are created by
// db/schema.cc).
//
// Mirror: the rows of the mirror database that describe the repository's
// tree (entries, inodes, recorded absences, listing stamps), read and
// written for the rest of the cache.
//
//   * node queries: a path's node with its fetch stamp (also through the
//     memo of recent reads, node_memo.h), a directory's children, recorded
//     absences and listing stamps, and whether a directory's listing may
//     answer for a missing name;
//   * appliers: the service's answers written into the mirror, each in a
//     transaction of its own; the guarded forms (the refresher's) drop the
//     answer when the mutation generation moved away from the one taken
//     before the request was sent;
//   * the ...Tx forms, and UpsertEntry and the other row writers of
//     node_rows.h, run inside a transaction that the caller owns.
//
// Thread-safe: statements go through the single connection (db.h); no
// result is held open when a method returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/db/db.h"
#include "cache/db/env.h"
#include "cache/mirror/node.h"
#include "cache/mirror/node_memo.h"
#include "cache/mirror/node_rows.h"

namespace quorvel::cache {

class LocalChanges;

// How long the mirror's answers count as fresh, in ns.
struct Freshness {
  int64_t pos_ttl = 30'000'000'000;  // a mirrored path
  int64_t neg_ttl = 5'000'000'000;   // a recorded absence
  int64_t dir_ttl = 30'000'000'000;  // a directory listing
};

class Mirror {
 public:
  // A node and the stamp of the service answer it came from (0: never
  // confirmed).
  struct Found {
    Node node;
    int64_t fetched_at_ns = 0;
  };
  // A small file's content id and size (the prefetcher's warm-up).
  struct SmallFile {
    std::string oid;
    int64_t size = 0;
    std::string name;  // SmallFilesIn only
  };

  // Skipped records are logged at most this many per minute (of the
  // clock); the next line logged says how many were left out.
  static constexpr int kSkipLogBurst = 5;
  static constexpr int64_t kSkipLogWindowNs = 60'000'000'000;

  // `db` and `changes` must outlive the mirror.
  Mirror(Db* db, const LocalChanges* changes, Freshness fresh, Env env)
      : db_(db), changes_(changes), fresh_(fresh), env_(std::move(env)) {}
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  const Freshness& freshness() const { return fresh_; }

  // ---- Node queries ----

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
  // Whether a name missing from `dir` is known not to exist at `now`: the
  // directory is pinned, or its listing is younger than dir_ttl.
  bool DirAuthoritative(const std::string& dir, int64_t now);
  // Every file with a content id and at most `max_size` bytes, smallest
  // first.
  Result<std::vector<SmallFile>> SmallFiles(int64_t max_size);
  // The first `limit` files directly in `dir` named after `after`, by
  // name, that have a content id of their own (not chunked) and at most
  // `max_size` bytes.
  Result<std::vector<SmallFile>> SmallFilesIn(const std::string& dir, int64_t max_size,
                                              std::string_view after, int64_t limit);

  // ---- Appliers of service answers ----
  //
  // Each tells the observer, once its transaction is committed, the path
  // it applied an answer for (`listing` for a directory's listing), so
  // that what the kernel holds of it can be dropped.

  // The observer is called under observer_mu_, so it must be quick and
  // must not call the mirror; SetObserver returns once no call of the
  // observer it replaces is running.
  using Observer = std::function<void(std::string_view path, bool listing)>;
  void SetObserver(Observer f) EXCLUDES(observer_mu_);

  // Forgets the path's row and records its absence at `now`.
  Status MarkNegative(const std::string& path, int64_t now);
  Status MarkNegativeTx(Tx& tx, const std::string& path, int64_t now);
  // Stores one record as confirmed at `now`.
  Status ApplyOne(int64_t now, const api::Entry& e);
  // The refresher's answer for one path: the record, or its absence
  // (nullopt). Dropped when the generation is no longer `gen`; failures are
  // dropped too (the row stays stale and is offered again).
  void ApplyEntryGuarded(const std::string& path, const std::optional<api::Entry>& e, int64_t now,
                         int64_t gen);
  // Stores a directory's listing: its own record (never the root's), every
  // child, the removal of children the listing no longer has, and the
  // listing stamp.
  Status ApplyListing(const std::string& path, const api::ListResponse& l, int64_t now);
  // The same, guarded; false when dropped for a moved generation.
  Result<bool> ApplyListingGuarded(const std::string& path, const api::ListResponse& l, int64_t now,
                                   int64_t gen);
  // A record that cannot be held (WhyUnholdable) is skipped with one log
  // line naming its path, and the rest applied; so are the children the
  // service client could not decode (ListResponse::skipped).
  Status ApplyListingTx(Tx& tx, const std::string& path, const api::ListResponse& l, int64_t now);

  // Whether the path has local changes the service has not seen yet (it is
  // pinned): appliers of service answers leave its row, or its absence,
  // exactly as the mirror has it.
  bool Local(std::string_view path) const;

  // After a walk of the whole tree stamped `older_than`: removes every
  // entry but the root's fetched before it, except those of local paths,
  // and prunes their inodes.
  Status DeleteUnseenTreeTx(Tx& tx, int64_t older_than);
  // Forgets every recorded absence except those of local paths.
  Status ForgetAbsencesTx(Tx& tx);

  // Whether record `e` can be held; when not, logs it (rate-limited) and
  // returns false.
  bool Holdable(const api::Entry& e) EXCLUDES(skip_mu_);
  // Logs one skipped record, `what` naming its path and the reason
  // (rate-limited).
  void NoteSkipped(std::string_view what) EXCLUDES(skip_mu_);

 private:
  void Notify(std::string_view path, bool listing) EXCLUDES(observer_mu_);
  // Removes the entries `select` yields (path, inode_id; bound to `arg` and
  // `older_than`) except those of local paths, and prunes their inodes.
  Status DeleteUnseenTx(Tx& tx, std::string_view select, const std::string& arg,
                        int64_t older_than);

  Db* const db_;
  const LocalChanges* const changes_;
  const Freshness fresh_;
  const Env env_;
  NodeMemo memo_;  // rows Lookup read lately

  base::Mutex observer_mu_;  // taken before the observer's own locks
  Observer observer_ GUARDED_BY(observer_mu_);
  base::Mutex skip_mu_;  // leaf lock; guards the skip log's window
  int64_t skip_window_start_ GUARDED_BY(skip_mu_) = 0;
  int skip_logged_ GUARDED_BY(skip_mu_) = 0;        // lines in the window
  int64_t skip_unlogged_ GUARDED_BY(skip_mu_) = 0;  // left out since the last line
};

}  // namespace quorvel::cache
