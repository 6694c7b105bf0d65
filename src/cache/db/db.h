// cache/db: the mirror database itself. One SQLite connection with its
// transactions and prepared statements (this file), the schema and its
// migrations (schema.h), the clock and logger every part shares (env.h) and
// the error values callers compare against (errors.h). Every other folder
// of the cache stands on this one; it knows no table's meaning.
//
// Thin RAII layer over the SQLite C API for the mirror database.
//
// The mirror has exactly one connection for the whole process. Every use of
// it is serialised by the connection lock `Db::conn_mu_`:
//
//   * a transaction (`Tx`) owns the lock from BEGIN to COMMIT/ROLLBACK;
//   * a multi-row result (`Rows`) opened outside a transaction owns the lock
//     from its first row until it is closed or destroyed;
//   * a single statement run outside a transaction (`Exec`, `QueryRow`) takes
//     the lock for the statement only.
//
// Statements run through a transaction borrow its lock. A thread that holds a
// `Tx` or an open `Rows` must not start another statement outside them (the
// lock is not recursive): read results to the end and close them first. The
// lock records its owning thread and the call site that took it, so such a
// nested use fails at once with ErrNestedUse naming both call sites instead
// of waiting for itself forever (a debug build stops there with an
// assertion).
//
// Every statement that may have written, and every end of a transaction,
// advances the write count (WriteCount), so readers can tell whether what
// they read earlier may still be current.
//
// Hot statements are prepared once (PrepareHot) and then found by their exact
// text. The hot map is filled before the Db is shared and only read
// afterwards. Every other text is kept once prepared, up to kKeptStatements
// texts (the least recently used free one makes room), so a statement run
// again is not parsed again; a text whose statement is in use meanwhile is
// prepared for that one use.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvel::cache {

using base::Error;
using base::Result;
using base::Status;

// The SQLite result code of a failed call, found with Error::As.
struct SqliteDetail : base::ErrorDetail {
  explicit SqliteDetail(int c) : code(c) {}
  int code;
};

// What an executed statement did.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Db;

// "sql: nested use of the connection by the thread that holds it": a thread
// that holds the connection (a Tx or open Rows) started another statement
// outside them. Compare with Error::Is.
extern const Error ErrNestedUse;

// A statement text and the call site that runs it. Converts implicitly from
// any text, taking the caller's location, so that a nested use can name
// both call sites.
struct Sql {
  Sql(const char* t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  Sql(std::string_view t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  Sql(const std::string& t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  std::string_view text;
  std::source_location where;
};

// The connection lock, held by whoever runs statements on the connection;
// movable, released on destruction. Made by Db::AcquireConn.
class ConnLock {
 public:
  ConnLock() = default;
  ConnLock(ConnLock&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  ConnLock& operator=(ConnLock&& o) noexcept {
    if (this != &o) {
      unlock();
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;
  ~ConnLock() { unlock(); }

  bool owns_lock() const { return db_ != nullptr; }
  void unlock();

 private:
  friend class Db;
  explicit ConnLock(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// One prepared statement in use: either a hot statement borrowed from the Db
// (reset and released on destruction) or a one-off statement (finalised).
// Only valid while the connection lock is held by its user.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept { *this = std::move(o); }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Release(); }

  sqlite3_stmt* get() const { return stmt_; }

  // Binds parameter `i` (1-based).
  int Bind(int i, std::nullptr_t) { return sqlite3_bind_null(stmt_, i); }
  int Bind(int i, int64_t v) { return sqlite3_bind_int64(stmt_, i, v); }
  int Bind(int i, std::string_view v) {
    return sqlite3_bind_text64(stmt_, i, v.data(), v.size(),
                               borrow_text_ ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  int Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  int Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  template <class T>
  requires std::is_integral_v<T>
  int Bind(int i, T v) { return Bind(i, static_cast<int64_t>(v)); }
  template <class T>
  int Bind(int i, const std::optional<T>& v) {
    return v ? Bind(i, *v) : Bind(i, nullptr);
  }

  // Finalises a one-off statement, or resets and returns a hot one.
  void Release();

  // Text arguments bound from now on are not copied: the caller keeps them
  // alive until the statement has been stepped for the last time.
  void BorrowText() { borrow_text_ = true; }

 private:
  friend class Db;
  Stmt(sqlite3_stmt* s, bool* hot_busy) : stmt_(s), hot_busy_(hot_busy) {}
  sqlite3_stmt* stmt_ = nullptr;
  bool* hot_busy_ = nullptr;  // non-null for a borrowed hot statement
  bool borrow_text_ = false;
};

// Column access shared by a current row of Rows and by a copied Row.
// Columns are 0-based.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { Close(); }

  // Steps to the next row: true on a row, false at the end (the statement is
  // then released, the lock too when Rows owns it), or the database's error.
  Result<bool> Next();

  bool IsNull(int i) const { return sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL; }
  int64_t Int64(int i) const { return sqlite3_column_int64(stmt_.get(), i); }
  std::string Text(int i) const;
  std::string_view TextView(int i) const;
  int Columns() const { return sqlite3_column_count(stmt_.get()); }

  // Releases the statement and, when owned, the connection lock. Idempotent.
  void Close();

 private:
  friend class Db;
  Rows(Db* db, Stmt stmt, ConnLock lock)
      : db_(db), stmt_(std::move(stmt)), lock_(std::move(lock)) {}
  Db* db_ = nullptr;
  Stmt stmt_;
  ConnLock lock_;  // empty when the rows run inside a transaction
  bool done_ = false;
};

// A single result row, copied out of the statement so that no lock is held
// while it is read. A failed query, and a query with no row, surface their
// error (ErrNoRows for the latter) from Err().
class Row {
 public:
  using Value = std::variant<std::nullptr_t, int64_t, std::string>;

  explicit Row(Error err) : err_(std::move(err)) {}
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  const std::optional<Error>& Err() const { return err_; }
  bool IsNull(int i) const { return std::holds_alternative<std::nullptr_t>(values_.at(i)); }
  int64_t Int64(int i) const;
  std::string Text(int i) const;

 private:
  std::optional<Error> err_;
  std::vector<Value> values_;
};

// "sql: no rows in result set": a single-row query found nothing.
extern const Error ErrNoRows;

// A transaction on the single connection. It owns the connection lock from
// Begin to Commit or destruction; destruction without a successful Commit
// rolls back. Movable, not copyable.
class Tx {
 public:
  Tx(Tx&& o) noexcept
      : db_(o.db_), lock_(std::move(o.lock_)), open_(std::exchange(o.open_, false)) {}
  Tx& operator=(Tx&&) noexcept = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // Commits; on failure the transaction is rolled back by the destructor.
  // `then`, when given, runs after a successful COMMIT and before the
  // connection is given back, so that bookkeeping kept beside the database
  // follows the order of the commits (it must not use the connection).
  Status Commit(const std::function<void()>& then = nullptr);
  // Rolls back now (also done by the destructor). Idempotent.
  void Rollback();

  Db& db() const { return *db_; }

 private:
  friend class Db;
  Tx(Db* db, ConnLock lock) : db_(db), lock_(std::move(lock)) {}
  Db* db_;
  ConnLock lock_;
  bool open_ = true;
};

// The connection. Thread-safe: every method may be called from any thread;
// the connection lock serialises them (see the file comment).
class Db {
 public:
  // Opens (creating when missing) the database file.
  static Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Finalises every hot statement and closes the connection; returns the
  // error of closing. Later calls return no error. Not concurrent with use.
  Status Close();

  // Prepares `text` and keeps it for every later use of the same text. Call
  // only before the Db is shared between threads.
  Status PrepareHot(std::string_view text);
  bool IsHot(std::string_view text) const { return hot_.find(text) != hot_.end(); }

  // Begins a deferred transaction; waits for the connection. ErrNestedUse
  // when this thread holds it already.
  Result<Tx> Begin(std::source_location where = std::source_location::current());

  // Statements inside a transaction.
  template <class... Args>
  Result<ExecResult> ExecTx(Tx& tx, std::string_view text, const Args&... args) {
    (void)tx;
    AssertConnHeld();  // the transaction holds it
    return ExecLocked(text, args...);
  }
  template <class... Args>
  Result<Rows> QueryTx(Tx& tx, std::string_view text, const Args&... args) {
    (void)tx;
    AssertConnHeld();  // the transaction holds it
    QV_ASSIGN_OR_RETURN(Stmt s, PrepareBound(false, text, args...));
    return Rows(this, std::move(s), ConnLock());
  }

  // Statements outside a transaction; each waits for the connection and
  // gives ErrNestedUse when this thread holds it already.
  template <class... Args>
  Result<ExecResult> Exec(Sql sql, const Args&... args) {
    QV_ASSIGN_OR_RETURN(ConnLock l, AcquireConn(sql.where));
    AssertConnHeld();
    return ExecLocked(sql.text, args...);
  }
  // The rows own the connection until closed: read them to the end.
  template <class... Args>
  Result<Rows> Query(Sql sql, const Args&... args) {
    QV_ASSIGN_OR_RETURN(ConnLock l, AcquireConn(sql.where));
    AssertConnHeld();
    QV_ASSIGN_OR_RETURN(Stmt s, PrepareBound(false, sql.text, args...));
    return Rows(this, std::move(s), std::move(l));
  }
  template <class... Args>
  Row QueryRow(Sql sql, const Args&... args) {
    auto l = AcquireConn(sql.where);
    if (!l) return Row(l.error());
    AssertConnHeld();
    auto s = PrepareBound(true, sql.text, args...);
    if (!s) return Row(s.error());
    return FirstRowLocked(*s);
  }

  // ErrNestedUse (and the debug-build assertion) when this thread holds the
  // connection; for work that will need it before it is done.
  Status CheckNotHeld(std::source_location where = std::source_location::current()) const;

  // Runs a script of several statements without arguments (the schema).
  Status ExecScript(Sql sql);

  // Grows whenever the database may have changed through this connection:
  // after a statement that is not read-only and at the end of every
  // transaction. Equal counts before and after a read mean that nothing was
  // written in between by this process.
  uint64_t WriteCount() const { return writes_.load(std::memory_order_acquire); }

  // The last error of the connection; call with the lock held.
  Error LastError(int rc) const;

 private:
  friend class ConnLock;
  friend class Rows;
  friend class Tx;
  explicit Db(sqlite3* h) : h_(h) {}

  // Takes the connection lock for `where`, recording this thread as its
  // owner; ErrNestedUse (without waiting) when this thread owns it already.
  Result<ConnLock> AcquireConn(std::source_location where);
  // The nested-use error for `where`, asserted in a debug build.
  Error NestedUse(std::source_location where) const;
  // Tells the analysis that this thread holds conn_mu_ through a ConnLock
  // (its own, or the Tx's or Rows' it runs in), which it cannot follow; a
  // debug build checks the owner.
  void AssertConnHeld() const ASSERT_CAPABILITY(conn_mu_) {
    assert(owner_.load(std::memory_order_acquire) == std::this_thread::get_id());
    conn_mu_.AssertHeld();
  }
  // Gives the lock back (ConnLock).
  void ReleaseConn();

  struct Hot {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;  // guarded by conn_mu_: a user holds it
  };

  // The hot statement for `text` when it is free, else a one-off one.
  Result<Stmt> PrepareLocked(std::string_view text) REQUIRES(conn_mu_);

  // `borrow`: the arguments outlive every step of the statement (single
  // statements run to completion inside the call), so texts are not copied.
  template <class... Args>
  Result<Stmt> PrepareBound(bool borrow, std::string_view text, const Args&... args)
      REQUIRES(conn_mu_) {
    QV_ASSIGN_OR_RETURN(Stmt s, PrepareLocked(text));
    if (borrow) s.BorrowText();
    int i = 0;
    int rc = SQLITE_OK;
    ((rc == SQLITE_OK ? (rc = s.Bind(++i, args)) : rc), ...);
    if (rc != SQLITE_OK) return base::Fail(LastError(rc));
    return s;
  }

  template <class... Args>
  Result<ExecResult> ExecLocked(std::string_view text, const Args&... args) REQUIRES(conn_mu_) {
    QV_ASSIGN_OR_RETURN(Stmt s, PrepareBound(true, text, args...));
    return StepExecLocked(s);
  }
  Result<ExecResult> StepExecLocked(Stmt& s) REQUIRES(conn_mu_);
  Row FirstRowLocked(Stmt& s) REQUIRES(conn_mu_);

  // Called with the connection lock held, after `s` ran.
  void NoteStatement(sqlite3_stmt* s) {
    if (!sqlite3_stmt_readonly(s)) NoteWrite();
  }
  void NoteWrite() { writes_.fetch_add(1, std::memory_order_acq_rel); }

  sqlite3* h_;
  std::atomic<uint64_t> writes_{0};
  // The connection itself; see the file comment. Taken and given back by
  // AcquireConn/ReleaseConn on behalf of a ConnLock that may move between
  // scopes (a Tx, Rows), which the static analysis cannot follow.
  base::Mutex conn_mu_;
  // The thread that holds conn_mu_ (none when free): written by the owner
  // only, so a thread that reads its own id here does hold the lock.
  std::atomic<std::thread::id> owner_{};
  std::source_location held_at_;  // where the owner took it; owner only
  // Filled by PrepareHot before sharing, read-only afterwards; the `busy`
  // flags inside are guarded by conn_mu_.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Hot>, TextHash, std::equal_to<>> hot_;
  // The kept statements; read and changed only by the connection's owner
  // (conn_mu_, which the analysis cannot follow through AcquireConn).
  static constexpr size_t kKeptStatements = 128;
  struct Kept : Hot {
    uint64_t used = 0;  // kept_clock_ at the last use
  };
  std::unordered_map<std::string, std::unique_ptr<Kept>, TextHash, std::equal_to<>> kept_
      GUARDED_BY(conn_mu_);
  uint64_t kept_clock_ GUARDED_BY(conn_mu_) = 0;
  // Prepares `text` for one use.
  Result<Stmt> PrepareOnceLocked(std::string_view text) REQUIRES(conn_mu_);
  // Finalises the least recently used free kept statement; false when every
  // one is in use.
  bool DropKeptLocked() REQUIRES(conn_mu_);
};

}  // namespace quorvel::cache
