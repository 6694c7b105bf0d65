#include "cache/cache.h"

#include <set>

#include "base/file.h"
#include "base/time.h"
#include "cache/blob_store.h"
#include "cache/node_rows.h"
#include "cache/prefetcher.h"
#include "cache/refresher.h"
#include "cache/schema.h"
#include "cache/writeback.h"

namespace quorvel::cache {

const Error ErrNotFound = Error::Sentinel("cache: not found");

namespace {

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

}  // namespace

Status EnsureColumns(Db& db, std::string_view table,
                     const std::vector<std::pair<std::string_view, std::string_view>>& columns) {
  // The table name comes from the fixed migration list, never from outside.
  std::set<std::string, std::less<>> have;
  {
    QV_ASSIGN_OR_RETURN(Rows rows, db.Query(fmt::format("PRAGMA table_info({})", table)));
    while (true) {
      QV_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      have.insert(rows.Text(1));
    }
  }
  for (const auto& [name, decl] : columns) {
    if (have.contains(name)) continue;
    QV_TRY(db.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, name, decl)));
  }
  return {};
}

Status PrepareHotStmts(Db& db) {
  auto prepare = [&](std::string_view text) -> Status {
    if (auto st = db.PrepareHot(text); !st)
      return base::Fail(base::Wrap(st.error(), "cache: prepare hot stmt"));
    return {};
  };
  for (std::string_view text : kHotStatements) QV_TRY(prepare(text));
  for (std::string_view text : kRecordStatements) QV_TRY(prepare(text));
  return {};
}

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

  std::unique_ptr<Cache> c(new Cache());
  c->src_ = src;
  c->db_path_ = opts.db_path;
  c->blob_dir_ = opts.blob_dir;
  c->tmp_dir_ = std::move(tmp_dir);
  if (opts.max_blob > 0) c->max_blob_ = opts.max_blob;
  if (opts.pos_ttl > 0) c->pos_ttl_ = opts.pos_ttl;
  if (opts.neg_ttl > 0) c->neg_ttl_ = opts.neg_ttl;
  if (opts.dir_ttl > 0) c->dir_ttl_ = opts.dir_ttl;
  c->clock_ = opts.clock ? std::move(opts.clock) : std::function<int64_t()>(base::NowNs);
  c->logger_ = std::move(opts.logf);
  c->readahead_on_ = opts.readahead;
  c->bare_wire_ = opts.bare_wire;

  if (auto st = db->ExecScript(kSchema); !st) {
    return base::Fail(base::Wrap(st.error(), "cache: init schema"));
  }
  for (std::string_view table : {"inodes", "journal"}) {
    std::vector<std::pair<std::string_view, std::string_view>> cols;
    for (const ColumnMigration& m : kColumnMigrations) {
      if (m.table == table) cols.emplace_back(m.column, m.decl);
    }
    if (auto st = EnsureColumns(*db, table, cols); !st) {
      return base::Fail(base::Wrap(st.error(), "cache: migrate schema"));
    }
  }
  QV_TRY(PrepareHotStmts(*db));
  QV_TRY(EnsureRoot(*db));
  c->db_ = std::move(db);

  c->blobs_ = std::make_unique<BlobStore>(c.get());
  QV_TRY(c->blobs_->Init());
  c->wb_ = std::make_unique<Writeback>(c.get());
  c->pf_ = std::make_unique<Prefetcher>(c.get());
  c->pf_->Start();
  c->rf_ = std::make_unique<Refresher>(c.get());
  c->rf_->Start();
  return c;
}

Cache::~Cache() { (void)Close(); }

Status Cache::Close() {
  if (closed_) return {};
  closed_ = true;
  CancelFetches();
  if (rf_) rf_->Stop();
  // The write-back stops here, before the prefetcher.
  if (pf_) pf_->Stop();
  if (!db_) return {};
  return db_->Close();
}

int Cache::Pending() const { return wb_ ? wb_->Pending() : 0; }

}  // namespace quorvel::cache
