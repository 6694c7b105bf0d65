#include "cache/status/queue_report.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/cleanup.h"
#include "base/file.h"
#include "cache/content/lost_found.h"

namespace quorvel::cache {

namespace {

namespace fs = std::filesystem;

// The names of the entries of `dir` that `keep` accepts, sorted; none when
// it cannot be listed.
template <class Keep>
std::vector<std::string> NamesIn(const std::string& dir, Keep keep) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep(*it)) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool IsDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

bool IsMirrorFile(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec) && e.path().filename().string().ends_with(".db");
}

base::Error SqliteError(sqlite3* h, int rc, std::string_view what) {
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
  if (rc != SQLITE_ROW) return base::Fail(SqliteError(h, rc, "query"));
  std::vector<int64_t> out;
  for (int i = 0; i < n; i++) out.push_back(sqlite3_column_int64(s, i));
  return out;
}

// "file:<path>?immutable=1": the database read as a file that nothing
// changes, without the write-ahead log's shared-memory file (which a
// read-only connection would otherwise create and leave behind).
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

// The journal's counts, from one read transaction of a read-only
// connection. A table an old mirror lacks counts as empty. `at_rest`: no
// process uses the mirror or can start to (the caller holds its lock) and
// no write-ahead log is pending, so the file alone is the database.
base::Status ReadJournal(QueueReport& r, bool at_rest) {
  sqlite3* h = nullptr;
  int rc = at_rest ? sqlite3_open_v2(ImmutableUri(r.db_path).c_str(), &h,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                                     nullptr)
                   : sqlite3_open_v2(r.db_path.c_str(), &h,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  base::Cleanup close([&h] { sqlite3_close_v2(h); });
  if (rc != SQLITE_OK) return base::Fail(SqliteError(h, rc, "open"));
  sqlite3_busy_timeout(h, 5000);
  rc = sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(SqliteError(h, rc, "begin"));
  base::Cleanup end([&h] { sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr); });
  QV_ASSIGN_OR_RETURN(std::vector<int64_t> tables,
                      QueryInts(h,
                                "SELECT COUNT(*) FILTER (WHERE name='journal'),"
                                "COUNT(*) FILTER (WHERE name='journal_rejected') "
                                "FROM sqlite_master WHERE type='table'",
                                2));
  if (tables[0] > 0) {
    QV_ASSIGN_OR_RETURN(
        std::vector<int64_t> j,
        QueryInts(h,
                  "SELECT COUNT(*),COALESCE(SUM(size),0),COALESCE(MIN(created_ns),0) FROM journal",
                  3));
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
  auto fail = [&r](const base::Error& e) {
    if (!r.error) r.error = e;
  };
  // Held while the database is read when no mount has it: no mount starts
  // meanwhile.
  base::Fd shared;
  if (auto probe = ProbeMountLockHolding(r.db_path); probe) {
    r.mounted = probe->holder;
    shared = std::move(probe->shared);
  } else {
    fail(probe.error());
  }
  std::error_code ec;
  const bool at_rest = shared.valid() && !fs::exists(r.db_path + "-wal", ec) && !ec;
  if (auto st = ReadJournal(r, at_rest); !st) fail(st.error());
  shared.Reset();
  if (auto note = ReadFlushError(r.db_path); note) {
    r.flush_error = *note;
  } else {
    fail(note.error());
  }
  const std::string prefix = LostFoundStem(owner + "/" + repo, "/");
  r.lost_found = static_cast<int64_t>(
      NamesIn(base::JoinPath({cache_dir, "lost+found"}), [&prefix](const fs::directory_entry& e) {
        return e.path().filename().string().starts_with(prefix);
      }).size());
  return r;
}

}  // namespace

std::vector<MirrorFile> ListMirrors(const std::string& cache_dir) {
  std::vector<MirrorFile> out;
  const std::string repos = base::JoinPath({cache_dir, "repos"});
  for (const std::string& owner : NamesIn(repos, IsDir)) {
    const std::string owner_dir = base::JoinPath({repos, owner});
    for (const std::string& repo : NamesIn(owner_dir, IsDir)) {
      for (const std::string& file : NamesIn(base::JoinPath({owner_dir, repo}), IsMirrorFile)) {
        out.push_back(MirrorFile{owner, repo, file});
      }
    }
  }
  return out;
}

std::vector<QueueReport> ReadQueueReports(const std::string& cache_dir) {
  std::vector<QueueReport> out;
  for (const MirrorFile& m : ListMirrors(cache_dir)) {
    out.push_back(ReadOne(cache_dir, m.owner, m.repo, m.file));
  }
  return out;
}

int64_t CountInterruptedInLostFound(const std::string& lost_found_dir) {
  return static_cast<int64_t>(NamesIn(lost_found_dir, [](const fs::directory_entry& e) {
                                return e.path().filename().string().starts_with(kInterruptedPrefix);
                              }).size());
}

}  // namespace quorvel::cache
