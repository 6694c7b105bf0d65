/*
 * Walks a cache directory's `repos` tree, owner then repository, and builds one report for each
 * mirror file found there. A report joins four sources: the mount lock, the journal tables inside
 * the mirror, the recorded flush error and the entry names in `lost+found`. The sources are read
 * one after another and independently, so an error in one doesn't stop the next; the report keeps
 * the first error. The database is opened read-only and its counts come from one transaction.
 */
#include "cache/queue_report.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/cleanup.h"
#include "base/file.h"
#include "cache/lost_found.h"

namespace quorvel::cache {

namespace {

namespace fs = std::filesystem;

// The names of the entries of `dir` that `keep` accepts, sorted; none when
// it cannot be listed.
template <class Keep>
std::vector<std::string> NamesIn(const std::string& dir, Keep keep) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads report failure through `ec` instead of throwing. An error part way
  // ends the loop, and the names gathered so far are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep(*it)) out.push_back(it->path().filename().string());
  }
  // Directory iteration order is unspecified; sorting gives the reports a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

// Follows symlinks, so a link to a directory counts. An entry whose type cannot be read is left
// out.
bool IsDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// Matching the end of the name leaves out SQLite's side files, such as `x.db-wal` and `x.db-shm`.
bool IsMirrorFile(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec) && e.path().filename().string().ends_with(".db");
}

base::Error SqliteError(sqlite3* h, int rc, std::string_view what) {
  // A failed open can leave no handle to ask, so the text then comes from the result code alone.
  const char* msg = h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
  return base::Errorf("cache: read mirror {}: {}", what, msg);
}

// The first row's integer columns of `sql`; `n` columns.
base::Result<std::vector<int64_t>> QueryInts(sqlite3* h, const char* sql, int n) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(h, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return base::Fail(SqliteError(h, rc, "prepare"));
  base::Cleanup finalize([s] { sqlite3_finalize(s); });
  rc = sqlite3_step(s);
  // A query without rows (SQLITE_DONE) fails here too, so callers pass aggregates without GROUP
  // BY, which yield exactly one row.
  if (rc != SQLITE_ROW) return base::Fail(SqliteError(h, rc, "query"));
  std::vector<int64_t> out;
  for (int i = 0; i < n; i++) out.push_back(sqlite3_column_int64(s, i));
  return out;
}

// The journal's counts, from one read transaction of a read-only
// connection. A table an old mirror lacks counts as empty.
base::Status ReadJournal(QueueReport& r) {
  sqlite3* h = nullptr;
  int rc =
      sqlite3_open_v2(r.db_path.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Registered before the check because SQLite usually hands back a handle even when the open
  // fails, and it must still be closed.
  base::Cleanup close([&h] { sqlite3_close_v2(h); });
  if (rc != SQLITE_OK) return base::Fail(SqliteError(h, rc, "open"));
  sqlite3_busy_timeout(h, 5000);
  rc = sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(SqliteError(h, rc, "begin"));
  // Declared after `close`, so it runs first: the transaction ends before the connection closes.
  base::Cleanup end([&h] { sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr); });
  QV_ASSIGN_OR_RETURN(std::vector<int64_t> tables,
                      QueryInts(h,
                                "SELECT COUNT(*) FILTER (WHERE name='journal'),"
                                "COUNT(*) FILTER (WHERE name='journal_rejected') "
                                "FROM sqlite_master WHERE type='table'",
                                2));
  // Preparing a SELECT on a missing table would fail, hence the look at sqlite_master first.
  if (tables[0] > 0) {
    QV_ASSIGN_OR_RETURN(
        std::vector<int64_t> j,
        QueryInts(h,
                  "SELECT COUNT(*),COALESCE(SUM(size),0),COALESCE(MIN(created_ns),0) FROM journal",
                  3));
    // Rows of 10 and 30 bytes give 2 queued and 40 bytes. SUM and MIN are NULL on an empty table,
    // so COALESCE turns them into 0.
    r.queued = j[0];
    r.queued_bytes = j[1];
    r.oldest_ns = j[2];
  }
  if (tables[1] > 0) {
    QV_ASSIGN_OR_RETURN(std::vector<int64_t> rej,
                        QueryInts(h, "SELECT COUNT(*) FROM journal_rejected", 1));
    r.rejected = rej[0];
  }
  return {};
}

QueueReport ReadOne(const std::string& cache_dir, const std::string& owner, const std::string& repo,
                    const std::string& file) {
  QueueReport r;
  r.owner = owner;
  r.repo = repo;
  r.file = file;
  r.db_path = base::JoinPath({cache_dir, "repos", owner, repo, file});
  // Keeps the first error only; later ones are dropped.
  auto fail = [&r](const base::Error& e) {
    if (!r.error) r.error = e;
  };
  if (auto held = ProbeMountLock(r.db_path); held) {
    r.mounted = *held;
  } else {
    fail(held.error());
  }
  if (auto st = ReadJournal(r); !st) fail(st.error());
  if (auto note = ReadFlushError(r.db_path); note) {
    r.flush_error = *note;
  } else {
    fail(note.error());
  }
  // The stem is built from owner and repository, not the file, so several mirror files of one
  // repository report the same count. A `lost+found` that cannot be listed counts as 0 without an
  // error.
  const std::string prefix = LostFoundStem(owner + "/" + repo, "/");
  r.lost_found = static_cast<int64_t>(
      NamesIn(base::JoinPath({cache_dir, "lost+found"}), [&prefix](const fs::directory_entry& e) {
        return e.path().filename().string().starts_with(prefix);
      }).size());
  return r;
}

}  // namespace

// Reports come ordered by owner, repository and file; an absent `repos` directory gives an empty
// list.
std::vector<QueueReport> ReadQueueReports(const std::string& cache_dir) {
  std::vector<QueueReport> out;
  const std::string repos = base::JoinPath({cache_dir, "repos"});
  for (const std::string& owner : NamesIn(repos, IsDir)) {
    const std::string owner_dir = base::JoinPath({repos, owner});
    for (const std::string& repo : NamesIn(owner_dir, IsDir)) {
      for (const std::string& file : NamesIn(base::JoinPath({owner_dir, repo}), IsMirrorFile)) {
        out.push_back(ReadOne(cache_dir, owner, repo, file));
      }
    }
  }
  return out;
}

// Counts by name prefix alone, across all repositories; 0 when the directory cannot be listed.
int64_t CountInterruptedInLostFound(const std::string& lost_found_dir) {
  return static_cast<int64_t>(NamesIn(lost_found_dir, [](const fs::directory_entry& e) {
                                return e.path().filename().string().starts_with("interrupted-");
                              }).size());
}

}  // namespace quorvel::cache
