#include "cache/writeback/batch_commit.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "api/api_error.h"
#include "base/fan_out.h"
#include "cache/db/db.h"
#include "cache/mirror/local_rows.h"
#include "cache/mirror/node.h"
#include "cache/mirror/node_rows.h"
#include "cache/writeback/journal.h"

namespace quorvel::cache {

base::Result<api::SnapshotResult> ApplyBatch(const base::Context& ctx, api::Source& src,
                                             std::vector<api::SnapshotEntry> entries) {
  for (int attempt = 0;; attempt++) {
    if (attempt == kMaxSnapshotRequests) {
      return base::Fail(base::Error(
          fmt::format("snapshot: conflict persisted after {} retries", kMaxSnapshotRequests)));
    }
    auto res = src.Snapshot(ctx, entries, kSnapshotMessage);
    if (res) return res;
    if (!api::IsConflict(res.error())) return res;
    QV_ASSIGN_OR_RETURN(entries, Rebase(ctx, src, entries));
  }
}

namespace {

// What the service holds at one path before the batch: its inode and its
// content ("" for none), or nothing at all.
struct Held {
  bool exists = false;
  std::string inode_id;
  std::string oid;
};

// Looks every path up, kRebaseLookups at a time; the first error cancels
// the rest and is returned.
base::Result<std::map<std::string, Held>> LookUp(const base::Context& ctx, api::Source& src,
                                                 const std::set<std::string>& paths) {
  const std::vector<std::string> todo(paths.begin(), paths.end());
  std::vector<Held> held(todo.size());  // each slot written by the call of its index
  QV_TRY(base::FanOut(ctx, todo.size(), kRebaseLookups,
                      [&](const base::Context& run, size_t k) -> base::Status {
                        QV_ASSIGN_OR_RETURN(std::optional<api::Entry> got, src.Entry(run, todo[k]));
                        if (got) held[k] = Held{true, got->inode_id, got->blob_oid.value_or("")};
                        return {};
                      }));
  std::map<std::string, Held> out;
  for (size_t k = 0; k < todo.size(); k++) out.emplace(todo[k], std::move(held[k]));
  return out;
}

}  // namespace

base::Result<std::vector<api::SnapshotEntry>> Rebase(
    const base::Context& ctx, api::Source& src, const std::vector<api::SnapshotEntry>& entries) {
  std::vector<api::SnapshotEntry> out = entries;
  std::set<std::string> paths;
  for (const api::SnapshotEntry& e : out) {
    if (e.kind == "file") paths.insert(NormalizePath(e.path));
    if (e.kind == "link" && !e.target.empty()) paths.insert(NormalizePath(e.target));
  }
  QV_ASSIGN_OR_RETURN(auto held, LookUp(ctx, src, paths));

  // The service applies the batch in order, so a change expects what the
  // changes before it in the batch left at its path, and only a path they
  // have not touched expects what the service holds now. A path's state is
  // either content known from the batch, or "as the service holds path X"
  // (X names the inode, so a write through one name of a hard-linked file
  // is what a later write through another name expects).
  struct State {
    bool service = false;
    std::string value;    // service: the path X; else the content id
    bool absent = false;  // removed earlier in the batch
  };
  std::map<std::string, State> known;
  std::vector<std::string> removed;            // roots removed earlier in the batch
  std::map<std::string, std::string> written;  // service inode -> content written in the batch
  auto resolve = [&](const std::string& path) -> State {
    if (auto it = known.find(path); it != known.end()) return it->second;
    for (const std::string& root : removed) {
      if (AtOrBelow(path, root)) return State{false, "", true};
    }
    return State{true, path};
  };
  auto held_at = [&](const State& s) -> const Held* {
    auto it = held.find(s.value);
    return s.service && it != held.end() && it->second.exists ? &it->second : nullptr;
  };
  auto content = [&](const State& s) -> std::string {
    if (!s.service) return s.value;
    const Held* h = held_at(s);
    if (!h) return "";
    if (auto w = written.find(h->inode_id); !h->inode_id.empty() && w != written.end()) {
      return w->second;
    }
    return h->oid;
  };
  for (api::SnapshotEntry& e : out) {
    const std::string path = NormalizePath(e.path);
    if (e.kind == "file") {
      const State s = resolve(path);
      e.expected_oid = content(s);
      if (const Held* h = held_at(s); h && !h->inode_id.empty()) {
        // Still the service's inode: a name linked to this one later, and
        // every other name of it, expect this content from now on.
        written[h->inode_id] = e.oid;
        known[path] = s;
      } else {
        known[path] = State{false, e.oid};
      }
    } else if (e.kind == "delete") {
      std::erase_if(known, [&](const auto& kv) { return AtOrBelow(kv.first, path); });
      removed.push_back(path);
    } else if (e.kind == "link") {
      // A link to a name that is gone by then is skipped by the service
      // (a batch it applied before, sent again, meets its own moves so):
      // the path keeps what it held.
      const State t = e.target.empty() ? State{false, "", true} : resolve(NormalizePath(e.target));
      if (!t.absent && (!t.service || held_at(t) != nullptr)) known[path] = t;
    } else if (e.kind != "meta") {
      known[path] = State{false, ""};  // a directory, a symbolic link, a special file
    }
  }
  return out;
}

base::Status CommitFlushed(Db& db, Journal& journal, std::span<const int64_t> seqs,
                           const std::vector<api::Entry>& entries, int64_t now) {
  QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
  for (int64_t seq : seqs) QV_TRY(journal.DeleteFlushedTx(tx, seq));
  for (const api::Entry& e : entries) {
    const std::string path = NormalizePath(e.path);
    QV_ASSIGN_OR_RETURN(int64_t queued, journal.CountOfPathTx(tx, path));
    // A path that a queued move takes elsewhere is the mirror's under its
    // new name already; the move's own answer names it there.
    QV_ASSIGN_OR_RETURN(int64_t moving, journal.MoveSeqOverTx(tx, path));
    if (queued != 0 || moving != 0) continue;
    // The inode is every name's: a later change of it, queued through
    // another name (one that may since have gone or name another file),
    // is in the mirror's row already, and the service does not have it yet.
    QV_ASSIGN_OR_RETURN(int64_t changed, InodeChangeSeqTx(tx, path));
    if (changed != 0) {
      QV_ASSIGN_OR_RETURN(bool waiting, journal.HoldsSeqTx(tx, changed));
      if (waiting) continue;
    }
    QV_TRY(ReconcileTx(tx, now, e));
  }
  return tx.Commit();
}

base::Status ReconcileTx(Tx& tx, int64_t now, const api::Entry& e) {
  QV_ASSIGN_OR_RETURN(std::optional<PathInode> local, InodeOfPathTx(tx, e.path));
  if (!local) return UpsertEntry(tx, now, e);
  const std::string& local_id = local->inode_id;
  if (local_id == e.inode_id) return UpsertEntry(tx, now, e);

  const bool created_here = std::string_view(local_id).starts_with(kPendingPrefix);
  if (created_here) {
    // A row of the service's id that no name holds any more is what a file
    // created here replaced at its name (the service wrote the new content
    // into the old inode). That file is gone here, and open files of it
    // know it by its number: the path keeps the number of the file it
    // shows, never the replaced one's.
    QV_TRY(PruneInodesTx(tx, {e.inode_id}));
  }
  QV_ASSIGN_OR_RETURN(bool known, InodeExistsTx(tx, e.inode_id));
  if (!known) {
    // A placeholder under the service's id takes the names first; it gets
    // the local row's number once that row is gone.
    QV_TRY(InsertPlaceholderInodeTx(tx, e.inode_id));
  }
  // Every name of an inode created here moves at once (a hard link made
  // before the first flush names it too); a path whose service inode changed
  // moves alone.
  if (created_here) {
    QV_TRY(RenameInodeOfEntriesTx(tx, local_id, e.inode_id));
  } else {
    QV_TRY(SetEntryInodeTx(tx, e.path, e.inode_id));
  }
  QV_ASSIGN_OR_RETURN(bool gone, PruneInodeTx(tx, local_id));
  if (!known && gone) QV_TRY(SetInodeNumberTx(tx, e.inode_id, local->ino));
  return UpsertEntry(tx, now, e);
}

}  // namespace quorvel::cache
