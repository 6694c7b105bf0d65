// The namespace changes of the façade: Mkdir, Symlink, Mknod, Link, Unlink,
// Rmdir and SetMeta change the mirror and queue one journal row each, in one
// write-back transaction. Rename does the same: a link and a removal for
// anything but a directory (whatever its names), a queued move for a directory the mirror knows
// completely; anything else is moved by the service once the changes it
// must follow have shipped.
#include <span>

#include "api/api_error.h"
#include "base/cleanup.h"
#include "cache/cache.h"
#include "cache/cache_parts.h"
#include "cache/db/errors.h"
#include "cache/db/schema.h"
#include "cache/mirror/local_rows.h"
#include "cache/mirror/namespace_rows.h"
#include "cache/mirror/node_rows.h"
#include "cache/write/open_writers.h"
#include "cache/write/write_handle.h"
#include "cache/writeback/coalesce.h"
#include "cache/writeback/flush_window.h"
#include "cache/writeback/journal.h"
#include "cache/writeback/move_on_service.h"

namespace quorvel::cache {

namespace {

api::SnapshotEntry Change(std::string_view kind, const std::string& path) {
  api::SnapshotEntry c;
  c.path = path;
  c.kind = std::string(kind);
  return c;
}

// The change that creates `path` owned by `owner`.
api::SnapshotEntry Change(std::string_view kind, const std::string& path, Owner owner) {
  api::SnapshotEntry c = Change(kind, path);
  c.uid = owner.uid;
  c.gid = owner.gid;
  return c;
}

// The service's answer to a name that must not be replaced: 409, "EEXIST".
Error AlreadyExists(const std::string& path) {
  return api::MakeAPIError(409, "EEXIST", path + " already exists");
}

// Queues the changes of a move made in the journal with its mirror change,
// then reads the moved entry back: a missing row now is an error, never a
// reason to move it again.
Result<std::optional<Node>> QueueMove(const base::Context& ctx, CacheParts& p,
                                      std::span<const Writeback::Queued> changes,
                                      const std::string& to, const Writeback::ApplyFn& apply) {
  QV_TRY(p.writeback->EnqueueAll(ctx, changes, apply));
  QV_ASSIGN_OR_RETURN(Node moved, QueryAfterApply(*p.mirror, to));
  return std::optional<Node>(std::move(moved));
}

// Queues `change` with the creation of `rec` in the mirror. The new inode
// gets a pending id of its own: when a hard link still names the id an
// earlier incarnation of the path had, that inode stays the link's. A new
// directory is empty, so its listing counts as complete.
Result<std::optional<Node>> CreateLocally(const base::Context& ctx, CacheParts& p,
                                          const api::SnapshotEntry& change, api::Entry rec,
                                          int64_t now) {
  QV_TRY(p.writeback->Enqueue(ctx, change, 0, [&](Tx& tx) -> Status {
    QV_ASSIGN_OR_RETURN(rec.inode_id, FreshPendingIdTx(tx, rec.path));
    QV_TRY(UpsertEntry(tx, now, rec));
    if (rec.kind == "dir") QV_TRY(SetDirListedTx(tx, rec.path, now));
    return FolderChangedTx(tx, rec.path, now, rec.kind == "dir" ? 1 : 0);
  }));
  return Peek(*p.mirror, rec.path);
}

// The mirror's side of a move made in the journal: the entry of `from`
// becomes that of `to` with its inode (and so its number), what `to` named
// before loses that name (`replaces`), `from` is recorded absent and both
// folders change (FolderChangedTx).
Status MoveNameTx(Tx& tx, const std::string& from, const std::string& to, bool replaces,
                  int64_t now) {
  if (replaces) QV_TRY(DeleteSubtreeUnlinkTx(tx, to));
  QV_TRY(MoveEntryTx(tx, from, to));
  QV_TRY(ForgetAbsenceTx(tx, to));
  QV_TRY(RecordAbsenceTx(tx, from, now));
  QV_TRY(FolderChangedTx(tx, from, now));
  return FolderChangedTx(tx, to, now);
}

// Moves the regular file `from` to `to` in the journal alone when the
// service has never seen `from`: its inode id is still pending (no answer of
// the service has named it; an exclusive create gets the service's id at
// once), every row of it is queued here and none is claimed, it has one name
// and its content is one blob. The move is then the removal of `from`
// (which drops its queued rows) and a write of its content and attributes at
// `to`, in one transaction; the mirror's entry moves with its inode. None
// when the file does not qualify, so that the service moves it. A later
// claim of the rows of `from` keeps it correct (its creation and removal
// both reach the service), only dearer.
Result<std::optional<Node>> MoveInJournal(const base::Context& ctx, CacheParts& p,
                                          const std::string& from, const std::string& to) {
  std::optional<Node> src = Peek(*p.mirror, from);
  if (!src || src->kind != "file" || src->nlink != 1 || src->blob_oid.empty() ||
      !src->encoding.empty() || !src->inode_id.starts_with(kPendingPrefix)) {
    return std::nullopt;
  }
  // A write at a name changes the file there in place, and so every other
  // name of it: a target with more names than one is moved by a link.
  std::optional<Node> dst = Peek(*p.mirror, to);
  if (dst && (dst->IsDir() || dst->nlink > 1)) return std::nullopt;
  std::optional<Node> dir = Peek(*p.mirror, SplitPath(to).first);
  if (!dir || !dir->IsDir()) return std::nullopt;
  {
    QV_ASSIGN_OR_RETURN(Tx tx, p.db->Begin());
    QV_ASSIGN_OR_RETURN(PathOrigin origin, p.journal->PathOriginTx(tx, from));
    if (!origin.created_locally || origin.link_target) return std::nullopt;
    QV_ASSIGN_OR_RETURN(std::vector<JournalRow> queued, p.journal->RowsOfPathTx(tx, from));
    QV_ASSIGN_OR_RETURN(int64_t all, p.journal->CountOfPathTx(tx, from));
    if (static_cast<int64_t>(queued.size()) != all) return std::nullopt;  // some in flight
  }

  api::SnapshotEntry gone = Change("delete", from);
  api::SnapshotEntry write = Change("file", to);
  write.oid = src->blob_oid;
  write.size = src->size;
  write.mode = src->mode & 07777;
  write.uid = src->uid;
  write.gid = src->gid;
  write.flags = src->flags;
  write.xattrs = src->xattrs.value_or(api::Xattrs{});
  write.mtime = Rfc3339(src->mtime_ns);
  write.expected_oid = dst ? dst->blob_oid : std::string();
  const Writeback::Queued changes[] = {{&gone, 0, {}}, {&write, src->size, {}}};
  const int64_t now = p.env.Now();
  return QueueMove(ctx, p, changes, to,
                   [&](Tx& tx) { return MoveNameTx(tx, from, to, dst.has_value(), now); });
}

// Moves anything but a directory in the journal, whatever the service
// knows of it: a "link" of `to` to `from` and the removal of `from`, queued
// together. The service applies them in order after every change queued
// before, so it ends with the inode (its id, content and attributes) under
// the new name. The removal never drops the rows that make `from` on the
// service, since the queued link names it; nor, for a file of other names,
// the changes queued through either name (they changed what the other
// names show). None when the move is not for the journal, so that the
// service moves it: a directory at either name, a target folder the mirror
// lacks. `dst`: what the cache knows at `to`; without `overwrite`, a target
// fails with the service's code for it (409, "EEXIST").
Result<std::optional<Node>> MoveByLink(const base::Context& ctx, CacheParts& p,
                                       const std::string& from, const std::string& to,
                                       bool overwrite, const std::optional<Node>& dst) {
  std::optional<Node> src = Peek(*p.mirror, from);
  if (!src || src->IsDir()) return std::nullopt;
  if (dst && dst->IsDir()) return std::nullopt;
  if (dst && !overwrite) return base::Fail(AlreadyExists(to));
  std::optional<Node> dir = Peek(*p.mirror, SplitPath(to).first);
  if (!dir || !dir->IsDir()) return std::nullopt;

  // What the move replaces is removed first: the link then begins the
  // name's next life, and a removal of the new name later takes back
  // the link alone, never what the service held there before.
  const api::SnapshotEntry replaced = Change("delete", to);
  api::SnapshotEntry link = Change("link", to);
  link.target = from;
  const api::SnapshotEntry gone = Change("delete", from);
  const Writeback::Queued with_target[] = {{&replaced, 0, {}}, {&link, 0, {}}, {&gone, 0, {}}};
  const std::span<const Writeback::Queued> changes =
      dst ? std::span<const Writeback::Queued>(with_target)
          : std::span<const Writeback::Queued>(with_target).subspan(1);
  const int64_t now = p.env.Now();
  return QueueMove(ctx, p, changes, to,
                   [&](Tx& tx) { return MoveNameTx(tx, from, to, dst.has_value(), now); });
}

// Moves a directory in the journal: a "move" row, which the flusher ships
// as the service's move after every change queued before it, and the
// removal of the old name right after it (nothing to remove on the service
// by then; here it keeps the old name absent until the move is through,
// and begins its next life). The mirror moves the whole subtree at once.
// Changes queued before it at or below the old name ship under that name
// first (their answers are not written over the mirror, which shows them
// under the new one), and later changes there begin anew (journal.h).
// None when the mirror cannot move it by itself, so that the service moves
// it: a part of the subtree never listed (the mirror would lose what it
// does not know); a target that is not an empty folder the mirror has
// listed; a move into itself.
// Without `overwrite`, an existing target fails with the service's code
// for it (409, "EEXIST").
Result<std::optional<Node>> MoveDirInJournal(const base::Context& ctx, CacheParts& p,
                                             const std::string& from, const std::string& to,
                                             bool overwrite, const std::optional<Node>& dst) {
  std::optional<Node> src = Peek(*p.mirror, from);
  if (!src || !src->IsDir() || from == "/" || AtOrBelow(to, from)) return std::nullopt;
  if (dst) {
    if (!dst->IsDir()) return std::nullopt;
    if (!overwrite) return base::Fail(AlreadyExists(to));
    std::optional<int64_t> listed = p.mirror->DirListedAt(to);
    if (!listed || *listed == 0) return std::nullopt;
    QV_ASSIGN_OR_RETURN(std::vector<Node> kids, p.mirror->Children(to));
    if (!kids.empty()) return std::nullopt;  // the service says ENOTEMPTY
  }
  std::optional<Node> dir = Peek(*p.mirror, SplitPath(to).first);
  if (!dir || !dir->IsDir()) return std::nullopt;
  {
    QV_ASSIGN_OR_RETURN(Tx tx, p.db->Begin());
    QV_ASSIGN_OR_RETURN(bool movable, SubtreeMovableTx(tx, from));
    if (!movable) return std::nullopt;
  }

  api::SnapshotEntry move = Change("move", to);
  move.target = from;
  const api::SnapshotEntry gone = Change("delete", from);
  const Writeback::Queued changes[] = {{&move, 0, {}}, {&gone, 0, {}}};
  const int64_t now = p.env.Now();
  return QueueMove(ctx, p, changes, to, [&](Tx& tx) -> Status {
    if (dst) QV_TRY(DeleteSubtreeUnlinkTx(tx, to));
    QV_TRY(MoveSubtreeTx(tx, from, to));
    QV_TRY(RecordAbsenceTx(tx, from, now));
    // The new parent first: a link count never drops below two on the way.
    QV_TRY(FolderChangedTx(tx, to, now, dst ? 0 : 1));
    return FolderChangedTx(tx, from, now, -1);
  });
}

}  // namespace

Result<std::optional<Node>> Cache::Mkdir(const base::Context& ctx, std::string_view path,
                                         uint32_t mode, Owner owner) {
  const std::string path_n = NormalizePath(path);
  const int64_t now = parts_->env.Now();
  api::SnapshotEntry change = Change("dir", path_n, owner);
  change.mode = mode & 07777;
  return CreateLocally(ctx, *parts_, change, SynthEntry(path_n, "dir", mode, now, owner), now);
}

Result<std::optional<Node>> Cache::Symlink(const base::Context& ctx, std::string_view path,
                                           std::string_view target, Owner owner) {
  const std::string path_n = NormalizePath(path);
  const int64_t now = parts_->env.Now();
  api::SnapshotEntry change = Change("symlink", path_n, owner);
  change.target = std::string(target);
  api::Entry rec = SynthEntry(path_n, "symlink", 0777, now, owner);
  rec.target = std::string(target);
  rec.size = static_cast<int64_t>(target.size());
  return CreateLocally(ctx, *parts_, change, std::move(rec), now);
}

Result<std::optional<Node>> Cache::Mknod(const base::Context& ctx, std::string_view path,
                                         std::string_view kind, uint32_t major, uint32_t minor,
                                         uint32_t mode, Owner owner) {
  const std::string path_n = NormalizePath(path);
  const int64_t now = parts_->env.Now();
  api::SnapshotEntry change = Change(kind, path_n, owner);
  change.mode = mode & 07777;
  api::Entry rec = SynthEntry(path_n, kind, mode, now, owner);
  if (kind == "char" || kind == "block") {
    change.dev_major = rec.dev_major = major;
    change.dev_minor = rec.dev_minor = minor;
  }
  return CreateLocally(ctx, *parts_, change, std::move(rec), now);
}

Result<std::optional<Node>> Cache::Link(const base::Context& ctx, std::string_view old_path,
                                        std::string_view new_path) {
  CacheParts& p = *parts_;
  const std::string old_n = NormalizePath(old_path);
  const std::string new_n = NormalizePath(new_path);
  // What is written to the file so far reaches the journal first: the
  // service must have the file, with those bytes, when the link arrives.
  QV_TRY(p.writers->CommitUnder(ctx, old_n));
  QV_ASSIGN_OR_RETURN(Node source, Lookup(ctx, old_n));
  const int64_t now = p.env.Now();
  api::SnapshotEntry change = Change("link", new_n);
  change.target = old_n;
  QV_TRY(p.writeback->Enqueue(ctx, change, 0, [&](Tx& tx) -> Status {
    QV_TRY(AddNameTx(tx, new_n, source.inode_id, now));
    return FolderChangedTx(tx, new_n, now);
  }));
  return Peek(*p.mirror, new_n);
}

Status Cache::Unlink(const base::Context& ctx, std::string_view path) {
  CacheParts& p = *parts_;
  const std::string path_n = NormalizePath(path);
  // A file open for writing under this name that has another name is
  // written on under that one. One without another name lives on without a
  // name: its handles stop committing before the removal is queued, so no
  // later commit brings the name back.
  std::optional<std::string> other;
  if (p.writers->Latest(path_n) != nullptr) {
    if (Result<std::string> name = OtherNameOf(*p.db, path_n)) other = std::move(*name);
  }
  if (other) p.writers->Repoint(path_n, *other);
  auto detached = p.writers->Detach(path_n);
  Status st = p.writeback->Enqueue(ctx, Change("delete", path_n), 0, [&](Tx& tx) {
    return RemoveFromMirrorTx(tx, path_n, false, p.env.Now());
  });
  if (!st) {
    if (other) p.writers->Repoint(*other, path_n);
    for (const auto& h : detached) h->Reattach();
  }
  return st;
}

Status Cache::Rmdir(const base::Context& ctx, std::string_view path) {
  CacheParts& p = *parts_;
  const std::string path_n = NormalizePath(path);
  // The listing makes the mirror hold every child the service knows. A
  // directory the service does not know has none there; its removal is
  // queued all the same.
  std::vector<Node> children;
  if (auto listed = Readdir(ctx, path_n); listed) {
    children = std::move(*listed);
  } else if (listed.error().Is(ErrNotFound) || api::IsNotFound(listed.error())) {
    QV_ASSIGN_OR_RETURN(children, p.mirror->Children(path_n));
  } else {
    return base::Fail(listed.error());
  }
  if (!children.empty()) return base::Fail(ErrNotEmpty);
  return p.writeback->Enqueue(ctx, Change("delete", path_n), 0, [&](Tx& tx) {
    return RemoveFromMirrorTx(tx, path_n, true, p.env.Now());
  });
}

Result<Node> Cache::Rename(const base::Context& ctx, std::string_view old_path,
                           std::string_view new_path, bool overwrite) {
  CacheParts& p = *parts_;
  const std::string old_n = NormalizePath(old_path);
  const std::string new_n = NormalizePath(new_path);
  // A background answer already under way must not bring the old rows back.
  p.writeback->NoteMutation();
  // Files open for writing at or below the old path commit first, so that
  // their writes are in the journal the flush drains and move with the path.
  // Two names of one file: the rename does nothing, both names stay.
  if (old_n != new_n) {
    std::optional<Node> from = Peek(*p.mirror, old_n);
    std::optional<Node> to = Peek(*p.mirror, new_n);
    if (from && to && !from->inode_id.empty() && from->inode_id == to->inode_id) {
      return *to;
    }
  }
  QV_TRY(p.writers->CommitUnder(ctx, old_n));
  // A file open for writing at the target that has another name is written
  // on under that one. One without loses its name to the move; it stops
  // committing before the flush, so nothing of it follows the move. When
  // the move fails, it writes to its name again.
  std::optional<std::string> other;
  if (p.writers->Latest(new_n) != nullptr) {
    if (Result<std::string> name = OtherNameOf(*p.db, new_n)) other = std::move(*name);
  }
  if (other) p.writers->Repoint(new_n, *other);
  auto detached = p.writers->Detach(new_n);
  base::Cleanup reattach([&] {
    if (other) p.writers->Repoint(*other, new_n);
    for (const auto& h : detached) h->Reattach();
  });
  {
    std::optional<Node> moved;
    if (overwrite) {
      QV_ASSIGN_OR_RETURN(moved, MoveInJournal(ctx, p, old_n, new_n));
    }
    if (!moved) {
      // Asked not to replace, a target the mirror lacks is looked up (the
      // service may know it); else the mirror's row is the one replaced.
      std::optional<Node> dst = Peek(*p.mirror, new_n);
      if (!dst && !overwrite) {
        if (Result<Node> there = Lookup(ctx, new_n); there) dst = std::move(*there);
      }
      QV_ASSIGN_OR_RETURN(moved, MoveByLink(ctx, p, old_n, new_n, overwrite, dst));
      if (!moved) {
        QV_ASSIGN_OR_RETURN(moved, MoveDirInJournal(ctx, p, old_n, new_n, overwrite, dst));
      }
    }
    if (moved) {
      reattach.Cancel();
      p.writers->Repoint(old_n, new_n);
      return *moved;
    }
  }
  // The service moves what it has: every queued change of both names, of
  // the folders above them and of everything below them ships first, and so
  // does every queued hard link (its target may be among them).
  {
    std::vector<std::string> places = ProperAncestors(old_n);
    std::ranges::copy(ProperAncestors(new_n), std::back_inserter(places));
    places.push_back(old_n);
    places.push_back(new_n);
    const std::string trees[] = {old_n, new_n};
    QV_TRY(p.writeback->FlushTouching(ctx, places, trees, true));
  }
  // The source as the mirror knows it once its changes have shipped.
  const std::optional<Node> source = Peek(*p.mirror, old_n);
  const std::optional<Node> replaced = Peek(*p.mirror, new_n);
  Result<api::Entry> asked = MoveOnService(ctx, *p.src, p.env, old_n, new_n, overwrite,
                                           source ? source->inode_id : std::string());
  if (!asked) return base::Fail(asked.error());
  const api::Entry moved = std::move(*asked);
  reattach.Cancel();
  {
    QV_ASSIGN_OR_RETURN(Tx tx, p.db->Begin());
    // What the move replaced is gone for good: a hard link of it elsewhere
    // loses a link.
    QV_TRY(DeleteSubtreeUnlinkTx(tx, new_n));
    // Below a moved directory the mirror forgets every row (they are asked
    // for again), except those of files open for writing: their rows move
    // along, so that the handles' later commits find them.
    for (const std::string& from : p.writers->PathsUnder(old_n)) {
      if (from == old_n) continue;  // the moved entry itself is stored below
      QV_TRY(MoveEntryTx(tx, from, new_n + from.substr(old_n.size())));
    }
    QV_TRY(DeleteSubtreeTx(tx, old_n));
    // The service names the moved entry; a reply without one stores
    // nothing (and the read-back below reports ErrNotFound). Stored before
    // the orphaned inodes go, the moved inode keeps its row and so its
    // number, which open files of it are known by.
    const int64_t now = p.env.Now();
    if (!moved.path.empty()) QV_TRY(UpsertEntry(tx, now, moved));
    QV_TRY(OrphanCleanup(tx));
    // Both folders changed as they did on the service; a folder moved
    // between them takes its ".." along, one it replaced leaves.
    const bool dir = moved.kind == "dir";
    QV_TRY(
        FolderChangedTx(tx, new_n, now, (dir ? 1 : 0) - (replaced && replaced->IsDir() ? 1 : 0)));
    QV_TRY(FolderChangedTx(tx, old_n, now, dir ? -1 : 0));
    QV_TRY(tx.Commit());
  }
  // The open handles follow the move (path and pins), so later writes and
  // their final commit land on the new name.
  p.writers->Repoint(old_n, new_n);
  return QueryAfterApply(*p.mirror, new_n);
}

Result<std::optional<Node>> Cache::SetMeta(const base::Context& ctx, std::string_view path,
                                           const api::MetaPatch& patch) {
  CacheParts& p = *parts_;
  const std::string path_n = NormalizePath(path);
  QV_TRY(Lookup(ctx, path_n));
  // A file created here and still open (fchown, fsetxattr before the first
  // close) reaches the journal first: the service must know the file when
  // the change of its attributes arrives.
  QV_TRY(p.writers->CommitNew(ctx, path_n));
  api::SnapshotEntry change = Change("meta", path_n);
  change.mode = patch.mode;
  change.uid = patch.uid;
  change.gid = patch.gid;
  change.flags = patch.flags;
  change.mtime = patch.mtime;
  change.atime = patch.atime;
  change.xattrs = patch.xattrs;
  QV_TRY(p.writeback->Enqueue(
      ctx, change, 0, [&](Tx& tx) { return PatchLocalMetaTx(tx, path_n, p.env.Now(), patch); }));
  // A file open for writing commits this time rather than that of its last
  // write (cp -p sets the times before it closes).
  if (!patch.mtime.empty()) p.writers->NoteTimesSet(path_n, ParseTS(patch.mtime));
  return Peek(*p.mirror, path_n);
}

}  // namespace quorvel::cache
