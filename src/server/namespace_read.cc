// Reading a snapshot's namespace: single entries, directory listings, tree
// pages in path order and usage figures.
#include "server/http_error.h"
#include "server/repo_path.h"
#include "server/store.h"
#include "server/store_internal.h"

namespace quorvel::server {

using base::Fail;

// Takes no lock itself; the methods here call it with mu_ already held. A missing path is an empty
// optional, not an error, so each caller decides what absence means.
base::Result<std::optional<EntryRow>> Store::FindTx(int64_t snap, const std::string& path) {
  Stmt s(*db_, std::string("SELECT ") + std::string(kEntryColumns) +
                   "WHERE e.snapshot_id=? AND e.path=?");
  s.Bind(1, snap).Bind(2, path);
  QV_ASSIGN_OR_RETURN(bool row, s.Step());
  if (!row) return std::optional<EntryRow>();
  return std::optional<EntryRow>(ReadEntryRow(s));
}

// Looks only for a first row, so the cost does not grow with the size of the directory.
base::Result<bool> Store::HasChildrenTx(int64_t snap, const std::string& path) {
  Stmt s(*db_, "SELECT 1 FROM entries WHERE snapshot_id=? AND parent=? LIMIT 1");
  s.Bind(1, snap).Bind(2, path);
  return s.Step();
}

base::Result<EntryRow> Store::GetEntry(int64_t snap, const std::string& path) {
  base::MutexLock lock(&mu_);
  QV_ASSIGN_OR_RETURN(auto e, FindTx(snap, path));
  if (!e) return Fail(NotFound(path));
  return *e;
}

// The directory and its children are read under one lock, so no other locked operation can change
// them in between.
base::Result<ListResult> Store::List(int64_t snap, const std::string& path) {
  base::MutexLock lock(&mu_);
  QV_ASSIGN_OR_RETURN(auto e, FindTx(snap, path));
  if (!e) return Fail(NotFound(path));
  ListResult out;
  out.entry = std::move(*e);
  if (out.entry.inode.kind != "dir") {
    return Fail(HttpErrorf(400, "ENOTDIR", "{}: not a directory", path));
  }
  Stmt s(*db_, std::string("SELECT ") + std::string(kEntryColumns) +
                   "WHERE e.snapshot_id=? AND e.parent=? ORDER BY e.name");
  s.Bind(1, snap).Bind(2, path);
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) break;
    out.children.push_back(ReadEntryRow(s));
  }
  return out;
}

base::Result<TreePageResult> Store::Tree(int64_t snap, const std::string& after, int limit) {
  base::MutexLock lock(&mu_);
  // "" sorts before every path, so an empty cursor starts at the root.
  Stmt s(*db_, std::string("SELECT ") + std::string(kEntryColumns) +
                   "WHERE e.snapshot_id=? AND e.path>? ORDER BY e.path LIMIT ?");
  // Asks for one row more than the page holds, to learn whether another page exists.
  s.Bind(1, snap).Bind(2, after).Bind(3, limit + 1);
  TreePageResult out;
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) break;
    // With limit 2 and three matching rows, the third arrives when two are stored: next_after
    // becomes the second path, and the third row opens the next page. With exactly two rows the
    // loop ends first and next_after keeps its initial value.
    if (static_cast<int>(out.entries.size()) == limit) {
      out.next_after = out.entries.back().path;
      break;
    }
    out.entries.push_back(ReadEntryRow(s));
  }
  return out;
}

base::Result<StatfsResult> Store::Statfs(int64_t snap) {
  base::MutexLock lock(&mu_);
  StatfsResult out;
  // Counts inodes, so a file with several hard links adds its size once. SUM over no rows is NULL,
  // which COALESCE turns into 0.
  Stmt i(*db_,
         "SELECT COUNT(*), COALESCE(SUM(size),0), COALESCE(SUM(kind='file'),0) "
         "FROM inodes WHERE snapshot_id=?");
  i.Bind(1, snap);
  QV_ASSIGN_OR_RETURN(bool row, i.Step());
  if (row) {
    out.inode_count = i.Int(0);
    out.bytes_used = i.Int(1);
    out.file_count = i.Int(2);
  }
  // Counts names, so hard links make this figure larger than the inode count.
  Stmt e(*db_, "SELECT COUNT(*) FROM entries WHERE snapshot_id=?");
  e.Bind(1, snap);
  QV_ASSIGN_OR_RETURN(row, e.Step());
  if (row) out.entry_count = e.Int(0);
  return out;
}

// Copies all rows while holding the lock and calls fn only after releasing it, so fn may call
// locking methods of the store and a slow fn blocks nobody. It sees the entries as they were at
// the copy, and its first error ends the walk.
base::Status Store::ForEachEntry(int64_t snap,
                                 const std::function<base::Status(const EntryRow&)>& fn) {
  std::vector<EntryRow> rows;
  {
    base::MutexLock lock(&mu_);
    Stmt s(*db_, std::string("SELECT ") + std::string(kEntryColumns) +
                     "WHERE e.snapshot_id=? ORDER BY e.path");
    s.Bind(1, snap);
    while (true) {
      QV_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) break;
      rows.push_back(ReadEntryRow(s));
    }
  }
  for (const auto& r : rows) QV_TRY(fn(r));
  return {};
}

}  // namespace quorvel::server
