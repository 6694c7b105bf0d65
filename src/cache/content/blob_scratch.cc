// BlobStore's scratch files: new files in tmp_dir() for downloads, decoded
// containers, staging and the write handles' working copies, and the crash
// rescue at open: old downloads removed, unlocked working copies and
// staging files moved to lost+found (blob_store.h, lost_found.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/random.h"
#include "base/time.h"
#include "cache/content/blob_file_ops.h"
#include "cache/content/blob_store.h"
#include "cache/content/lost_found.h"

namespace quorvel::cache {

using blob_files::ListDir;
using blob_files::MtimeNs;

Result<BlobStore::Scratch> BlobStore::CreateScratch(std::string_view prefix) {
  for (int attempt = 0;; attempt++) {
    QV_ASSIGN_OR_RETURN(std::string rnd, base::RandomBytes(8));
    std::string path = tmp_dir_ + "/" + std::string(prefix) + base::HexEncode(rnd);
    base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) return Scratch{std::move(fd), std::move(path)};
    if (errno != EEXIST || attempt >= 10)
      return base::Fail(base::ErrnoError("create", path, errno));
  }
}

Result<BlobStore::Scratch> BlobStore::CreateWorkingCopy() {
  return CreateLockedScratch(kWorkingCopyPrefix);
}

Result<BlobStore::Scratch> BlobStore::CreateLockedScratch(std::string_view prefix) {
  QV_ASSIGN_OR_RETURN(Scratch s, CreateScratch(prefix));
  // Nobody else knows the name yet, so the lock is free.
  if (::flock(s.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::unlink(s.path.c_str());
    return base::Fail(base::ErrnoError("lock", s.path, err));
  }
  return s;
}

BlobStore::Rescue BlobStore::RescueScratch(const std::string& path, const std::string& name) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Rescue::kInUse;  // it took its name meanwhile
  // A lock that cannot be taken belongs to a writer alive now, in this
  // process or another.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Rescue::kInUse;
  // Locked, it may still have taken its name just before: only the file
  // that still bears `name` is a leftover.
  struct stat st, named;
  if (::fstat(fd.get(), &st) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      st.st_ino != named.st_ino || st.st_dev != named.st_dev) {
    return Rescue::kInUse;
  }
  if (st.st_size == 0) return ::unlink(path.c_str()) == 0 ? Rescue::kRemoved : Rescue::kFailed;
  const std::string stem = std::string(kInterruptedPrefix) + name + "@" + FileStamp(env_.Now());
  auto dest = MoveToLostFound(path, opts_.lost_found_dir, stem);
  if (!dest) {
    env_.Logf(
        "quorvel-fs: a write interrupted by a crash left {}; it could not be saved to {} ({})",
        path, opts_.lost_found_dir, dest.error());
    return Rescue::kFailed;
  }
  if (name.starts_with(kWorkingCopyPrefix)) {
    env_.Logf("quorvel-fs: the content of a write interrupted by a crash was saved to {}", *dest);
  }
  return Rescue::kSaved;
}

int BlobStore::RemoveLeftovers() {
  int removed = 0, staged_saved = 0;
  int64_t now = base::NowNs();
  for (const std::string& name : ListDir(tmp_dir_)) {
    std::string p = tmp_dir_ + "/" + name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.starts_with(kWorkingCopyPrefix) || name.starts_with(kStagePrefix)) {
      Rescue r = RescueScratch(p, name);
      if (r == Rescue::kRemoved || r == Rescue::kSaved) removed++;
      if (r == Rescue::kSaved && name.starts_with(kStagePrefix)) staged_saved++;
      continue;
    }
    if (now - MtimeNs(st) > kScratchMaxAgeNs && ::unlink(p.c_str()) == 0) removed++;
  }
  if (staged_saved > 0) {
    env_.Logf("quorvel-fs: {} staging file(s) of an interrupted run were moved to {}", staged_saved,
              opts_.lost_found_dir);
  }
  return removed;
}

}  // namespace quorvel::cache
