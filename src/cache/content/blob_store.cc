/*
 * Keeps blob files and their rows in the `blobs` table in step: a file lies at a path derived from
 * its id, and its row carries the size and last access that eviction works from. OpenBlob serves
 * the local file or falls back to a fetch. New content arrives as a scratch file, is renamed into
 * place by Install and then recorded by RecordBlob. Later accesses go through touched_, which
 * decides whether a plain read is worth a database write.
 */
#include "cache/content/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/encoding.h"
#include "base/quote.h"
#include "cache/content/blob_file_ops.h"
#include "cache/db/db.h"

namespace quorvel::cache {

namespace {

// Every statement on the `blobs` table is in this file.
constexpr std::string_view kSelectSize = "SELECT size FROM blobs WHERE oid=?";
// SUM over no rows is NULL; COALESCE makes an empty table total 0.
constexpr std::string_view kSelectTotal = "SELECT COALESCE(SUM(size),0) FROM blobs";
constexpr std::string_view kSelectByAccess = "SELECT oid,size FROM blobs ORDER BY last_access_ns";
// A blob stored again, perhaps with another size, keeps its single row, so the total never counts
// it twice.
constexpr std::string_view kUpsertBlob =
    "INSERT INTO blobs(oid,size,last_access_ns) VALUES(?,?,?) "
    "ON CONFLICT(oid) DO UPDATE SET size=excluded.size,last_access_ns=excluded.last_access_ns";
constexpr std::string_view kUpdateAccess = "UPDATE blobs SET last_access_ns=? WHERE oid=?";
constexpr std::string_view kDeleteBlob = "DELETE FROM blobs WHERE oid=?";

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

}  // namespace

// holds_ is built from the members opts_ and env_, since the parameters are moved from by then;
// the class must therefore declare both before holds_.
BlobStore::BlobStore(Db* db, NeededIds* needed, api::Source* src, Options opts, Env env)
    : db_(db),
      src_(src),
      opts_(std::move(opts)),
      env_(std::move(env)),
      holds_(opts_.blob_dir, needed, env_) {
  EvictionsCounter();
}

// The hold directory has to exist before Sync can place holds in it. A Sync that fails does not
// fail the open.
Status BlobStore::Init() {
  QV_TRY(holds_.Init(opts_.db_path));
  if (int n = RemoveLeftovers(); n > 0) {
    env_.Logf("quorvel-fs: cleared {} scratch file(s) left by an earlier run", n);
  }
  (void)holds_.Sync();
  return {};
}

base::Error BlobStore::InvalidOid(std::string_view oid) {
  return base::Errorf("cache: invalid oid {}", base::Quote(oid));
}

bool BlobStore::ValidOid(std::string_view oid) { return base::IsObjectId(oid); }

// Fans files out by the first two characters: id `ab12...` lies at <blob_dir>/ab/ab12.... The id
// enters the path unchecked, so it must have passed ValidOid.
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
    std::optional<int64_t> recorded = RecordedSize(oid);
    // With 100 recorded and 60 on disk the file is fetched again; without a recorded size it is
    // served as it is.
    if (::fstat(fd.get(), &st) == 0 && (!recorded || *recorded == st.st_size)) {
      TouchBlob(oid);
      return fd;
    }
    fd.Reset();
  }
  return FetchBlob(ctx, oid, expected);
}

// Local only: a missing file is an error here, not a reason to fetch, and the access time stays
// unchanged.
Result<std::string> BlobStore::ReadStagedBlob(std::string_view oid) {
  if (!ValidOid(oid)) return base::Fail(InvalidOid(oid));
  return base::ReadFile(BlobPath(oid));
}

// The row answers before the file does; 0 also stands for an invalid id or an absent file.
int64_t BlobStore::StagedSize(std::string_view oid) {
  if (!ValidOid(oid)) return 0;
  if (std::optional<int64_t> recorded = RecordedSize(oid)) return *recorded;
  struct stat st;
  if (::stat(BlobPath(oid).c_str(), &st) == 0) return st.st_size;
  return 0;
}

bool BlobStore::HasBlob(std::string_view oid) const {
  if (!ValidOid(oid)) return false;
  struct stat st;
  return ::stat(BlobPath(oid).c_str(), &st) == 0;
}

// The rename replaces an older file in one step, so a reader opens either the old or the new one.
// With `durable` the content is synced before the rename and the folder after it, so the name
// never reaches the disk ahead of its bytes. On failure before the rename `from` stays, and
// removing it is up to the caller.
Status BlobStore::Install(const std::string& from, std::string_view oid, bool durable) {
  std::string fan = blob_dir_ + "/" + std::string(oid.substr(0, 2));
  QV_TRY(base::MakeDirs(fan, 0755));
  if (durable) {
    QV_ASSIGN_OR_RETURN(base::Fd fd, blob_files::OpenReadOnly(from));
    QV_TRY(SyncFd(fd, from));
  }
  std::string to = BlobPath(oid);
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(base::ErrnoError("rename", from, errno));
  if (durable) SyncDir(fan);
  return {};
}

// A failed write is dropped: the file is still served without its row, and a later touch can adopt
// it.
void BlobStore::RecordBlob(std::string_view oid, int64_t size) {
  const int64_t now = env_.Now();
  touched_.Note(oid, now, false);
  (void)db_->Exec(kUpsertBlob, oid, size, now);
}

void BlobStore::TouchBlob(std::string_view oid) {
  const int64_t now = env_.Now();
  if (touched_.Note(oid, now, true)) WriteTouch(oid, now);
}

void BlobStore::TouchNow(std::string_view oid) {
  const int64_t now = env_.Now();
  touched_.Note(oid, now, false);
  WriteTouch(oid, now);
}

void BlobStore::WriteTouch(std::string_view oid, int64_t now) {
  auto r = db_->Exec(kUpdateAccess, now, oid);
  if (!r || r->rows_affected != 0) return;
  // A file placed here without a row (another mirror's, or an older run's)
  // is adopted and counts towards the budget from now on.
  struct stat st;
  if (::stat(BlobPath(oid).c_str(), &st) == 0) RecordBlob(oid, st.st_size);
}

// Returns nullopt for a missing row as well as a failed query; callers then go by the file itself.
std::optional<int64_t> BlobStore::RecordedSize(std::string_view oid) {
  Row r = db_->QueryRow(kSelectSize, oid);
  if (r.Err()) return std::nullopt;
  return r.Int64(0);
}

std::optional<int64_t> BlobStore::RecordedTotal() {
  Row r = db_->QueryRow(kSelectTotal);
  if (r.Err()) return std::nullopt;
  return r.Int64(0);
}

// Victims in eviction order, without the ids in `skip`: rows a, b, c by age with a skipped give b,
// c. Skipped blobs still count in RecordedTotal.
std::optional<std::vector<BlobStore::Victim>> BlobStore::OldestFirst(const BlobHolds::IdSet& skip) {
  std::vector<Victim> out;
  auto rows = db_->Query(kSelectByAccess);
  if (!rows) return std::nullopt;
  for (;;) {
    auto more = rows->Next();
    if (!more || !*more) break;
    if (skip.contains(rows->TextView(0))) continue;
    out.push_back(Victim{rows->Text(0), rows->Int64(1)});
  }
  return out;
}

// Runs database statements, so the caller must have released the hold lock first.
void BlobStore::ForgetRemoved(const std::vector<Victim>& removed) {
  for (const Victim& v : removed) (void)db_->Exec(kDeleteBlob, v.oid);
}

}  // namespace quorvel::cache
