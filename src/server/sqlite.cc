/*
 * Runs SQL for the store through cached prepared statements. A Stmt borrows its sqlite3_stmt from
 * the Db by SQL text, collects bind errors silently, reports them at the first Step, and hands the
 * statement back when destroyed. Every Stmt must therefore end before its Db. Tx brackets several
 * statements, and its destructor undoes whatever was not committed.
 */
#include "server/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/file.h"

namespace quorvel::server {

using base::Errorf;
using base::Fail;

Stmt::Stmt(Db& db, std::string_view sql) : db_(db), sql_(sql) {
  // Done in the body because sql_ is declared after stmt_ and must be constructed before it serves
  // as the cache key.
  stmt_ = db.Acquire(sql_, &cached_);
}

Stmt::~Stmt() { db_.Release(stmt_, sql_, cached_); }

sqlite3_stmt* Db::Acquire(const std::string& sql, bool* cached) {
  *cached = false;
  auto it = cache_.find(sql);
  // A text already in use, as with two live Stmts of the same SQL, gets its own uncached
  // statement, so neither disturbs the other's cursor or bindings.
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    *cached = true;
    return it->second.stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  if (it == cache_.end()) {
    cache_.emplace(sql, Cached{stmt, true});
    *cached = true;
  }
  return stmt;
}

void Db::Release(sqlite3_stmt* stmt, const std::string& sql, bool cached) {
  if (!stmt) return;
  if (!cached) {
    sqlite3_finalize(stmt);
    return;
  }
  // The reset ends any read still open on a half-stepped statement; clearing the bindings keeps
  // old values from reaching the next user.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  cache_[sql].busy = false;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  if (stmt_ && bind_rc_ == 0) bind_rc_ = sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  if (stmt_ && bind_rc_ == 0) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as a fresh hash may be
    // bound. An empty std::string binds as '' and not NULL.
    bind_rc_ = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  if (stmt_ && bind_rc_ == 0) bind_rc_ = sqlite3_bind_null(stmt_, i);
  return *this;
}

base::Result<bool> Stmt::Step() {
  if (!stmt_) return Fail(error());
  if (bind_rc_ != 0) return Fail(Errorf("sqlite: bind: {}", sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(error());
}

base::Status Stmt::Run() {
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return {};
  }
}

// Needed between runs: SQLite refuses to bind on a statement that has been stepped and not reset.
void Stmt::Reset() {
  if (stmt_) sqlite3_reset(stmt_);
  bind_rc_ = 0;
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::Text(int col) const {
  // The text is fetched before its byte count, so the count is that of the UTF-8 form. NULL reads
  // as an empty string; OptText keeps the two apart.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

base::Error Stmt::error() const {
  return Errorf("sqlite: {} (in {:.60})", sqlite3_errmsg(db_.raw()), sql_);
}

base::Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  {
    // Only the owner may read the database (token hashes, sign-in codes);
    // SQLite gives its journal files the database's permissions.
    base::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Fail(base::ErrnoError("open", path, errno));
    // The mode given to open() counts only when the file is created; this narrows one that already
    // exists.
    if (fchmod(fd.get(), 0600) != 0) return Fail(base::ErrnoError("chmod", path, errno));
  }
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is checked, because SQLite usually hands out a handle even on failure and it
  // must be closed.
  std::unique_ptr<Db> db(new Db(raw));
  if (rc != SQLITE_OK) return Fail(db->LastError("open " + path));
  sqlite3_busy_timeout(raw, 10000);
  QV_TRY(db->Exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"));
  return db;
}

Db::~Db() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

base::Status Db::Exec(std::string_view sql) {
  std::string s(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return Fail(Errorf("sqlite: {}", text));
  }
  return {};
}

int64_t Db::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
// Counts rows matched by the latest write on the connection, so read it before the next one.
int Db::Changes() const { return sqlite3_changes(db_); }

base::Error Db::LastError(std::string_view what) const {
  return Errorf("sqlite: {}: {}", what, db_ ? sqlite3_errmsg(db_) : "out of memory");
}

// IMMEDIATE takes the write lock at once, so a later write cannot fail on upgrading a read. A
// constructor cannot return the error, hence status().
Tx::Tx(Db& db) : db_(db), begin_(db.Exec("BEGIN IMMEDIATE")) {}

Tx::~Tx() {
  if (begin_ && !done_) (void)db_.Exec("ROLLBACK");
}

base::Status Tx::Commit() {
  QV_TRY(begin_);
  QV_TRY(db_.Exec("COMMIT"));
  // Set only after COMMIT succeeds; if it fails, the destructor still rolls back.
  done_ = true;
  return {};
}

}  // namespace quorvel::server
