/*
 * Keeps the bytes of a file being written in a staging file and turns them into queued changes.
 * WriteAt and Truncate alter that file and set dirty_; CommitLocked hashes it, stages its content
 * as blobs and hands the change to the write-back. The last close, CloseEveryOpen and the
 * destructor end in EndLocked, which makes the final commit and leaves the registry. mu_ is held
 * through a whole commit, so reads and writes of the same handle wait for it; functions ending in
 * Locked expect it to be held. A detached handle still serves reads and writes but commits
 * nothing.
 */
#include "cache/write/write_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "api/types.h"
#include "base/cleanup.h"
#include "base/io.h"
#include "base/sha256.h"
#include "cache/content/blob_store.h"
#include "cache/content/lost_found.h"
#include "cache/mirror/local_rows.h"
#include "cache/mirror/mirror.h"
#include "cache/mirror/node.h"
#include "cache/write/open_writers.h"
#include "cache/writeback/writeback.h"
#include "chunk/split.h"

namespace quorvel::cache {

const base::Error ErrFileClosed = base::Error::Sentinel("file already closed");

namespace {

// The staging file's length; 0 when it cannot be read.
int64_t FdSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  return st.st_size;
}

}  // namespace

// The mask keeps only the permission bits, so 0100644 becomes 0644. last_write_ns_ starts at the
// opening time, which gives a handle that starts dirty an mtime to commit before its first write.
WriteHandle::WriteHandle(WriteHandleDeps deps, Start start)
    : deps_(std::move(deps)),
      ino_(start.ino),
      path_(std::move(start.path)),
      staging_(std::move(start.staging)),
      staging_path_(std::move(start.staging_path)),
      mode_(start.mode & 07777),
      owner_(start.owner),
      base_oid_(std::move(start.base_oid)),
      is_new_(start.is_new),
      dirty_(start.dirty),
      last_write_ns_(start.now_ns) {}

// After a Close that ended the handle this does nothing. Otherwise it makes the final commit,
// whose error has no caller left to go to and is logged.
WriteHandle::~WriteHandle() {
  if (auto st = CloseEveryOpen(); !st) {
    deps_.env.Logf("quorvel-fs: closing a dropped write handle: {}", st.error());
  }
}

// An explicit mtime holds only until the next write: set to 50 after a write at 100, it makes the
// commit carry 50; a write at 200 clears it, and the next commit carries 200.
void WriteHandle::NoteWriteLocked() {
  dirty_ = true;
  last_write_ns_ = deps_.env.Now();
  explicit_mtime_ns_.reset();
}

// Returns a short count when an error follows some progress: if 4 of 10 bytes went in before the
// disk filled up, the result is 4, not the error. Empty data returns 0 and leaves the handle
// clean.
base::Result<size_t> WriteHandle::WriteAt(std::string_view data, int64_t off) {
  base::MutexLock l(&mu_);
  if (closed_) return base::Fail(ErrFileClosed);
  if (off < 0) return base::Fail(base::ErrnoError("write", staging_path_, EINVAL));
  size_t done = 0;
  bool made_room = false;
  while (done < data.size()) {
    ssize_t n = ::pwrite(staging_.get(), data.data() + done, data.size() - done,
                         static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno; taking it as EIO keeps the loop from spinning without
      // progress.
      int err = n < 0 ? errno : EIO;
      // A full disk may hold cached copies of what the service has.
      if (err == ENOSPC && !made_room) {
        // Room is made at most once per call, so a disk that stays full ends the loop.
        made_room = true;
        if (deps_.blobs->MakeRoom(static_cast<int64_t>(data.size() - done))) continue;
      }
      if (done > 0) break;
      return base::Fail(base::ErrnoError("write", staging_path_, err));
    }
    // Noted with the first bytes written, so a write that fails later still leaves the handle
    // dirty.
    if (done == 0) NoteWriteLocked();
    done += static_cast<size_t>(n);
  }
  return done;
}

// Reads the staging file, so it sees writes that are not committed yet.
base::Result<size_t> WriteHandle::ReadAt(std::span<char> buf, int64_t off) {
  base::MutexLock l(&mu_);
  if (closed_) return base::Fail(ErrFileClosed);
  if (off < 0) return base::Fail(base::ErrnoError("read", staging_path_, EINVAL));
  base::FdReader r(staging_.get(), static_cast<off_t>(off), staging_path_);
  return base::ReadFull(r, buf);
}

base::Result<int64_t> WriteHandle::Size() {
  base::MutexLock l(&mu_);
  if (closed_) return base::Fail(ErrFileClosed);
  struct stat st;
  if (::fstat(staging_.get(), &st) != 0)
    return base::Fail(base::ErrnoError("stat", staging_path_, errno));
  return static_cast<int64_t>(st.st_size);
}

// Sets dirty_ even when the length stays the same; the hash comparison in CommitLocked then finds
// that nothing changed. A negative size is refused by ftruncate itself with EINVAL.
base::Status WriteHandle::Truncate(int64_t size) {
  base::MutexLock l(&mu_);
  if (closed_) return base::Fail(ErrFileClosed);
  if (::ftruncate(staging_.get(), static_cast<off_t>(size)) != 0)
    return base::Fail(base::ErrnoError("truncate", staging_path_, errno));
  NoteWriteLocked();
  return {};
}

base::Status WriteHandle::Commit(const base::Context& ctx) {
  base::MutexLock l(&mu_);
  return CommitLocked(ctx);
}

base::Result<WriteHandle::Staged> WriteHandle::StageLocked(int64_t size,
                                                           std::vector<std::string>* settle) {
  BlobStore& blobs = *deps_.blobs;
  auto stage = [&](std::string_view oid, std::string_view bytes) {
    // Listed before the blob is staged, so a failed StageBlob is settled as well.
    settle->emplace_back(oid);
    return blobs.StageBlob(oid, bytes);
  };
  Staged out;
  if (size <= kOneBlobMax) {
    std::string content(static_cast<size_t>(size), '\0');
    base::FdReader r(staging_.get(), 0, staging_path_);
    QV_ASSIGN_OR_RETURN(size_t n, base::ReadFull(r, content));
    content.resize(n);
    out.oid = base::Sha256Hex(content);
    // Content equal to the base needs no staging, as CommitLocked queues nothing for it.
    if (out.oid != base_oid_ || is_new_) QV_TRY(stage(out.oid, content));
    return out;
  }
  // Streamed through the splitter's buffer: memory stays bounded.
  base::FdReader file(staging_.get(), 0, staging_path_);
  base::LimitReader r(file, static_cast<uint64_t>(size));
  QV_ASSIGN_OR_RETURN(
      chunk::Manifest m,
      chunk::Split(r, [&](std::string_view oid, std::string_view bytes) -> base::Status {
        // Chunks are staged as they are cut, before the manifest's hash can show whether the file
        // changed. For a chunked file the oid is the hash of the manifest, not of the content.
        QV_TRY(stage(oid, bytes));
        out.chunks.emplace_back(oid);
        return {};
      }));
  std::string manifest = m.Encode();
  out.oid = base::Sha256Hex(manifest);
  out.encoding = "chunked";
  QV_TRY(stage(out.oid, manifest));
  return out;
}

base::Status WriteHandle::CommitLocked(const base::Context& ctx) {
  if (closed_) return base::Fail(ErrFileClosed);
  // A clean or detached handle succeeds without doing anything; a detached one stays dirty.
  if (!dirty_ || detached_) return {};
  const int64_t size = FdSize(staging_.get());
  // What is staged stays out of eviction's reach until the journal row
  // naming it is in, or the commit gave up.
  std::vector<std::string> settle;
  // Declared after `settle`, so it runs on every return while the list still exists.
  base::Cleanup settled([&] { deps_.blobs->Settle(settle); });
  QV_ASSIGN_OR_RETURN(Staged staged, StageLocked(size, &settle));
  // Writing the same bytes again ends here with nothing queued. A new file goes on regardless,
  // since it still has to come into being.
  if (staged.oid == base_oid_ && !is_new_) {
    dirty_ = false;
    return {};
  }

  // The inode's mode now (a chmod while open must survive the commit), and
  // as mtime the last write's time unless an explicit one was set after it.
  uint32_t mode = mode_;
  Owner owner = owner_;
  if (auto n = Peek(*deps_.mirror, path_)) {
    mode = n->mode & 07777;
    owner = {n->uid, n->gid};
  }
  const int64_t mtime = explicit_mtime_ns_.value_or(last_write_ns_);
  LocalWrite w;
  w.oid = staged.oid;
  w.encoding = staged.encoding;
  w.size = size;
  w.mtime_ns = mtime;
  w.ctime_ns = deps_.env.Now();
  if (!explicit_mtime_ns_) w.atime_ns = w.ctime_ns;

  api::SnapshotEntry change;
  change.path = path_;
  change.kind = "file";
  change.oid = staged.oid;
  change.encoding = staged.encoding;
  change.size = size;
  change.mode = mode;
  // The service learns the owner when the file comes into being; later
  // owners travel in changes of their own.
  if (is_new_) {
    change.uid = owner.uid;
    change.gid = owner.gid;
  }
  change.mtime = Rfc3339(mtime);
  // base_oid_ moves on with each queued commit: a handle opened on content A that commits B and
  // then C expects A the first time and B the second.
  change.expected_oid = is_new_ ? std::string() : base_oid_;
  const std::string path = path_;
  auto st = deps_.writeback->Enqueue(
      ctx, change, size,
      [&](Tx& tx) -> base::Status {
        if (auto s = StampLocalWriteTx(tx, path, w); !s)
          return base::Fail(base::Wrapf(s.error(), "cache: commit {}", path));
        return {};
      },
      staged.chunks);
  // The fields below change only once the change is queued. After a failure the handle is still
  // dirty with its old base, so a later commit tries the same again and EndLocked knows there is
  // content to save.
  QV_TRY(st);
  mode_ = mode;
  owner_ = owner;
  base_oid_ = std::move(staged.oid);
  is_new_ = false;
  dirty_ = false;
  return {};
}

void WriteHandle::SaveToLostFoundLocked(const base::Error& why) {
  const std::string stem = LostFoundStem(deps_.repo, path_) + "@" + FileStamp(deps_.env.Now());
  auto dest = MoveToLostFound(staging_path_, deps_.lost_found_dir, stem);
  if (!dest) {
    deps_.env.Logf(
        "quorvel-fs: commit of {} failed ({}); its content could not be saved to {} ({}) and "
        "stays at {}",
        path_, why, deps_.lost_found_dir, dest.error(), staging_path_);
    return;
  }
  deps_.env.Logf("quorvel-fs: commit of {} failed ({}); its content was saved to {}", path_, why,
                 *dest);
}

// Also answers for a detached handle, whose writes stay uncommitted.
std::optional<WriteHandle::Times> WriteHandle::UncommittedTimes() const {
  base::MutexLock l(&mu_);
  if (closed_ || !dirty_) return std::nullopt;
  return Times{explicit_mtime_ns_.value_or(last_write_ns_), last_write_ns_};
}

// Refuses a handle that ended or lost its name after the caller looked it up; the count is then
// unchanged and the caller needs another handle.
bool WriteHandle::Join() {
  base::MutexLock l(&mu_);
  if (closed_ || detached_) return false;
  ++opens_;
  return true;
}

base::Status WriteHandle::Close() {
  base::MutexLock l(&mu_);
  if (closed_) return {};
  // A close is the kernel's release of an open: nobody waits to give up on
  // it, so its commit waits out backpressure until the write-back stops.
  if (--opens_ > 0) return CommitLocked(base::Context::Background());
  return EndLocked();
}

base::Status WriteHandle::CloseEveryOpen() {
  base::MutexLock l(&mu_);
  if (closed_) return {};
  opens_ = 0;
  return EndLocked();
}

void WriteHandle::Abandon() {
  base::MutexLock l(&mu_);
  if (closed_) return;
  closed_ = true;
  ::unlink(staging_path_.c_str());
  ::close(staging_.Release());
  deps_.writeback->Unpin(path_);
}

base::Status WriteHandle::EndLocked() {
  // Has to come before closed_ is set, because CommitLocked refuses a closed handle.
  base::Status st = CommitLocked(base::Context::Background());  // as in Close
  closed_ = true;
  // The staging file leaves its place while the handle still holds it open
  // (and so its lock): a cache opening meanwhile never takes it for the
  // leftover of a crash.
  if (!st && dirty_ && !detached_) {
    // The user's data exists nowhere else: keep it.
    SaveToLostFoundLocked(st.error());
  } else {
    ::unlink(staging_path_.c_str());
  }
  base::Status closing;
  if (::close(staging_.Release()) != 0)
    closing = base::Fail(base::ErrnoError("close", staging_path_, errno));
  // Leaves only after the final commit, since a change in the departure count tells others that
  // the row they read may be out of date.
  deps_.writers->Remove(this);
  // DetachIf has already released the pin of a detached handle.
  if (!detached_) deps_.writeback->Unpin(path_);
  // A failed commit matters more than a failed close, so its error wins.
  if (!st) return st;
  return closing;
}

std::string WriteHandle::path() const {
  base::MutexLock l(&mu_);
  if (closed_ || detached_) return {};
  return path_;
}

base::Status WriteHandle::CommitIfUnder(const base::Context& ctx, std::string_view root) {
  base::MutexLock l(&mu_);
  if (closed_ || detached_ || !AtOrBelow(path_, root)) return {};
  return CommitLocked(ctx);
}

void WriteHandle::RepointIfUnder(std::string_view from, std::string_view to) {
  base::MutexLock l(&mu_);
  if (closed_ || detached_ || !AtOrBelow(path_, from)) return;
  // Moving "/d" to "/e" turns "/d/f" into "/e" + "/f". From "/" the whole path is kept, so "/a"
  // moved to "/r" becomes "/r/a"; cutting one character there would lose the separator.
  std::string moved = NormalizePath(std::string(to) + path_.substr(from == "/" ? 0 : from.size()));
  // The new path is pinned before the old one is released, so the file is never without a pin.
  deps_.writeback->Pin(moved);
  deps_.writeback->Unpin(path_);
  deps_.writers->SetPath(this, moved);
  path_ = std::move(moved);
}

void WriteHandle::NoteTimesSetIf(std::string_view path, int64_t mtime_ns) {
  base::MutexLock l(&mu_);
  if (closed_ || detached_ || path_ != path) return;
  // Does not set dirty_: a clean handle has nothing to commit, and the next write clears the
  // value.
  explicit_mtime_ns_ = mtime_ns;
}

base::Status WriteHandle::CommitIfNew(const base::Context& ctx, std::string_view path) {
  base::MutexLock l(&mu_);
  // is_new_ falls with the first queued commit, so a handle whose earlier commit failed is still
  // tried here.
  if (closed_ || detached_ || !is_new_ || path_ != path) return {};
  return CommitLocked(ctx);
}

bool WriteHandle::DetachIf(std::string_view path) {
  base::MutexLock l(&mu_);
  if (closed_ || detached_ || path_ != path) return false;
  // path_ keeps its value, so that Reattach can restore it; path() answers empty meanwhile.
  detached_ = true;
  deps_.writeback->Unpin(path_);
  deps_.writers->SetPath(this, "");
  return true;
}

void WriteHandle::Reattach() {
  base::MutexLock l(&mu_);
  if (closed_ || !detached_) return;
  detached_ = false;
  // Marks the handle changed so that its next commit compares the content with the base again,
  // even if nothing was written while it was detached.
  dirty_ = true;
  deps_.writeback->Pin(path_);
  deps_.writers->SetPath(this, path_);
}

}  // namespace quorvel::cache
