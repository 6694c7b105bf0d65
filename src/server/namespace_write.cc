// Changing a snapshot's namespace: batches of change records, moves and
// single-file writes. Each public operation is one transaction; names are
// added and removed only through AddNameTx and RemoveNameTx, which keep
// nlink right (a non-directory counts its names, a directory 2 plus its
// subdirectories).
#include <set>

#include "base/encoding.h"
#include "server/http_error.h"
#include "server/repo_path.h"
#include "server/store.h"
#include "server/store_internal.h"

namespace quorvel::server {

using base::Fail;

namespace {

// These are the kinds that put an object at the path. ApplyChangeTx handles "delete", "meta" and
// "link" before it asks, so a kind refused here is an unknown one.
bool IsCreatingKind(const std::string& k) {
  return k == "file" || k == "dir" || k == "symlink" || k == "char" || k == "block" ||
         k == "fifo" || k == "socket";
}

// Used for a new inode before ApplyMeta runs, so a mode in the change replaces it. Devices, fifos
// and sockets share the 0644 of files.
int64_t DefaultMode(const std::string& kind) {
  if (kind == "dir") return 0755;
  if (kind == "symlink") return 0777;
  return 0644;
}

// Copies the attribute fields the change carries; absent fields stay.
void ApplyMeta(Inode& ino, const Change& c) {
  // CheckChange lets a mode through with file type bits; the mask drops them, so 0100644 is stored
  // as 0644. The type of an inode lives in its kind alone.
  if (c.mode) ino.mode = *c.mode & 07777;
  if (c.uid) ino.uid = *c.uid;
  if (c.gid) ino.gid = *c.gid;
  if (c.flags) ino.flags = *c.flags;
  // The set is replaced as a whole, not merged: a name the change leaves out is gone, and an empty
  // set clears them all.
  if (c.xattrs) ino.xattrs = *c.xattrs;
  // Times in the change must win over defaults, so a caller that sets mtime to the current time
  // for a change does so before calling ApplyMeta.
  if (c.mtime_ns) ino.mtime_ns = *c.mtime_ns;
  if (c.atime_ns) ino.atime_ns = *c.atime_ns;
}

// Sets the five content fields together, so that blob id, encoding and size describe the same
// content. Times stay as they are; the caller sets them.
void SetContent(Inode& ino, const ContentInfo& ci) {
  ino.blob_oid = ci.oid;
  ino.encoding = ci.encoding;
  ino.size = ci.size;
  ino.mime = ci.mime;
  ino.binary = ci.binary;
}

constexpr int64_t kMaxId = 0xFFFFFFFFLL;

// Looks at the record alone, without the database, so that ApplyChangeTx can refuse bad values
// before it reads or writes anything. Absent optional fields pass.
base::Status CheckChange(const Change& c) {
  for (auto v : {c.uid, c.gid, c.dev_major, c.dev_minor, c.flags}) {
    if (v && *v < 0) return Fail(Invalid(fmt::format("{}: negative attribute value", c.path)));
  }
  // Owners and device numbers are 32-bit on every system the client runs on.
  const std::pair<const char*, std::optional<int64_t>> ids[] = {
      {"uid", c.uid}, {"gid", c.gid}, {"devMajor", c.dev_major}, {"devMinor", c.dev_minor}};
  for (const auto& [name, v] : ids) {
    if (v && *v > kMaxId) {
      return Fail(
          Invalid(fmt::format("{}: {} {} is out of range (at most {})", c.path, name, *v, kMaxId)));
    }
  }
  if (c.target.size() > kMaxTargetLen) {
    return Fail(
        Invalid(fmt::format("{}: link target is longer than {} bytes", c.path, kMaxTargetLen)));
  }
  // CheckXattr bounds one name and one value; the sum needs its own check. Four values of 64 KiB
  // reach the 256 KiB limit exactly, so with their names, which cannot be empty, they are refused.
  if (c.xattrs) {
    size_t total = 0;
    for (const auto& [name, value] : *c.xattrs) {
      QV_TRY(CheckXattr(c.path, name, value));
      total += name.size() + value.size();
    }
    if (total > kMaxXattrTotal) {
      return Fail(Invalid(
          fmt::format("{}: extended attributes above {} bytes in all", c.path, kMaxXattrTotal)));
    }
  }
  // The upper bound is 32 bits and not 07777, so a full mode with type bits such as 0100644 is
  // accepted here and cut down in ApplyMeta.
  if (c.mode && (*c.mode < 0 || *c.mode > 0xFFFFFFFFLL)) {
    return Fail(Invalid(fmt::format("{}: bad mode", c.path)));
  }
  // An empty id passes, since kinds other than "file" carry no content; for a file it goes on to
  // ContentOfTx as it is.
  if (!c.oid.empty() && !base::IsObjectId(c.oid)) {
    return Fail(Invalid(fmt::format("{}: bad object id {:?}", c.path, c.oid)));
  }
  return {};
}

}  // namespace

// Adds an inode that has no name yet: nlink starts at 0 whatever ino.nlink says, and AddNameTx
// must follow in the same transaction to raise it. Fills in ino.row, which AddNameTx needs, and
// ino.inode_id.
base::Result<int64_t> Store::InsertInodeTx(int64_t snap, Inode& ino) {
  Stmt s(*db_,
         "INSERT INTO inodes(snapshot_id,inode_id,kind,mode,uid,gid,flags,size,blob_oid,encoding,"
         "target,dev_major,dev_minor,mime,binary,xattrs,nlink,mtime_ns,atime_ns,ctime_ns,crtime_ns)"
         " VALUES(?,lower(hex(randomblob(10))),?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,?,?,?)");
  // The 21 columns take 19 parameters, because inode_id and nlink are written in the SQL itself.
  // Parameter 2 is therefore kind, the third column; a new column shifts the numbers after it.
  s.Bind(1, snap).Bind(2, ino.kind).Bind(3, ino.mode).Bind(4, ino.uid).Bind(5, ino.gid);
  s.Bind(6, ino.flags).Bind(7, ino.size).Bind(8, ino.blob_oid).Bind(9, ino.encoding);
  s.Bind(10, ino.target).Bind(11, ino.dev_major).Bind(12, ino.dev_minor).Bind(13, ino.mime);
  s.Bind(14, ino.binary ? 1 : 0).Bind(15, XattrsToColumn(ino.xattrs));
  s.Bind(16, ino.mtime_ns).Bind(17, ino.atime_ns).Bind(18, ino.ctime_ns).Bind(19, ino.crtime_ns);
  QV_TRY(s.Run());
  // Has to be read before another INSERT on this connection changes it.
  ino.row = db_->LastInsertId();
  // The public id, ten random bytes as 20 hex digits, is made inside the INSERT, so it has to be
  // read back.
  Stmt q(*db_, "SELECT inode_id FROM inodes WHERE id=?");
  q.Bind(1, ino.row);
  QV_ASSIGN_OR_RETURN(bool row, q.Step());
  if (row) ino.inode_id = q.Text(0);
  return ino.row;
}

// Writes back the inode with row ino.row, and so changes what all its hard links show. nlink is
// left out on purpose: the caller's copy may be older than the count that AddNameTx and
// RemoveNameTx keep in the database.
base::Status Store::SaveInodeTx(const Inode& ino) {
  Stmt s(*db_,
         "UPDATE inodes SET kind=?,mode=?,uid=?,gid=?,flags=?,size=?,blob_oid=?,encoding=?,"
         "target=?,dev_major=?,dev_minor=?,mime=?,binary=?,xattrs=?,mtime_ns=?,atime_ns=?,"
         "ctime_ns=?,crtime_ns=? WHERE id=?");
  s.Bind(1, ino.kind).Bind(2, ino.mode).Bind(3, ino.uid).Bind(4, ino.gid).Bind(5, ino.flags);
  s.Bind(6, ino.size).Bind(7, ino.blob_oid).Bind(8, ino.encoding).Bind(9, ino.target);
  s.Bind(10, ino.dev_major).Bind(11, ino.dev_minor).Bind(12, ino.mime);
  s.Bind(13, ino.binary ? 1 : 0).Bind(14, XattrsToColumn(ino.xattrs));
  s.Bind(15, ino.mtime_ns).Bind(16, ino.atime_ns).Bind(17, ino.ctime_ns).Bind(18, ino.crtime_ns);
  s.Bind(19, ino.row);
  return s.Run();
}

// Marks a directory as changed after a name in it came or went. An empty `dir` is the root's
// parent as SplitPath gives it, so there is nothing to touch; a path without an entry updates no
// row and is no error.
base::Status Store::TouchDirTx(int64_t snap, const std::string& dir, int64_t now) {
  if (dir.empty()) return {};
  Stmt s(*db_,
         "UPDATE inodes SET mtime_ns=?1,ctime_ns=?1 WHERE id="
         "(SELECT ino FROM entries WHERE snapshot_id=?2 AND path=?3)");
  s.Bind(1, now).Bind(2, snap).Bind(3, dir);
  return s.Run();
}

// Records who last changed this name and why. The stamp sits on the entry, not on the inode, so
// other hard links of the same file keep their own.
base::Status Store::StampTx(int64_t snap, const std::string& path, const ChangeInfo& info,
                            int64_t now) {
  Stmt s(*db_,
         "UPDATE entries SET lc_message=?,lc_author=?,lc_at_ns=? WHERE snapshot_id=? AND path=?");
  // An empty message or author is stored as NULL, which also clears what an earlier change left
  // there.
  if (info.message.empty()) {
    s.BindNull(1);
  } else {
    s.Bind(1, info.message);
  }
  if (info.author.empty()) {
    s.BindNull(2);
  } else {
    s.Bind(2, info.author);
  }
  s.Bind(3, now).Bind(4, snap).Bind(5, path);
  return s.Run();
}

// Gives the inode with row ino.row the name `path`. The inode must be stored already, the path
// free, and the parent's entry present, since the parent is found by its path. The counts change
// in the database only; the caller's `ino` keeps its old nlink.
base::Status Store::AddNameTx(int64_t snap, const std::string& path, const Inode& ino,
                              const ChangeInfo& info) {
  auto [parent, name] = SplitPath(path);
  int64_t now = clock_();
  Stmt s(*db_,
         "INSERT INTO entries(snapshot_id,path,parent,name,ino,lc_at_ns) VALUES(?,?,?,?,?,?)");
  s.Bind(1, snap).Bind(2, path).Bind(3, parent).Bind(4, name).Bind(5, ino.row).Bind(6, now);
  QV_TRY(s.Run());
  QV_TRY(StampTx(snap, path, info, now));
  // Creating /a/b as a directory sets its nlink to 2 and takes /a from 2 to 3. A file goes from 0
  // to 1 with its first name and from 1 to 2 with a hard link, and the parent's nlink stays.
  if (ino.kind == "dir") {
    Stmt self(*db_, "UPDATE inodes SET nlink=2 WHERE id=?");
    self.Bind(1, ino.row);
    QV_TRY(self.Run());
    Stmt up(*db_,
            "UPDATE inodes SET nlink=nlink+1 WHERE id="
            "(SELECT ino FROM entries WHERE snapshot_id=? AND path=?)");
    up.Bind(1, snap).Bind(2, parent);
    QV_TRY(up.Run());
  } else {
    Stmt self(*db_, "UPDATE inodes SET nlink=nlink+1,ctime_ns=? WHERE id=?");
    self.Bind(1, now).Bind(2, ino.row);
    QV_TRY(self.Run());
  }
  return TouchDirTx(snap, parent, now);
}

// Takes away one name, and the inode with it when no name is left. A directory must be empty by
// now: its inode is deleted without a look at its children, so callers check HasChildrenTx or
// clear the subtree first.
base::Status Store::RemoveNameTx(int64_t snap, const EntryRow& e) {
  int64_t now = clock_();
  Stmt del(*db_, "DELETE FROM entries WHERE id=?");
  del.Bind(1, e.id);
  QV_TRY(del.Run());
  if (e.inode.kind == "dir") {
    // A directory has just one name, as hard links to directories are refused, so its inode can go
    // without a count.
    Stmt gone(*db_, "DELETE FROM inodes WHERE id=?");
    gone.Bind(1, e.inode.row);
    QV_TRY(gone.Run());
    Stmt down(*db_,
              "UPDATE inodes SET nlink=nlink-1 WHERE id="
              "(SELECT ino FROM entries WHERE snapshot_id=? AND path=?)");
    down.Bind(1, snap).Bind(2, e.parent);
    QV_TRY(down.Run());
  } else {
    Stmt down(*db_, "UPDATE inodes SET nlink=nlink-1,ctime_ns=? WHERE id=?");
    down.Bind(1, now).Bind(2, e.inode.row);
    QV_TRY(down.Run());
    // Tests the count in the database after the decrement, not e.inode.nlink, which may be out of
    // date. With another name left, the row stays.
    Stmt gone(*db_, "DELETE FROM inodes WHERE id=? AND nlink<=0");
    gone.Bind(1, e.inode.row);
    QV_TRY(gone.Run());
  }
  return TouchDirTx(snap, e.parent, now);
}

// Removes an entry and all that lies below it. The descendants go in bulk, without RemoveNameTx,
// so their link counts are put right here by counting the names that remain; the top entry then
// goes the usual way.
base::Status Store::DeleteSubtreeTx(int64_t snap, const EntryRow& e) {
  if (e.inode.kind == "dir") {
    // For "/a" the range is "/a/" to "/a0": it holds "/a/x" but neither "/a" itself nor its
    // neighbour "/a-b".
    auto [lo, hi] = DescendantRange(e.path);
    std::vector<int64_t> inos;
    {
      // The inode rows must be collected before the entries are deleted, because afterwards
      // nothing tells which inodes the subtree named. DISTINCT keeps a file with two names in the
      // subtree from being handled twice.
      Stmt s(*db_, "SELECT DISTINCT ino FROM entries WHERE snapshot_id=? AND path>? AND path<?");
      s.Bind(1, snap).Bind(2, lo).Bind(3, hi);
      while (true) {
        QV_ASSIGN_OR_RETURN(bool row, s.Step());
        if (!row) break;
        inos.push_back(s.Int(0));
      }
    }
    Stmt del(*db_, "DELETE FROM entries WHERE snapshot_id=? AND path>? AND path<?");
    del.Bind(1, snap).Bind(2, lo).Bind(3, hi);
    QV_TRY(del.Run());
    // Inodes also named outside the subtree (hard links) stay with fewer
    // names; the others go.
    Stmt count(*db_, "SELECT COUNT(*) FROM entries WHERE ino=?");
    Stmt relink(*db_, "UPDATE inodes SET nlink=?,ctime_ns=? WHERE id=?");
    Stmt gone(*db_, "DELETE FROM inodes WHERE id=?");
    int64_t now = clock_();
    // A file named /a/x, /a/y and /b/z has one name left once /a is deleted, so its nlink is set
    // to 1. Directories below the top count 0 and are deleted.
    for (int64_t ino : inos) {
      count.Reset();
      count.Bind(1, ino);
      QV_ASSIGN_OR_RETURN(bool row, count.Step());
      int64_t n = row ? count.Int(0) : 0;
      if (n == 0) {
        gone.Reset();
        gone.Bind(1, ino);
        QV_TRY(gone.Run());
      } else {
        relink.Reset();
        relink.Bind(1, n).Bind(2, now).Bind(3, ino);
        QV_TRY(relink.Run());
      }
    }
  }
  // Last, so that the top directory is empty when its inode goes; this also lowers the parent's
  // nlink and touches its times.
  return RemoveNameTx(snap, e);
}

// Creates the missing directories above `path`, but not `path` itself. It climbs to the nearest
// existing ancestor, which must be a directory, and then builds downwards.
base::Status Store::EnsureParentsTx(int64_t snap, const std::string& path, const ChangeInfo& info) {
  std::vector<std::string> missing;
  std::string dir = SplitPath(path).first;
  while (!dir.empty()) {
    QV_ASSIGN_OR_RETURN(auto e, FindTx(snap, dir));
    if (e) {
      if (e->inode.kind != "dir") {
        return Fail(HttpErrorf(400, "ENOTDIR", "{}: not a directory", dir));
      }
      break;
    }
    missing.push_back(dir);
    dir = SplitPath(dir).first;
  }
  int64_t now = clock_();
  // `missing` runs from the deepest up, so it is walked backwards. For /a/b/c/f with only /a
  // present it holds /a/b/c, /a/b, and /a/b is made first: AddNameTx needs the parent's entry to
  // raise its nlink.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Inode d;
    d.kind = "dir";
    d.mode = 0755;
    d.mtime_ns = d.atime_ns = d.ctime_ns = d.crtime_ns = now;
    QV_TRY(InsertInodeTx(snap, d));
    QV_TRY(AddNameTx(snap, *it, d, info));
  }
  return {};
}

// Applies one record inside the caller's lock and transaction. Something missing that the change
// refers to is counted in `out` as skipped and the batch goes on; an error returned from here ends
// the whole batch.
base::Status Store::ApplyChangeTx(int64_t repo_id, int64_t snap, const Change& c,
                                  const ChangeInfo& info, BatchResult& out) {
  QV_TRY(CheckChange(c));
  int64_t now = clock_();
  QV_ASSIGN_OR_RETURN(std::optional<EntryRow> e, FindTx(snap, c.path));

  if (c.kind == "delete") {
    if (c.path == "/") return Fail(Invalid("the root cannot be deleted"));
    // Deleting what is not there counts as skipped without a conflict, so a repeated delete does
    // no harm. A "meta" change for a missing path does report one.
    if (!e) {
      ++out.skipped;
      return {};
    }
    QV_TRY(DeleteSubtreeTx(snap, *e));
    ++out.deleted;
    return {};
  }

  if (c.kind == "meta") {
    if (!e) {
      ++out.skipped;
      out.conflicts.emplace_back(c.path, "no such path");
      return {};
    }
    // No name comes or goes, so the parent directory's times stay; ctime is set to the server's
    // clock whatever the change carries.
    ApplyMeta(e->inode, c);
    e->inode.ctime_ns = now;
    QV_TRY(SaveInodeTx(e->inode));
    QV_TRY(StampTx(snap, c.path, info, now));
    ++out.applied;
    return {};
  }

  if (c.kind == "link") {
    // The target is a repository path here, not free text as for a symlink: "a/b" means "/a/b".
    QV_ASSIGN_OR_RETURN(std::string target, NormalizePath(c.target));
    QV_ASSIGN_OR_RETURN(std::optional<EntryRow> t, FindTx(snap, target));
    if (!t) {
      ++out.skipped;
      out.conflicts.emplace_back(c.path, "link target " + target + " does not exist");
      return {};
    }
    if (t->inode.kind == "dir") {
      return Fail(HttpErrorf(400, "EPERM", "{}: cannot hard-link a directory", target));
    }
    // Must come before the removal below: linking /a to itself would otherwise delete its only
    // name, and the inode along with it.
    if (e && e->inode.row == t->inode.row) {  // already another name of it
      ++out.applied;
      return {};
    }
    if (c.path == "/") return Fail(Invalid("the root cannot be replaced"));
    if (e) {
      // A directory that still has children is never replaced. This also covers a link target
      // inside that directory, which would otherwise lose its parent.
      QV_ASSIGN_OR_RETURN(bool kids, HasChildrenTx(snap, c.path));
      if (kids) return Fail(HttpErrorf(400, "ENOTEMPTY", "{}: directory not empty", c.path));
      QV_TRY(RemoveNameTx(snap, *e));
    }
    QV_TRY(EnsureParentsTx(snap, c.path, info));
    // The attributes go to the shared inode, so the target's other names show them too.
    // SaveInodeTx leaves nlink alone and AddNameTx then raises it for the new name.
    Inode ino = t->inode;
    ApplyMeta(ino, c);
    ino.ctime_ns = now;
    QV_TRY(SaveInodeTx(ino));
    QV_TRY(AddNameTx(snap, c.path, ino, info));
    ++out.applied;
    return {};
  }

  if (!IsCreatingKind(c.kind)) {
    return Fail(Invalid(fmt::format("{}: unknown change kind {:?}", c.path, c.kind)));
  }

  ContentInfo content;
  if (c.kind == "file") {
    // Guards against overwriting a version the sender has not seen. An empty expected id means
    // that no file content may be at the path: a missing entry or one of another kind matches, a
    // file with a blob gives 409.
    if (c.expected_oid) {
      std::string current;
      if (e && e->inode.kind == "file") current = e->inode.blob_oid.value_or("");
      if (current != *c.expected_oid) {
        return Fail(HttpErrorf(409, "ECONFLICT",
                               "{}: content changed on the server (expected {:?}, found {:?})",
                               c.path, *c.expected_oid, current));
      }
    }
    QV_ASSIGN_OR_RETURN(content, ContentOfTx(repo_id, c.oid, c.encoding));
  } else if (c.kind == "symlink" && c.target.empty()) {
    return Fail(Invalid(fmt::format("{}: symlink without a target", c.path)));
  } else if ((c.kind == "char" || c.kind == "block") && (!c.dev_major || !c.dev_minor)) {
    return Fail(Invalid(fmt::format("{}: device without major and minor numbers", c.path)));
  }

  // This test precedes the root check below, so a "dir" change for "/" can update the root's
  // attributes, and a directory with children can be sent again. Fields the change leaves out keep
  // their old values, not the defaults.
  if (e && e->inode.kind == c.kind) {
    // The same kind of object is already there (a newer version of a file, a
    // repeated batch): change it in place, so its inode id and links stay.
    Inode& ino = e->inode;
    if (c.kind == "file") {
      SetContent(ino, content);
      // Set before ApplyMeta, so that an mtime in the change wins over the clock.
      ino.mtime_ns = now;
    } else if (c.kind == "symlink") {
      ino.target = c.target;
      // A symlink's size is the length of its target in bytes: "../x" gives 4.
      ino.size = static_cast<int64_t>(c.target.size());
    } else if (c.kind == "char" || c.kind == "block") {
      ino.dev_major = c.dev_major;
      ino.dev_minor = c.dev_minor;
    }
    ApplyMeta(ino, c);
    ino.ctime_ns = now;
    QV_TRY(SaveInodeTx(ino));
    QV_TRY(StampTx(snap, c.path, info, now));
    ++out.applied;
    return {};
  }

  if (c.path == "/") return Fail(Invalid("the root cannot be replaced"));
  // Another kind of object is in the way. Only this name of it goes: if it was a hard link, the
  // other names keep the old inode. A directory must be empty; taking a whole subtree needs a
  // "delete" change.
  if (e) {
    if (e->inode.kind == "dir") {
      QV_ASSIGN_OR_RETURN(bool kids, HasChildrenTx(snap, c.path));
      if (kids) return Fail(HttpErrorf(400, "ENOTEMPTY", "{}: directory not empty", c.path));
    }
    QV_TRY(RemoveNameTx(snap, *e));
  }
  QV_TRY(EnsureParentsTx(snap, c.path, info));
  Inode ino;
  ino.kind = c.kind;
  // Defaults first, then ApplyMeta over them; the insert comes before AddNameTx because that needs
  // ino.row.
  ino.mode = DefaultMode(c.kind);
  ino.mtime_ns = ino.atime_ns = ino.ctime_ns = ino.crtime_ns = now;
  if (c.kind == "file") SetContent(ino, content);
  if (c.kind == "symlink") {
    ino.target = c.target;
    ino.size = static_cast<int64_t>(c.target.size());
  }
  if (c.kind == "char" || c.kind == "block") {
    ino.dev_major = c.dev_major;
    ino.dev_minor = c.dev_minor;
  }
  ApplyMeta(ino, c);
  QV_TRY(InsertInodeTx(snap, ino));
  QV_TRY(AddNameTx(snap, c.path, ino, info));
  ++out.applied;
  return {};
}

// Runs the whole batch under one lock and one transaction, committed at the end, so a failing
// change leaves neither earlier changes nor attached blobs behind. The result holds the final
// entries of the paths named in the batch.
base::Result<BatchResult> Store::ApplyBatch(int64_t repo_id, int64_t snap,
                                            const std::vector<Change>& changes,
                                            const ChangeInfo& info, const BlobList& attach) {
  base::MutexLock lock(&mu_);
  Tx tx(*db_);
  QV_TRY(tx.status());
  // The blobs are attached before the changes, so that the rows are in place when ContentOfTx
  // looks up a file's content for this repository. OR IGNORE lets a blob be attached again.
  if (!attach.empty()) {
    Stmt add(*db_, "INSERT OR IGNORE INTO repo_blobs(repo_id,oid,size) VALUES(?,?,?)");
    for (const auto& [oid, size] : attach) {
      add.Reset();
      add.Bind(1, repo_id).Bind(2, oid).Bind(3, size);
      QV_TRY(add.Run());
    }
  }
  BatchResult out;
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const Change& c : changes) {
    QV_TRY(ApplyChangeTx(repo_id, snap, c, info, out));
    // Changes to /a, /b and /a again give the order /a, /b: one entry for each path, at its first
    // appearance.
    if (seen.insert(c.path).second) order.push_back(c.path);
  }
  // Read after the last change, so a path changed twice shows its end state and a deleted one is
  // left out. Parents created on the way are not listed unless a change names them.
  for (const auto& p : order) {
    QV_ASSIGN_OR_RETURN(auto e, FindTx(snap, p));
    if (e) out.entries.push_back(std::move(*e));
  }
  QV_TRY(tx.Commit());
  return out;
}

// Renames the entry row in place, so the entry keeps its id and its inode. As the moved name does
// not pass through AddNameTx and RemoveNameTx, the parents' link counts are adjusted here. Unlike
// a batch, a move does not create missing parents.
base::Result<EntryRow> Store::Move(int64_t snap, const std::string& src, const std::string& dst,
                                   bool overwrite, const ChangeInfo& info) {
  base::MutexLock lock(&mu_);
  Tx tx(*db_);
  QV_TRY(tx.status());
  if (src == "/" || dst == "/") return Fail(Invalid("the root cannot be moved or replaced"));
  QV_ASSIGN_OR_RETURN(auto s, FindTx(snap, src));
  if (!s) return Fail(NotFound(src));
  // Before the IsWithin test, which is also true for equal paths and would refuse this harmless
  // move.
  if (src == dst) return *s;
  // Moving /a to /a/b would cut the subtree off from the root; /a to /a-b is fine.
  if (IsWithin(dst, src)) {
    return Fail(Invalid(fmt::format("cannot move {} into itself ({})", src, dst)));
  }
  auto [dparent, dname] = SplitPath(dst);
  QV_ASSIGN_OR_RETURN(auto dp, FindTx(snap, dparent));
  if (!dp) return Fail(NotFound(dparent));
  if (dp->inode.kind != "dir")
    return Fail(HttpErrorf(400, "ENOTDIR", "{}: not a directory", dparent));
  QV_ASSIGN_OR_RETURN(auto d, FindTx(snap, dst));
  bool is_dir = s->inode.kind == "dir";
  if (d) {
    // Comes before the overwrite check, so two hard links of one file never give EEXIST. Both
    // names stay, as with rename() in POSIX.
    if (d->inode.row == s->inode.row) return *d;  // two names of one inode: nothing to do
    if (!overwrite) return Fail(HttpErrorf(409, "EEXIST", "{}: exists", dst));
    // A directory may replace only an empty directory, and a non-directory only a non-directory.
    // An ancestor of `src` is refused here too, since it is a directory with children.
    if (d->inode.kind == "dir") {
      if (!is_dir) return Fail(HttpErrorf(400, "EISDIR", "{}: is a directory", dst));
      QV_ASSIGN_OR_RETURN(bool kids, HasChildrenTx(snap, dst));
      if (kids) return Fail(HttpErrorf(409, "ENOTEMPTY", "{}: directory not empty", dst));
    } else if (is_dir) {
      return Fail(HttpErrorf(400, "ENOTDIR", "{}: not a directory", dst));
    }
    QV_TRY(RemoveNameTx(snap, *d));
  }
  int64_t now = clock_();
  Stmt mv(*db_, "UPDATE entries SET path=?,parent=?,name=? WHERE id=?");
  mv.Bind(1, dst).Bind(2, dparent).Bind(3, dname).Bind(4, s->id);
  QV_TRY(mv.Run());
  if (is_dir) {
    auto [lo, hi] = DescendantRange(src);
    // Swaps the prefix of each descendant. With /a moved to /z/b, "/a/x/y" keeps "/x/y" from
    // character 3 on and becomes "/z/b/x/y"; a direct child's parent "/a" leaves "" and becomes
    // "/z/b". The name column does not change.
    Stmt sub(*db_,
             "UPDATE entries SET path=?1||substr(path,length(?2)+1),"
             "parent=?1||substr(parent,length(?2)+1) "
             "WHERE snapshot_id=?3 AND path>?4 AND path<?5");
    sub.Bind(1, dst).Bind(2, src).Bind(3, snap).Bind(4, lo).Bind(5, hi);
    QV_TRY(sub.Run());
    // Within one parent no count changes here. If /p holds directories a and b, its nlink is 4;
    // moving a over b has already lowered it to 3 in RemoveNameTx, which is right for the one
    // left.
    if (s->parent != dparent) {
      Stmt down(*db_,
                "UPDATE inodes SET nlink=nlink-1 WHERE id="
                "(SELECT ino FROM entries WHERE snapshot_id=? AND path=?)");
      down.Bind(1, snap).Bind(2, s->parent);
      QV_TRY(down.Run());
      Stmt up(*db_,
              "UPDATE inodes SET nlink=nlink+1 WHERE id="
              "(SELECT ino FROM entries WHERE snapshot_id=? AND path=?)");
      up.Bind(1, snap).Bind(2, dparent);
      QV_TRY(up.Run());
    }
  }
  Stmt ct(*db_, "UPDATE inodes SET ctime_ns=? WHERE id=?");
  ct.Bind(1, now).Bind(2, s->inode.row);
  QV_TRY(ct.Run());
  // Both parents changed; when they are the same directory, the second call writes the same time
  // again.
  QV_TRY(TouchDirTx(snap, s->parent, now));
  QV_TRY(TouchDirTx(snap, dparent, now));
  // StampTx finds the entry by path, so it must follow the rename and use `dst`.
  QV_TRY(StampTx(snap, dst, info, now));
  QV_ASSIGN_OR_RETURN(auto moved, FindTx(snap, dst));
  QV_TRY(tx.Commit());
  if (!moved) return Fail(base::Errorf("move: {} vanished", dst));
  return *moved;
}

// Writes one whole file. An existing file keeps its inode, so its hard links show the new content;
// an object of another kind, such as a symlink, is replaced and not followed. The parent must
// exist, and `exclusive` refuses any existing entry.
base::Result<EntryRow> Store::WriteFile(int64_t repo_id, int64_t snap, const std::string& path,
                                        const std::optional<std::string>& oid,
                                        std::optional<int64_t> mode, bool exclusive,
                                        const ChangeInfo& info) {
  base::MutexLock lock(&mu_);
  Tx tx(*db_);
  QV_TRY(tx.status());
  if (path == "/") return Fail(HttpError(400, "EISDIR", "/: is a directory"));
  QV_ASSIGN_OR_RETURN(auto e, FindTx(snap, path));
  if (e && exclusive) return Fail(HttpErrorf(409, "EEXIST", "{}: exists", path));
  if (e && e->inode.kind == "dir")
    return Fail(HttpErrorf(400, "EISDIR", "{}: is a directory", path));
  auto parent = SplitPath(path).first;
  QV_ASSIGN_OR_RETURN(auto p, FindTx(snap, parent));
  if (!p) return Fail(NotFound(parent));
  if (p->inode.kind != "dir")
    return Fail(HttpErrorf(400, "ENOTDIR", "{}: not a directory", parent));
  QV_ASSIGN_OR_RETURN(ContentInfo content, ContentOfTx(repo_id, oid.value_or(""), ""));
  int64_t now = clock_();
  // A change with only the mode set, so that ApplyMeta masks it as in a batch. Without a mode, an
  // existing file keeps its own and a new one gets 0644.
  Change meta;
  meta.mode = mode;
  if (e && e->inode.kind == "file") {
    SetContent(e->inode, content);
    ApplyMeta(e->inode, meta);
    e->inode.mtime_ns = e->inode.ctime_ns = now;
    QV_TRY(SaveInodeTx(e->inode));
    QV_TRY(StampTx(snap, path, info, now));
  } else {
    if (e) QV_TRY(RemoveNameTx(snap, *e));
    Inode ino;
    ino.kind = "file";
    ino.mode = 0644;
    ino.mtime_ns = ino.atime_ns = ino.ctime_ns = ino.crtime_ns = now;
    SetContent(ino, content);
    ApplyMeta(ino, meta);
    QV_TRY(InsertInodeTx(snap, ino));
    QV_TRY(AddNameTx(snap, path, ino, info));
  }
  // Read back rather than built from `ino`, because the entry id, nlink and the stamp are set only
  // in the database; done before the commit, so it shows this write.
  QV_ASSIGN_OR_RETURN(auto out, FindTx(snap, path));
  QV_TRY(tx.Commit());
  if (!out) return Fail(base::Errorf("write: {} vanished", path));
  return *out;
}

}  // namespace quorvel::server
