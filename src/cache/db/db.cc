/*
 * Runs SQLite statements on one shared handle and turns its result codes into Error values. A
 * statement outside a transaction first gets a ConnLock from AcquireConn, then a Stmt from
 * PrepareLocked, is bound and stepped, and gives the statement back before the lock. Methods whose
 * names end in Locked rely on a caller that already holds the connection. Begin and Query pass the
 * lock on to the Tx or Rows they return. Steps, scripts and commits go into the write count before
 * their result is checked.
 */
#include "cache/db/db.h"

#include <fmt/format.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace quorvel::cache {

const Error ErrNoRows = Error::Sentinel("sql: no rows in result set");
const Error ErrNestedUse =
    Error::Sentinel("sql: nested use of the connection by the thread that holds it");

namespace {

std::string Site(const std::source_location& l) {
  return fmt::format("{}:{} ({})", l.file_name(), l.line(), l.function_name());
}

}  // namespace

void ConnLock::unlock() {
  if (db_ == nullptr) return;
  std::exchange(db_, nullptr)->ReleaseConn();
}

Result<ConnLock> Db::AcquireConn(std::source_location where) NO_THREAD_SAFETY_ANALYSIS {
  const std::thread::id me = std::this_thread::get_id();
  // No other thread stores this thread's id, so a match means that Lock would wait for itself. Any
  // other value, even an outdated one, leads to the ordinary wait.
  if (owner_.load(std::memory_order_acquire) == me) return base::Fail(NestedUse(where));
  conn_mu_.Lock();
  owner_.store(me, std::memory_order_release);
  held_at_ = where;
  return ConnLock(this);
}

Error Db::NestedUse(std::source_location where) const {
  Error err = base::Wrapf(ErrNestedUse, "cache: database used at {} while held since {}",
                          Site(where), Site(held_at_));
#ifndef NDEBUG
  std::fprintf(stderr, "%s\n", err.what());
  assert(false && "nested use of the database connection");
#endif
  return err;
}

Status Db::CheckNotHeld(std::source_location where) const {
  if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id())
    return base::Fail(NestedUse(where));
  return {};
}

void Db::ReleaseConn() NO_THREAD_SAFETY_ANALYSIS {
  // Cleared while the mutex is still held: after Unlock the next holder may already have stored
  // its id, and this store would wipe it out.
  owner_.store(std::thread::id(), std::memory_order_release);
  conn_mu_.Unlock();
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    hot_busy_ = std::exchange(o.hot_busy_, nullptr);
    borrow_text_ = std::exchange(o.borrow_text_, false);
  }
  return *this;
}

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (hot_busy_ != nullptr) {
    sqlite3_reset(stmt_);
    // Borrowed text is bound by pointer only, so this drops pointers to arguments that may be gone
    // before the next user binds.
    sqlite3_clear_bindings(stmt_);
    *hot_busy_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  hot_busy_ = nullptr;
  borrow_text_ = false;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = o.db_;
    stmt_ = std::move(o.stmt_);
    lock_ = std::move(o.lock_);
    done_ = o.done_;
  }
  return *this;
}

Result<bool> Rows::Next() {
  if (done_ || stmt_.get() == nullptr) return false;
  int rc = sqlite3_step(stmt_.get());
  db_->NoteStatement(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    Close();
    return false;
  }
  // Built before Close, because once the lock is gone another thread's call can replace the
  // connection's error message.
  Error err = db_->LastError(rc);
  Close();
  return base::Fail(err);
}

std::string_view Rows::TextView(int i) const {
  // The text call must come before the byte count: it may convert the value to UTF-8, and
  // sqlite3_column_bytes then measures the converted form. The view ends with the next step or
  // Close.
  const unsigned char* p = sqlite3_column_text(stmt_.get(), i);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), i)));
}

std::string Rows::Text(int i) const { return std::string(TextView(i)); }

void Rows::Close() {
  done_ = true;
  stmt_.Release();  // before the lock goes: the statement belongs to the connection
  if (lock_.owns_lock()) lock_.unlock();
}

// Text is read as a leading decimal number, so "42x" gives 42 and "abc" gives 0. NULL gives 0 as
// well; IsNull tells them apart. An index outside the row throws from at(), as any index does on a
// failed Row, which has no values.
int64_t Row::Int64(int i) const {
  const Value& v = values_.at(i);
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

std::string Row::Text(int i) const {
  const Value& v = values_.at(i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  return {};
}

Tx::~Tx() { Rollback(); }

Status Tx::Commit(const std::function<void()>& then) {
  if (!open_)
    return base::Fail(base::Error("sql: transaction has already been committed or rolled back"));
  int rc = sqlite3_exec(db_->h_, "COMMIT", nullptr, nullptr, nullptr);
  db_->NoteWrite();
  if (rc != SQLITE_OK) return base::Fail(db_->LastError(rc));  // the destructor rolls back
  // Cleared before `then` runs: should the callback throw, the destructor must not try to roll
  // back what is already committed.
  open_ = false;
  if (then) then();
  lock_.unlock();
  return {};
}

void Tx::Rollback() {
  if (!open_) return;
  open_ = false;
  // Fails harmlessly when SQLite already ended the transaction by itself.
  sqlite3_exec(db_->h_, "ROLLBACK", nullptr, nullptr, nullptr);
  // A rollback undoes writes that reads inside the transaction may have seen, so those reads have
  // to count as outdated too.
  db_->NoteWrite();
  if (lock_.owns_lock()) lock_.unlock();
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  sqlite3* h = nullptr;
  // The connection lock serialises every call, so SQLite's own mutex is off.
  int rc = sqlite3_open_v2(
      path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err(h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc),
              std::make_shared<SqliteDetail>(rc));
    sqlite3_close_v2(h);
    return base::Fail(err);
  }
  // From here on codes carry their detail: a unique violation arrives as 2067 instead of 19, and
  // SqliteDetail stores it that way. 2067 & 0xff gives the primary code 19.
  sqlite3_extended_result_codes(h, 1);
  return std::unique_ptr<Db>(new Db(h));
}

Db::~Db() { (void)Close(); }

// Close runs once nothing else uses the connection (the cache's parts have
// stopped), so it reads the statement tables without taking conn_mu_: a
// Rows left open by this thread would otherwise wait for itself.
Status Db::Close() NO_THREAD_SAFETY_ANALYSIS {
  if (h_ == nullptr) return {};
  for (auto& [text, hot] : hot_) sqlite3_finalize(hot->stmt);
  hot_.clear();
  for (auto& [text, kept] : kept_) sqlite3_finalize(kept->stmt);
  kept_.clear();
  int rc = sqlite3_close(h_);
  if (rc != SQLITE_OK) {
    Error err = LastError(rc);
    sqlite3_close_v2(h_);  // closes once the last statement is gone
    h_ = nullptr;
    return base::Fail(err);
  }
  h_ = nullptr;
  return {};
}

Error Db::LastError(int rc) const {
  const char* msg = h_ != nullptr ? sqlite3_errmsg(h_) : nullptr;
  if (msg == nullptr || sqlite3_errcode(h_) == SQLITE_OK) msg = sqlite3_errstr(rc);
  return Error(msg, std::make_shared<SqliteDetail>(rc));
}

Status Db::PrepareHot(std::string_view text) {
  QV_ASSIGN_OR_RETURN(ConnLock l, AcquireConn(std::source_location::current()));
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(h_, text.data(), static_cast<int>(text.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return base::Fail(LastError(rc));
  auto hot = std::make_unique<Hot>();
  hot->stmt = s;
  auto [it, inserted] = hot_.emplace(std::string(text), std::move(hot));
  // A repeated text keeps its first statement. Hot has no destructor that finalises, so the spare
  // one is finalised by hand.
  if (!inserted) sqlite3_finalize(s);
  return {};
}

// Looks in hot_, then in kept_, and only then compiles. A shared statement is marked busy here,
// and Stmt::Release clears the flag through the pointer it was given; that pointer survives a
// rehash because the entries sit behind unique_ptr.
Result<Stmt> Db::PrepareLocked(std::string_view text) {
  if (auto it = hot_.find(text); it != hot_.end()) {
    // Two users of one sqlite3_stmt would disturb each other's position, as when a Rows is open in
    // a transaction and the same text runs again.
    if (it->second->busy) return PrepareOnceLocked(text);
    it->second->busy = true;
    return Stmt(it->second->stmt, &it->second->busy);
  }
  if (auto it = kept_.find(text); it != kept_.end()) {
    if (it->second->busy) return PrepareOnceLocked(text);
    it->second->busy = true;
    it->second->used = ++kept_clock_;
    return Stmt(it->second->stmt, &it->second->busy);
  }
  if (kept_.size() >= kKeptStatements && !DropKeptLocked()) return PrepareOnceLocked(text);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(h_, text.data(), static_cast<int>(text.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return base::Fail(LastError(rc));
  if (s == nullptr) return base::Fail(Error("sql: empty statement"));
  auto kept = std::make_unique<Kept>();
  kept->stmt = s;
  kept->busy = true;
  kept->used = ++kept_clock_;
  bool* busy = &kept->busy;
  kept_.emplace(std::string(text), std::move(kept));
  return Stmt(s, busy);
}

Result<Stmt> Db::PrepareOnceLocked(std::string_view text) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(h_, text.data(), static_cast<int>(text.size()), &s, nullptr);
  if (rc != SQLITE_OK) return base::Fail(LastError(rc));
  if (s == nullptr) return base::Fail(Error("sql: empty statement"));
  return Stmt(s, nullptr);
}

// With entries last used at 5 (busy), 7 and 9, the one at 7 goes: the busy one still belongs to a
// Stmt.
bool Db::DropKeptLocked() {
  auto oldest = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (!it->second->busy && (oldest == kept_.end() || it->second->used < oldest->second->used))
      oldest = it;
  }
  if (oldest == kept_.end()) return false;
  sqlite3_finalize(oldest->second->stmt);
  kept_.erase(oldest);
  return true;
}

Result<ExecResult> Db::StepExecLocked(Stmt& s) {
  int rc;
  // Rows are discarded, but only SQLITE_DONE means that the statement ran to its end. The two
  // figures returned below belong to the connection, so they are read before the lock is given up
  // and another statement can change them.
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
  }
  NoteStatement(s.get());
  if (rc != SQLITE_DONE) return base::Fail(LastError(rc));
  return ExecResult{sqlite3_changes64(h_), sqlite3_last_insert_rowid(h_)};
}

Row Db::FirstRowLocked(Stmt& s) {
  int rc = sqlite3_step(s.get());
  NoteStatement(s.get());
  if (rc == SQLITE_DONE) return Row(ErrNoRows);
  if (rc != SQLITE_ROW) return Row(LastError(rc));
  int n = sqlite3_column_count(s.get());
  std::vector<Row::Value> values;
  values.reserve(n);
  for (int i = 0; i < n; i++) {
    switch (sqlite3_column_type(s.get(), i)) {
      case SQLITE_NULL:
        values.emplace_back(nullptr);
        break;
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(s.get(), i)));
        break;
      // Floats and blobs come here along with text: REAL 1.5 is stored as "1.5", from which Int64
      // gives 1. The explicit length keeps embedded zero bytes.
      default: {
        const unsigned char* p = sqlite3_column_text(s.get(), i);
        values.emplace_back(std::string(p ? reinterpret_cast<const char*>(p) : "",
                                        static_cast<size_t>(sqlite3_column_bytes(s.get(), i))));
      }
    }
  }
  return Row(std::move(values));
}

Result<Tx> Db::Begin(std::source_location where) {
  QV_ASSIGN_OR_RETURN(ConnLock l, AcquireConn(where));
  int rc = sqlite3_exec(h_, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(LastError(rc));
  return Tx(this, std::move(l));
}

Status Db::ExecScript(Sql sql) {
  QV_ASSIGN_OR_RETURN(ConnLock l, AcquireConn(sql.where));
  std::string text(sql.text);
  int rc = sqlite3_exec(h_, text.c_str(), nullptr, nullptr, nullptr);
  // The script is not wrapped in a transaction, so statements before a failing one may have taken
  // effect; the count therefore moves on failure too.
  NoteWrite();
  if (rc != SQLITE_OK) return base::Fail(LastError(rc));
  return {};
}

}  // namespace quorvel::cache
