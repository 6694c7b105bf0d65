#include "cache/content/blob_holds.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/encoding.h"
#include "base/sha256.h"
#include "base/time.h"
#include "cache/content/blob_file_ops.h"

namespace quorvel::cache {

using blob_files::ListDir;
using blob_files::MtimeNs;

HoldLock::HoldLock(const std::string& path, bool exclusive) : path_(path) {
  fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_.valid()) {
    err_ = errno;
    return;
  }
  while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      err_ = errno;
      fd_.Reset();
      return;
    }
  }
}

base::Status HoldLock::Check() const {
  if (ok()) return {};
  return base::Fail(base::Errorf("cache: hold lock {}: {}", path_, base::ErrnoText(err_)));
}

BlobHolds::BlobHolds(const std::string& blob_dir, NeededIds* needed, Env env)
    : needed_(needed),
      env_(std::move(env)),
      root_(base::JoinPath({blob_dir, "pins"})),
      lock_path_(base::JoinPath({blob_dir, "pins", ".lock"})) {}

base::Status BlobHolds::Init(const std::string& db_path) {
  // The mirror is known by its database's absolute path; the path itself is
  // kept beside the holds so that eviction elsewhere can tell a live mirror.
  std::string db = db_path;
  if (char* real = ::realpath(db.c_str(), nullptr)) {
    db = real;
    ::free(real);
  }
  dir_ = base::JoinPath({root_, base::Sha256Hex(db).substr(0, 16)});
  QV_TRY(base::MakeDirs(dir_, 0755));
  std::string mirror_file = base::JoinPath({dir_, ".mirror"});
  auto have = base::ReadFile(mirror_file);
  if (!have || *have != db) QV_TRY(base::WriteFileAtomic(mirror_file, db, 0644));
  return {};
}

void BlobHolds::Hold(const HoldLock& /*lock*/, const std::vector<std::string>& oids) {
  for (const std::string& oid : oids) {
    if (!base::IsObjectId(oid)) continue;
    std::string p = dir_ + "/" + oid;
    base::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      env_.Logf("quorvel-fs: hold {}: {}", oid, base::ErrnoText(errno));
      continue;
    }
    // A renewed hold starts its grace period again.
    ::futimens(fd.get(), nullptr);
  }
}

void BlobHolds::BeginStaging(std::string_view oid) {
  base::MutexLock l(&mu_);
  staging_[std::string(oid)].commits++;
}

void BlobHolds::Settle(const std::vector<std::string>& oids) {
  const int64_t now = base::NowNs();
  base::MutexLock l(&mu_);
  const uint64_t seq = ++settles_;
  for (const std::string& id : oids) {
    auto it = staging_.find(id);
    if (it == staging_.end()) continue;
    if (--it->second.commits <= 0) it->second = Staging{0, seq, now};
  }
  // Settled long ago: every eviction since has read a journal that names
  // the content if it still needs it.
  if (staging_.size() > kMaxStaging) {
    std::erase_if(staging_, [now](const auto& e) {
      return e.second.commits <= 0 && now - e.second.settled_ns > kGraceNs;
    });
  }
}

uint64_t BlobHolds::Settles() {
  base::MutexLock l(&mu_);
  return settles_;
}

bool BlobHolds::Spared(std::string_view oid, const Needs& needs) {
  if (needs.ids.contains(oid)) return true;
  base::MutexLock l(&mu_);
  auto it = staging_.find(std::string(oid));
  if (it == staging_.end()) return false;
  return it->second.commits > 0 || it->second.settled_seq > needs.settles;
}

std::optional<BlobHolds::Needs> BlobHolds::Sync() {
  Needs needs;
  // Counted before the journal is read: a commit that settles later may
  // have enqueued after the read.
  needs.settles = Settles();
  auto ids = needed_->NeededObjectIds();
  if (!ids) {
    env_.Logf("quorvel-fs: read held blobs: {}", ids.error());
    return std::nullopt;
  }
  needs.ids = IdSet(ids->begin(), ids->end());
  // Exclusive, so that no stage of this process renews a hold between the
  // age check and the removal below.
  HoldLock lock = Lock(/*exclusive=*/true);
  if (!lock.ok()) return std::nullopt;
  std::vector<std::string> missing;
  for (const std::string& id : needs.ids) {
    if (::access((dir_ + "/" + id).c_str(), F_OK) != 0) missing.push_back(id);
  }
  Hold(lock, missing);
  int64_t now = base::NowNs();
  for (const std::string& name : ListDir(dir_)) {
    if (!base::IsObjectId(name) || Spared(name, needs)) continue;
    std::string p = dir_ + "/" + name;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && now - MtimeNs(st) > kGraceNs) ::unlink(p.c_str());
  }
  return needs;
}

std::vector<std::string> BlobHolds::LiveDirs() const {
  std::vector<std::string> dirs;
  for (const std::string& name : ListDir(root_)) {
    std::string dir = root_ + "/" + name;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (dir != dir_) {
      // A mirror whose database is gone has no journal left to protect.
      auto db = base::ReadFile(dir + "/.mirror");
      struct stat dbst;
      if (db && !db->empty() && ::stat(db->c_str(), &dbst) != 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        continue;
      }
    }
    dirs.push_back(std::move(dir));
  }
  return dirs;
}

bool BlobHolds::HeldAnywhere(const std::vector<std::string>& dirs, std::string_view oid) {
  for (const std::string& dir : dirs) {
    std::string p = dir;
    p += '/';
    p += oid;
    if (::access(p.c_str(), F_OK) == 0) return true;
  }
  return false;
}

}  // namespace quorvel::cache
