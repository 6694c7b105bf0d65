// BlobStore's staging: local content (a commit's, or what the prefetcher
// fetched and verified) stored under its id, held for this mirror while the
// hold lock is shared, with room made once on a full disk (blob_store.h,
// blob_holds.h).
#include <fcntl.h>

#include <cerrno>

#include "base/io.h"
#include "cache/content/blob_file_ops.h"
#include "cache/content/blob_store.h"
#include "cache/db/db.h"

namespace quorvel::cache {

using blob_files::CloseFd;
using blob_files::FileSize;
using blob_files::RemoveOnExit;

Status BlobStore::StageBlob(std::string_view oid, std::string_view data,
                            std::source_location where) {
  holds_.BeginStaging(oid);
  return Stage(oid, data, true, where);
}

void BlobStore::Settle(const std::vector<std::string>& oids) { holds_.Settle(oids); }

Status BlobStore::StageFetched(std::string_view oid, std::string_view data) {
  return Stage(oid, data, false, std::source_location::current());
}

Status BlobStore::Stage(std::string_view oid, std::string_view data, bool hold,
                        std::source_location where) {
  if (!ValidOid(oid)) return base::Fail(InvalidOid(oid));
  QV_TRY(db_->CheckNotHeld(where));
  bool existed = false;
  Status st = StageOnce(oid, data, hold, &existed);
  // A full disk: make room outside the hold lock (eviction takes it
  // exclusively), then once more.
  if (!st && base::ErrnoOf(st.error()) == ENOSPC && MakeRoom(static_cast<int64_t>(data.size()))) {
    st = StageOnce(oid, data, hold, &existed);
  }
  QV_TRY(st);
  if (existed) {
    TouchNow(oid);
  } else {
    RecordBlob(oid, static_cast<int64_t>(data.size()));
  }
  return {};
}

Status BlobStore::StageOnce(std::string_view oid, std::string_view data, bool hold, bool* existed) {
  {
    // Hold, then look: an evictor elsewhere either saw the hold or removed
    // the file before we look, in which case it is written again below.
    // Like eviction, staging never goes ahead without the lock.
    HoldLock lock = holds_.Lock(/*exclusive=*/false);
    QV_TRY(lock.Check());
    if (hold) holds_.Hold(lock, {std::string(oid)});
    // A file of another size was cut short by a crash: it is replaced.
    *existed = FileSize(BlobPath(oid)) == static_cast<int64_t>(data.size());
    if (!*existed) {
      QV_ASSIGN_OR_RETURN(Scratch s, CreateLockedScratch(kStagePrefix));
      auto guard = RemoveOnExit(s.path);
      base::FdWriter w(s.fd.get(), s.path);
      QV_TRY(w.Write(data));
      // The duplicate keeps the file locked until it took its name, so that
      // a cache opening meanwhile never takes it for a crash's leftover.
      base::Fd locked(::fcntl(s.fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!locked.valid()) return base::Fail(base::ErrnoError("dup", s.path, errno));
      QV_TRY(CloseFd(s.fd, s.path));
      // Local content is not synced here: a crash of the process loses
      // nothing (the page cache keeps it), and after a power loss an object
      // cut short is found by its digest before upload and set aside like
      // lost content (blob_upload.h), so the journal never blocks and the
      // service never gets wrong bytes. An fsync of a file in the mount
      // waits for the service instead.
      QV_TRY(Install(s.path, oid, /*durable=*/false));
      guard.Cancel();
    }
  }
  return {};
}

Status BlobStore::StageBlobFile(std::string_view oid, const std::string& scratch_path, int64_t size,
                                std::source_location where) {
  auto guard = RemoveOnExit(scratch_path);
  if (!ValidOid(oid)) return base::Fail(InvalidOid(oid));
  QV_TRY(db_->CheckNotHeld(where));
  bool existed = false;
  {
    HoldLock lock = holds_.Lock(/*exclusive=*/false);
    QV_TRY(lock.Check());
    holds_.Hold(lock, {std::string(oid)});
    existed = FileSize(BlobPath(oid)) == size;
    if (!existed) {
      QV_TRY(Install(scratch_path, oid, /*durable=*/true));
      guard.Cancel();
    }
  }
  if (existed) {
    TouchNow(oid);
  } else {
    RecordBlob(oid, size);
  }
  return {};
}

void BlobStore::HoldBlobs(const std::vector<std::string>& oids) {
  HoldLock lock = holds_.Lock(/*exclusive=*/false);
  if (!lock.ok()) env_.Logf("quorvel-fs: hold lock: {}", base::ErrnoText(lock.err()));
  holds_.Hold(lock, oids);
}

}  // namespace quorvel::cache
