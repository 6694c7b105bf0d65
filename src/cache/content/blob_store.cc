#include "cache/content/blob_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <utility>

#include "api/source.h"
#include "base/cleanup.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/metrics.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/time.h"
#include "blobfmt/container.h"
#include "blobfmt/stream_decoder.h"
#include "cache/content/lost_found.h"
#include "cache/db/db.h"
#include "chunk/manifest.h"

namespace quorvel::cache {

namespace {

// The process's count of blobs removed from the store, looked up once.
base::Counter& EvictionsCounter() {
  static base::Counter& c = base::Metrics::Global().GetCounter(
      "quorvel_blob_store_evictions_total",
      "Blobs removed from the blob store to keep it within its budget or free disk space.");
  return c;
}

constexpr size_t kCopyBuffer = 64 * 1024;

constexpr std::string_view kSelectByAccess = "SELECT oid,size FROM blobs ORDER BY last_access_ns";
constexpr std::string_view kUpsertBlob =
    "INSERT INTO blobs(oid,size,last_access_ns) VALUES(?,?,?) "
    "ON CONFLICT(oid) DO UPDATE SET size=excluded.size,last_access_ns=excluded.last_access_ns";

Error InvalidOid(std::string_view oid) {
  return base::Errorf("cache: invalid oid {}", base::Quote(oid));
}

// A guard that removes a scratch file on every way out unless cancelled
// (the file took its name).
auto RemoveOnExit(const std::string& path) {
  return base::Cleanup([&path] { ::unlink(path.c_str()); });
}

// The advisory lock on the hold directories (see the header), held from
// construction to destruction. It is a leaf: no database statement runs
// while it is held.
class HoldLock {
 public:
  HoldLock(const std::string& path, bool exclusive) {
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
  // Closing the descriptor releases the lock.
  bool ok() const { return fd_.valid(); }
  int err() const { return err_; }
  // "cache: hold lock <path>: <reason>" when the lock could not be taken.
  Status Check(const std::string& path) const {
    if (ok()) return {};
    return base::Fail(base::Errorf("cache: hold lock {}: {}", path, base::ErrnoText(err_)));
  }

 private:
  base::Fd fd_;
  int err_ = 0;
};

Result<base::Fd> OpenReadOnly(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  return fd;
}

// Makes a file's content durable before it is renamed into place.
Status SyncFd(const base::Fd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("fsync", path, errno));
  return {};
}

// Makes a rename in `dir` durable; best effort.
void SyncDir(const std::string& dir) {
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// The size of the file at `path`, or -1 when it cannot be read.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Closes a descriptor and reports the close error.
Status CloseFd(base::Fd& fd, const std::string& path) {
  int raw = fd.Release();
  if (raw >= 0 && ::close(raw) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return {};
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

BlobStore::BlobStore(Db* db, NeededIds* needed, api::Source* src, Options opts, Env env)
    : db_(db),
      needed_(needed),
      src_(src),
      opts_(std::move(opts)),
      env_(std::move(env)),
      holds_root_(base::JoinPath({opts_.blob_dir, "pins"})),
      lock_path_(base::JoinPath({opts_.blob_dir, "pins", ".lock"})) {}

Status BlobStore::Init() {
  // The mirror is known by its database's absolute path; the path itself is
  // kept beside the holds so that eviction elsewhere can tell a live mirror.
  std::string db = opts_.db_path;
  if (char* real = ::realpath(db.c_str(), nullptr)) {
    db = real;
    ::free(real);
  }
  hold_dir_ = base::JoinPath({holds_root_, base::Sha256Hex(db).substr(0, 16)});
  QV_TRY(base::MakeDirs(hold_dir_, 0755));
  std::string mirror_file = base::JoinPath({hold_dir_, ".mirror"});
  auto have = base::ReadFile(mirror_file);
  if (!have || *have != db) QV_TRY(base::WriteFileAtomic(mirror_file, db, 0644));

  if (int n = RemoveLeftovers(); n > 0) {
    env_.Logf("quorvel-fs: cleared {} scratch file(s) left by an earlier run", n);
  }
  (void)SyncHolds();
  return {};
}

Status BlobStore::CheckFetchedSize(std::string_view oid, std::string_view head, int64_t stored,
                                   int64_t expected) {
  if (stored > MaxStoredSize(expected)) {
    return base::Fail(base::Errorf("blob {} refused: more than {} bytes for an object of {}", oid,
                                   MaxStoredSize(expected), expected));
  }
  auto h = blobfmt::ParseHeader(head);
  if (h && h->plaintext_len != static_cast<uint64_t>(expected)) {
    return base::Fail(base::Errorf("blob {} refused: container declares {} bytes, expected {}", oid,
                                   h->plaintext_len, expected));
  }
  return {};
}

bool BlobStore::ValidOid(std::string_view oid) { return base::IsObjectId(oid); }

std::string BlobStore::BlobPath(std::string_view oid) const {
  std::string p = blob_dir_;
  p += '/';
  p += oid.substr(0, 2);
  p += '/';
  p += oid;
  return p;
}

Result<base::Fd> BlobStore::OpenBlob(const base::Context& ctx, std::string_view oid,
                                     std::optional<int64_t> expected) {
  if (!ValidOid(oid)) return base::Fail(InvalidOid(oid));
  std::string path = BlobPath(oid);
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.valid()) {
    // Fetched blobs are renamed into place without a sync, so a crash can
    // leave a name over a short file: a file whose size differs from the
    // one recorded is fetched again (the new file replaces it).
    struct stat st;
    Row r = db_->QueryRow("SELECT size FROM blobs WHERE oid=?", oid);
    if (::fstat(fd.get(), &st) == 0 && (r.Err() || r.Int64(0) == st.st_size)) {
      TouchBlob(oid);
      return fd;
    }
    fd.Reset();
  }
  return FetchBlob(ctx, oid, expected);
}

Result<base::Fd> BlobStore::FetchBlob(const base::Context& ctx, std::string_view oid,
                                      std::optional<int64_t> expected) {
  // A reply longer than the object can be, in either form, is refused as
  // soon as it gets there.
  const int64_t limit = expected ? MaxStoredSize(*expected) : -1;
  std::string head;  // the first bytes, for the container's declared length
  QV_ASSIGN_OR_RETURN(Scratch scratch, CreateScratch("blob-"));
  auto guard = RemoveOnExit(scratch.path);

  base::Sha256 hash;
  base::FdWriter out(scratch.fd.get(), scratch.path);
  int64_t stored = 0;
  QV_TRY(Download(ctx, oid, expected, [&](std::string_view piece) -> Status {
    hash.Update(piece);
    stored += static_cast<int64_t>(piece.size());
    if (head.size() < blobfmt::kHeaderLen)
      head.append(piece.substr(0, blobfmt::kHeaderLen - head.size()));
    if (limit >= 0 && (stored > limit || head.size() == blobfmt::kHeaderLen)) {
      if (auto st = CheckFetchedSize(oid, head, stored, *expected); !st) {
        Error err = base::Wrap(st.error(), "cache");
        env_.Logf("quorvel-fs: {}", err);
        return base::Fail(err);
      }
    }
    return out.Write(piece);
  }));
  QV_TRY(CloseFd(scratch.fd, scratch.path));

  // The file is opened before it is installed: once it has its name, an
  // eviction elsewhere may remove it at any moment.
  base::Fd fd;
  std::string digest = hash.FinishHex();
  if (digest == oid) {
    QV_ASSIGN_OR_RETURN(fd, OpenReadOnly(scratch.path));
    QV_TRY(Install(scratch.path, oid));
    guard.Cancel();
    RecordBlob(oid, stored);
  } else {
    auto decoded = DecodeContainerFile(scratch.path, oid);
    if (!decoded) {
      Error err =
          base::Wrapf(decoded.error(),
                      "cache: blob {} failed integrity check (stored bytes hash to {}, {} bytes)",
                      oid, digest, stored);
      env_.Logf("quorvel-fs: {}", err);  // the read fails with EIO: say why once
      return base::Fail(err);
    }
    auto plain_guard = RemoveOnExit(decoded->path);
    QV_ASSIGN_OR_RETURN(fd, OpenReadOnly(decoded->path));
    QV_TRY(Install(decoded->path, oid));
    plain_guard.Cancel();
    RecordBlob(oid, decoded->size);
  }
  // The blob just fetched is kept even when it alone exceeds what is left of
  // the budget: it is being read.
  EvictExcept(oid);
  return fd;
}

Status BlobStore::Download(const base::Context& ctx, std::string_view oid,
                           std::optional<int64_t> expected,
                           const std::function<Status(std::string_view)>& sink) {
  if (expected && *expected <= kInlineFetchMax) {
    QV_ASSIGN_OR_RETURN(auto got, src_->GetBlobsInline(ctx, {std::string(oid)}));
    if (auto it = got.find(std::string(oid)); it != got.end()) return sink(it->second);
    // Left out of the answer: the service sends it the other way.
  }
  return src_->ReadBlob(ctx, oid, sink);
}

Result<BlobStore::Decoded> BlobStore::DecodeContainerFile(const std::string& path,
                                                          std::string_view oid) {
  base::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  base::FdReader src(in.get(), path);

  char head[blobfmt::kHeaderLen];
  QV_ASSIGN_OR_RETURN(size_t got, base::ReadFull(src, std::span<char>(head, sizeof head)));
  if (got < sizeof head) return base::Fail(Error("object is not a compressed container"));
  QV_ASSIGN_OR_RETURN(blobfmt::Header h, blobfmt::ParseHeader(std::string_view(head, sizeof head)));
  if (h.plaintext_len > blobfmt::kMaxPlaintextLen) {
    return base::Fail(base::Errorf("declared plaintext length {} exceeds limit", h.plaintext_len));
  }

  blobfmt::PayloadReader payload(h.codec, src);
  base::LimitReader limited(payload, h.plaintext_len + 1);

  QV_ASSIGN_OR_RETURN(Scratch out, CreateScratch("plain-"));
  auto guard = RemoveOnExit(out.path);
  base::FdWriter w(out.fd.get(), out.path);
  base::Sha256 hash;
  std::string buf(kCopyBuffer, '\0');
  uint64_t copied = 0;
  for (;;) {
    QV_ASSIGN_OR_RETURN(size_t n, limited.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) break;
    std::string_view piece(buf.data(), n);
    hash.Update(piece);
    QV_TRY(w.Write(piece));
    copied += n;
  }
  QV_TRY(CloseFd(out.fd, out.path));

  if (copied != h.plaintext_len) {
    return base::Fail(
        base::Errorf("plaintext length mismatch (header {}, decoded {})", h.plaintext_len, copied));
  }
  std::string digest = hash.FinishHex();
  if (digest != oid)
    return base::Fail(base::Errorf("decoded plaintext hashes to {}, want {}", digest, oid));
  guard.Cancel();
  return Decoded{out.path, static_cast<int64_t>(copied)};
}

Status BlobStore::StageBlob(std::string_view oid, std::string_view data,
                            std::source_location where) {
  {
    base::MutexLock l(&staging_mu_);
    staging_[std::string(oid)].commits++;
  }
  return Stage(oid, data, true, where);
}

void BlobStore::Settle(const std::vector<std::string>& oids) {
  const int64_t now = base::NowNs();
  base::MutexLock l(&staging_mu_);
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
      return e.second.commits <= 0 && now - e.second.settled_ns > kHoldGraceNs;
    });
  }
}

uint64_t BlobStore::Settles() {
  base::MutexLock l(&staging_mu_);
  return settles_;
}

bool BlobStore::Spared(std::string_view oid, const Needs& needs) {
  if (needs.ids.contains(oid)) return true;
  base::MutexLock l(&staging_mu_);
  auto it = staging_.find(std::string(oid));
  if (it == staging_.end()) return false;
  return it->second.commits > 0 || it->second.settled_seq > needs.settles;
}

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
    HoldLock lock(lock_path_, false);
    QV_TRY(lock.Check(lock_path_));
    if (hold) HoldLocked({std::string(oid)});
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
    HoldLock lock(lock_path_, false);
    QV_TRY(lock.Check(lock_path_));
    HoldLocked({std::string(oid)});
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
  HoldLock lock(lock_path_, false);
  if (!lock.ok()) env_.Logf("quorvel-fs: hold lock: {}", base::ErrnoText(lock.err()));
  HoldLocked(oids);
}

void BlobStore::HoldLocked(const std::vector<std::string>& oids) {
  for (const std::string& oid : oids) {
    if (!ValidOid(oid)) continue;
    std::string p = hold_dir_ + "/" + oid;
    base::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      env_.Logf("quorvel-fs: hold {}: {}", oid, base::ErrnoText(errno));
      continue;
    }
    // A renewed hold starts its grace period again.
    ::futimens(fd.get(), nullptr);
  }
}

std::optional<BlobStore::Needs> BlobStore::SyncHolds() {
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
  HoldLock lock(lock_path_, true);
  if (!lock.ok()) return std::nullopt;
  std::vector<std::string> missing;
  for (const std::string& id : needs.ids) {
    if (::access((hold_dir_ + "/" + id).c_str(), F_OK) != 0) missing.push_back(id);
  }
  HoldLocked(missing);
  int64_t now = base::NowNs();
  for (const std::string& name : ListDir(hold_dir_)) {
    if (!ValidOid(name) || Spared(name, needs)) continue;
    std::string p = hold_dir_ + "/" + name;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && now - MtimeNs(st) > kHoldGraceNs) ::unlink(p.c_str());
  }
  return needs;
}

std::vector<std::string> BlobStore::LiveHoldDirs() const {
  std::vector<std::string> dirs;
  for (const std::string& name : ListDir(holds_root_)) {
    std::string dir = holds_root_ + "/" + name;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (dir != hold_dir_) {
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

bool BlobStore::HeldAnywhere(const std::vector<std::string>& hold_dirs,
                             std::string_view oid) const {
  for (const std::string& dir : hold_dirs) {
    std::string p = dir;
    p += '/';
    p += oid;
    if (::access(p.c_str(), F_OK) == 0) return true;
  }
  return false;
}

Result<std::string> BlobStore::ReadStagedBlob(std::string_view oid) {
  if (!ValidOid(oid)) return base::Fail(InvalidOid(oid));
  return base::ReadFile(BlobPath(oid));
}

int64_t BlobStore::StagedSize(std::string_view oid) {
  if (!ValidOid(oid)) return 0;
  Row r = db_->QueryRow("SELECT size FROM blobs WHERE oid=?", oid);
  if (!r.Err()) return r.Int64(0);
  struct stat st;
  if (::stat(BlobPath(oid).c_str(), &st) == 0) return st.st_size;
  return 0;
}

bool BlobStore::HasBlob(std::string_view oid) const {
  if (!ValidOid(oid)) return false;
  struct stat st;
  return ::stat(BlobPath(oid).c_str(), &st) == 0;
}

void BlobStore::RecordBlob(std::string_view oid, int64_t size) {
  const int64_t now = env_.Now();
  NoteTouch(oid, now, false);
  (void)db_->Exec(kUpsertBlob, oid, size, now);
}

bool BlobStore::NoteTouch(std::string_view oid, int64_t now, bool only_if_due) {
  base::MutexLock l(&touch_mu_);
  std::string key(oid);
  auto it = touched_.find(key);
  if (it != touched_.end()) {
    if (only_if_due && now - it->second < kTouchIntervalNs && now >= it->second) return false;
    it->second = now;
    return true;
  }
  if (touched_.size() >= kMaxTouched) touched_.clear();
  touched_.emplace(std::move(key), now);
  return true;
}

void BlobStore::TouchBlob(std::string_view oid) {
  const int64_t now = env_.Now();
  if (NoteTouch(oid, now, true)) WriteTouch(oid, now);
}

void BlobStore::TouchNow(std::string_view oid) {
  const int64_t now = env_.Now();
  NoteTouch(oid, now, false);
  WriteTouch(oid, now);
}

void BlobStore::WriteTouch(std::string_view oid, int64_t now) {
  auto r = db_->Exec("UPDATE blobs SET last_access_ns=? WHERE oid=?", now, oid);
  if (!r || r->rows_affected != 0) return;
  // A file placed here without a row (another mirror's, or an older run's)
  // is adopted and counts towards the budget from now on.
  struct stat st;
  if (::stat(BlobPath(oid).c_str(), &st) == 0) RecordBlob(oid, st.st_size);
}

void BlobStore::Evict() { EvictExcept(""); }

void BlobStore::EvictExcept(std::string_view keep) {
  const int64_t max = opts_.max_blob;
  Row total_row = db_->QueryRow("SELECT COALESCE(SUM(size),0) FROM blobs");
  if (total_row.Err()) return;
  if (total_row.Int64(0) <= max) return;
  EvictUntil(
      keep, [max](int64_t total) { return total <= max; }, /*full_disk=*/false);
}

bool BlobStore::MakeRoom(int64_t want) {
  // Room for the database's journal as well: a change that was stored still
  // has to be queued.
  constexpr int64_t kSlack = 256 << 10;
  auto has_room = [this, want] {
    struct statvfs fs;
    if (::statvfs(blob_dir_.c_str(), &fs) != 0) return false;
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) >= want + kSlack;
  };
  if (has_room()) return true;  // another writer let go of its space meanwhile
  int removed = EvictUntil(
      "", [&has_room](int64_t) { return has_room(); }, /*full_disk=*/true);
  if (removed > 0) {
    env_.Logf("quorvel-fs: the cache's disk is full: removed {} cached blob(s) the service holds",
              removed);
  }
  return removed > 0;
}

int BlobStore::EvictUntil(std::string_view keep, const std::function<bool(int64_t total)>& done,
                          bool full_disk) {
  Row total_row = db_->QueryRow("SELECT COALESCE(SUM(size),0) FROM blobs");
  if (total_row.Err()) return 0;
  int64_t total = total_row.Int64(0);

  // What the journal needs, and what a commit is staging, is never a
  // candidate.
  std::optional<Needs> needs = SyncHolds();
  if (!needs) return 0;
  std::vector<Victim> candidates;
  {
    auto rows = db_->Query(kSelectByAccess);
    if (!rows) return 0;
    for (;;) {
      auto more = rows->Next();
      if (!more || !*more) break;
      if (needs->ids.contains(rows->TextView(0))) continue;
      candidates.push_back(Victim{rows->Text(0), rows->Int64(1)});
    }
  }  // the result is closed before anything is removed

  std::vector<Victim> removed;
  {
    HoldLock lock(lock_path_, true);
    if (!lock.ok()) {
      env_.Logf("quorvel-fs: hold lock: {}", base::ErrnoText(lock.err()));
      return 0;
    }
    std::vector<std::string> hold_dirs = LiveHoldDirs();
    std::vector<std::string> other_dirs;
    for (const std::string& d : hold_dirs) {
      if (d != hold_dir_) other_dirs.push_back(d);
    }
    for (Victim& v : candidates) {
      if (done(total)) break;
      if (v.oid == keep || !ValidOid(v.oid) || Spared(v.oid, *needs)) continue;
      // On a full disk this mirror's own holds give way at once: what its
      // journal and its commits need is spared above. Another mirror's hold
      // speaks for another journal.
      if (HeldAnywhere(full_disk ? other_dirs : hold_dirs, v.oid)) continue;
      if (::unlink(BlobPath(v.oid).c_str()) != 0 && errno != ENOENT) continue;
      total -= v.size;
      removed.push_back(std::move(v));
    }
  }
  // Rows go after the lock is released: the lock never waits on the
  // database. A row whose delete fails names a missing file; the next
  // eviction meets it again.
  for (const Victim& v : removed) (void)db_->Exec("DELETE FROM blobs WHERE oid=?", v.oid);
  EvictionsCounter().Inc(removed.size());
  return static_cast<int>(removed.size());
}

Status BlobStore::Install(const std::string& from, std::string_view oid, bool durable) {
  std::string fan = blob_dir_ + "/" + std::string(oid.substr(0, 2));
  QV_TRY(base::MakeDirs(fan, 0755));
  if (durable) {
    QV_ASSIGN_OR_RETURN(base::Fd fd, OpenReadOnly(from));
    QV_TRY(SyncFd(fd, from));
  }
  std::string to = BlobPath(oid);
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(base::ErrnoError("rename", from, errno));
  if (durable) SyncDir(fan);
  return {};
}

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

BlobStore::Rescue BlobStore::RescueLocked(const std::string& path, const std::string& name) {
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
      Rescue r = RescueLocked(p, name);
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
