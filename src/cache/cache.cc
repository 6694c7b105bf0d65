#include "cache/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/file.h"
#include "base/time.h"
#include "cache/cache_metrics.h"
#include "cache/cache_parts.h"
#include "cache/content/content_reader.h"
#include "cache/db/schema.h"
#include "cache/db/settings.h"
#include "cache/mirror/local_rows.h"
#include "cache/mirror/namespace_rows.h"
#include "cache/mirror/node_rows.h"
#include "cache/mirror/statements.h"
#include "cache/status/flush_error_note.h"
#include "cache/writeback/journal.h"

namespace quorvel::cache {

namespace {

// After a committed batch, the blob store is brought under its budget at
// most this often.
constexpr int64_t kEvictAfterCommitNs = 1'000'000'000;

constexpr std::string_view kPragmas =
    "PRAGMA busy_timeout=5000;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=1;"
    "PRAGMA synchronous=1;";

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "<owner>/<repo>" from ".../<owner>/<repo>/<database file>".
std::string RepoFromDbPath(const std::string& db_path) {
  std::string repo_dir = DirOf(db_path);
  std::string owner_dir = DirOf(repo_dir);
  auto base = [](const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  };
  std::string owner = base(owner_dir), repo = base(repo_dir);
  if (owner.empty() || owner == "." || repo.empty() || repo == ".") return base(db_path);
  return owner + "/" + repo;
}

// Takes out of the mirror every file created here that no queued journal
// row brings to the service: the remains of a creation a crash cut short
// before its first commit (its bytes, if any, were saved to lost+found
// with the staging files). A file row or a link row at the path keeps it.
// Such a row would otherwise outlive the drain where a queued removal of
// an earlier file of that name pins the path, and show a file the service
// never gets. Run before anything else reads the mirror. Returns how many
// paths were taken out.
Result<int> DropCreationsCutShort(Db& db, Journal& journal, int64_t now) {
  QV_ASSIGN_OR_RETURN(Tx tx, db.Begin());
  QV_ASSIGN_OR_RETURN(std::vector<std::string> pending, PendingFilePathsTx(tx));
  std::vector<std::string> paths;
  for (std::string& path : pending) {
    QV_ASSIGN_OR_RETURN(bool brought, journal.BringsFileTx(tx, path));
    if (!brought) paths.push_back(std::move(path));
  }
  for (const std::string& path : paths) QV_TRY(RemoveFromMirrorTx(tx, path, false, now));
  QV_TRY(tx.Commit());
  return static_cast<int>(paths.size());
}

}  // namespace

Result<std::unique_ptr<Cache>> Cache::Open(api::Source* src, OpenOptions opts) {
  if (src == nullptr) return base::Fail(Error("cache: nil Source"));
  if (opts.db_path.empty()) return base::Fail(Error("cache: empty DBPath"));
  if (opts.blob_dir.empty()) return base::Fail(Error("cache: empty BlobDir"));

  QV_TRY(base::MakeDirs(DirOf(opts.db_path), 0700));
  std::string tmp_dir = base::JoinPath({opts.blob_dir, "tmp"});
  QV_TRY(base::MakeDirs(tmp_dir, 0700));

  QV_ASSIGN_OR_RETURN(std::unique_ptr<Db> db, Db::Open(opts.db_path));
  // From here on every failure closes the database (Db's destructor).
  QV_TRY(db->ExecScript(kPragmas));

  auto p = std::make_unique<CacheParts>();
  p->src = src;
  p->db_path = opts.db_path;
  p->blob_dir = opts.blob_dir;
  p->tmp_dir = std::move(tmp_dir);
  p->lost_found_dir =
      !opts.lost_found_dir.empty()
          ? opts.lost_found_dir
          : base::JoinPath({DirOf(base::CleanLexically(opts.blob_dir)), "lost+found"});
  p->repo = !opts.repo.empty() ? opts.repo : RepoFromDbPath(opts.db_path);
  p->max_blob = opts.max_blob > 0 ? opts.max_blob : kDefaultMaxBlob;
  Freshness fresh;
  fresh.pos_ttl = opts.pos_ttl > 0 ? opts.pos_ttl : kDefaultPosTTL;
  fresh.neg_ttl = opts.neg_ttl > 0 ? opts.neg_ttl : kDefaultNegTTL;
  fresh.dir_ttl = opts.dir_ttl > 0 ? opts.dir_ttl : kDefaultDirTTL;
  p->env.clock = opts.clock ? std::move(opts.clock) : std::function<int64_t()>(base::NowNs);
  p->env.logf = std::move(opts.logf);
  p->readahead = opts.readahead;
  p->bare_wire = opts.bare_wire;

  QV_TRY(MigrateSchema(*db));
  QV_TRY(PrepareHotStmts(*db, kMirrorHotStatements));
  QV_TRY(PrepareHotStmts(*db, kJournalHotStatements));
  QV_TRY(EnsureRoot(*db));
  p->db = std::move(db);

  // The parts, each given only what it uses.
  p->journal = std::make_unique<Journal>(p->db.get());
  QV_ASSIGN_OR_RETURN(int cut_short, DropCreationsCutShort(*p->db, *p->journal, p->env.Now()));
  if (cut_short > 0) {
    p->env.Logf(
        "quorvel-fs: {} file(s) created just before a crash and never committed were left out",
        cut_short);
  }
  p->writeback = std::make_unique<Writeback>(p->db.get(), p->journal.get(), p->env);
  QV_TRY(p->writeback->LoadFromJournal());
  p->mirror = std::make_unique<Mirror>(p->db.get(), p->writeback.get(), fresh, p->env);
  p->blobs = std::make_unique<BlobStore>(
      p->db.get(), p->journal.get(), src,
      BlobStore::Options{p->blob_dir, p->tmp_dir, p->db_path, p->max_blob, p->lost_found_dir},
      p->env);
  QV_TRY(p->blobs->Init());
  p->pending = std::make_unique<PendingFetches>();
  p->chunk_ahead = std::make_unique<ChunkReadahead>(p->blobs.get(), p->pending.get(), p->max_blob);
  p->chunk_ahead->Start();
  p->prefetcher =
      std::make_unique<Prefetcher>(src, p->blobs.get(), p->mirror.get(), p->env, p->readahead,
                                   Prefetcher::kQueueCapacity, p->pending.get());
  p->prefetcher->Start();
  p->refresher = std::make_unique<Refresher>(
      src, p->mirror.get(), p->writeback.get(),
      [prefetcher = p->prefetcher.get()](const std::vector<api::Entry>& children) {
        prefetcher->Readahead(children);
      },
      p->env);
  p->refresher->Start();
  p->statfs = std::make_unique<StatfsMemo>(src, p->env, p->db.get());
  p->writers = std::make_unique<OpenWriters>();
  p->uploader = std::make_unique<BlobUploader>(src, p->blobs.get(), p->bare_wire, p->env);
  // The flusher's standing error is kept beside the mirror for `quorvel
  // status` (flush_error_note.h).
  FlusherOptions fopts;
  fopts.on_outcome = [note = std::make_shared<FlushErrorNote>(p->db_path, base::NowNs)](
                         const std::optional<Error>& err) { note->Note(err); };
  // Content that has reached the service is the store's to evict again. A
  // mount that only writes fetches nothing, so no download would bring the
  // store back under its budget: each second with a committed batch does.
  fopts.on_committed = [blobs = p->blobs.get(), env = p->env,
                        last = std::make_shared<std::atomic<int64_t>>(0)] {
    const int64_t now = env.Now();
    if (now - last->load() < kEvictAfterCommitNs) return;
    last->store(now);
    blobs->Evict();
  };
  p->flusher = std::make_unique<Flusher>(p->db.get(), p->journal.get(), p->writeback.get(), src,
                                         p->uploader.get(), p->env, std::move(fopts));

  p->gauges = PublishCacheGauges(p.get());
  std::unique_ptr<Cache> c(new Cache());
  c->parts_ = std::move(p);
  return c;
}

Cache::~Cache() { (void)Close(); }

Status Cache::Close() {
  if (closed_) return {};
  closed_ = true;
  parts_->gauges.clear();  // a scrape running one of them ends first
  CancelFetches();
  parts_->chunk_ahead->Stop();
  parts_->refresher->Stop();
  parts_->statfs->Stop();
  // Stopping the write-back releases any caller held by its backpressure.
  parts_->writeback->Stop();
  // A handle still open commits now, while the database is there (its row
  // stays queued for the next mount; a stopped write-back holds nobody at
  // its marks); a failed commit keeps its content in lost+found.
  if (auto st = parts_->writers->CloseAll(); !st) {
    parts_->env.Logf("quorvel-fs: closing open files: {}", st.error());
  }
  // A short backlog, those commits included, is shipped before the end.
  parts_->flusher->Stop();
  parts_->prefetcher->Stop();
  return parts_->db->Close();
}

int Cache::Pending() const { return parts_->writeback->Pending(); }

Status Cache::FlushAll(const base::Context& ctx) { return parts_->writeback->FlushAll(ctx); }

Status Cache::FlushPath(const base::Context& ctx, std::string_view path) {
  return parts_->writeback->FlushPath(ctx, path);
}

bool Cache::HoldsMirror() {
  std::optional<int64_t> listed = parts_->mirror->DirListedAt("/");
  if (listed && *listed > 0) return true;
  Result<std::vector<Node>> top = parts_->mirror->Children("/");
  return top && !top->empty();
}

std::optional<std::string> Cache::RememberedAccess() {
  Result<std::optional<std::string>> got = GetSetting(*parts_->db, kSettingAccess);
  return got ? *got : std::nullopt;
}

void Cache::RememberAccess(std::string_view access) {
  if (Status st = PutSetting(*parts_->db, kSettingAccess, access); !st) {
    parts_->env.Logf("cache: remembering the write access: {}", st.error());
  }
}

Status Cache::SyncLocal() {
  // The journal commits without syncing its log, and staged content is
  // not synced when it is staged: one sync of each filesystem covers both.
  const std::string db_dir = std::filesystem::path(parts_->db_path).parent_path().string();
  for (const std::string& dir : {db_dir, parts_->blob_dir}) {
    base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return base::Fail(base::ErrnoError("open", dir, errno));
    if (::syncfs(fd.get()) != 0) return base::Fail(base::ErrnoError("syncfs", dir, errno));
  }
  return {};
}

void Cache::StartWriteback() { parts_->flusher->Start(); }

void Cache::CancelFetches() { parts_->fetches.Cancel(); }

void Cache::SetMirrorObserver(std::function<void(std::string_view path, bool listing)> f) {
  parts_->mirror->SetObserver(std::move(f));
}

void Cache::Prefetch() { parts_->prefetcher->Prefetch(); }

Result<std::unique_ptr<ContentReaderAt>> Cache::OpenContent(const base::Context& ctx,
                                                            std::string_view oid,
                                                            std::string_view encoding,
                                                            std::optional<int64_t> size) {
  CacheParts& p = *parts_;
  ReaderParts rp{p.blobs.get(), &p.fetches, p.readahead ? p.chunk_ahead.get() : nullptr,
                 p.pending.get()};
  return OpenContentReader(rp, ctx, oid, encoding, size);
}

Result<std::unique_ptr<ContentReaderAt>> Cache::OpenContent(const base::Context& ctx,
                                                            const Node& n) {
  CacheParts& p = *parts_;
  // A small file opened cold: the rest of its folder is likely next.
  if (p.readahead && n.encoding != "chunked" && n.size <= Prefetcher::kMaxBlobSize &&
      !p.blobs->HasBlob(n.blob_oid) && !p.pending->Pending(n.blob_oid)) {
    p.prefetcher->OfferFolder(n.parent_path, n.name);
  }
  return OpenContent(ctx, n.blob_oid, n.encoding, n.size);
}

}  // namespace quorvel::cache
