// The writing of files: creating, writing at offsets, truncating,
// committing on close and fsync, and waiting for the service on fsync.
// Content is staged by the cache's write handles; opening an existing file
// for writing is in Open (read_ops.cc), releasing in Release.
#include <fcntl.h>

#include <cerrno>

#include "fusefs/errno_map.h"
#include "fusefs/fs.h"

namespace quorvel::fusefs {

FS::OpenResult FS::Create(std::string_view path, int flags, uint32_t mode, const Caller& caller) {
  if (Rofs()) return {-EROFS, kNoHandle, false, {}};
  if (int err = CheckNewPath(path)) return {err, kNoHandle, false, {}};
  mode &= 07777;
  cache::Owner owner;
  if (int err = OwnerOfNew(path, caller, /*dir=*/false, &owner, &mode)) {
    return {err, kNoHandle, false, {}};
  }
  base::Result<cache::Cache::Created> made;
  if ((flags & O_EXCL) != 0) {
    base::Context ctx = Ctx();
    made = c_->CreateExclusive(ctx, path, mode, owner);
  } else {
    made = c_->Create(path, mode, owner);
  }
  if (!made) return {Errno(made.error()), kNoHandle, false, {}};
  return RegisterWriter(path, std::move(made->handle), flags);
}

int FS::Write(std::string_view, std::string_view data, int64_t off, uint64_t fh,
              const Caller& caller) {
  if (Rofs()) return -EROFS;
  std::shared_ptr<cache::WriteHandle> w = OwnWriter(fh);
  if (!w) return -EBADF;
  // As on a local disk, a write stops at the largest size, and one that
  // would start there writes nothing.
  if (off >= kMaxFileSize) return -EFBIG;
  if (static_cast<int64_t>(data.size()) > kMaxFileSize - off) {
    data = data.substr(0, static_cast<size_t>(kMaxFileSize - off));
  }
  // By the handle's path: a rename may have moved the file since it was
  // opened.
  if (int err = ClearSetIdFor(w->path(), caller)) return err;
  Hook("write-staging");
  base::Result<size_t> n = w->WriteAt(data, off);
  if (!n) return Errno(n.error());
  return static_cast<int>(*n);
}

int FS::Truncate(std::string_view path, int64_t size, uint64_t fh, const Caller& caller) {
  if (Rofs()) return -EROFS;
  if (size > kMaxFileSize) return -EFBIG;
  std::shared_ptr<cache::WriteHandle> own_open = OwnWriter(fh);
  if (int err = ClearSetIdFor(own_open ? own_open->path() : std::string(path), caller)) return err;
  if (own_open) return ErrnoOf(own_open->Truncate(size));
  if (std::shared_ptr<cache::WriteHandle> live = c_->LiveWriter(path)) {
    base::Status cut = live->Truncate(size);
    // The kernel sends a release after close(2) has returned: a writer found
    // closed has committed its bytes, and the file is cut by path below.
    if (cut || !cut.error().Is(cache::ErrFileClosed)) return ErrnoOf(cut);
  }
  if (int err = CheckPath(path)) return err;
  // Nobody writes the file: open it, cut it and commit it here.
  base::Context ctx = Ctx();
  auto opened = c_->OpenWrite(ctx, path, /*truncate=*/false);
  if (!opened) return Errno(opened.error());
  std::shared_ptr<cache::WriteHandle> own = std::move(*opened);
  base::Status cut = own->Truncate(size);
  // Closing commits the cut (or keeps it in lost+found when it cannot).
  base::Status closed = own->Close();
  return cut ? ErrnoOf(closed) : ErrnoOf(cut);
}

int FS::Flush(std::string_view, uint64_t fh) {
  std::shared_ptr<cache::WriteHandle> w = OwnWriter(fh);
  if (!w) return 0;
  base::Context ctx = Ctx();
  return ErrnoOf(w->Commit(ctx));
}

int FS::Fsync(std::string_view path, uint64_t fh) {
  std::shared_ptr<cache::WriteHandle> w = OwnWriter(fh);
  if (!w) {
    // Through a reading open, the file's changes committed by earlier
    // writers (sync FILE after the writer closed) are what must be safe.
    if (Rofs()) return 0;
    if (opts_.fsync_local) return ErrnoOf(c_->SyncLocal());
    base::Context ctx = BarrierCtx();
    return ErrnoOf(c_->FlushPath(ctx, path));
  }
  {
    base::Context ctx = Ctx();
    if (base::Status st = w->Commit(ctx); !st) return Errno(st.error());
  }
  if (opts_.fsync_local) return ErrnoOf(c_->SyncLocal());
  // The handle's path now: a rename may have moved the file since it was
  // opened.
  base::Context ctx = BarrierCtx();
  return ErrnoOf(c_->FlushPath(ctx, w->path()));
}

int FS::Fsyncdir(std::string_view) {
  if (Rofs()) return 0;
  if (opts_.fsync_local) return ErrnoOf(c_->SyncLocal());
  base::Context ctx = BarrierCtx();
  return ErrnoOf(FlushAll(ctx));
}

}  // namespace quorvel::fusefs
