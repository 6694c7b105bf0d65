// A thin RAII layer over the SQLite C API for the server's database: a
// connection, prepared statements with bound parameters, and transactions
// that roll back unless committed.
//
// Every value from a request reaches SQL only through Bind(); statement texts
// are constants of this folder.
//
// Statements are prepared once per text and reused (reset when a Stmt
// ends). Not thread-safe by itself: the Store serialises all use of one Db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::server {

class Db;

// One prepared statement. Bind parameters are 1-based as in SQLite.
class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // False when preparing failed; error() then says why.
  bool ok() const { return stmt_ != nullptr; }

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& BindNull(int i);
  template <class T>
  Stmt& Bind(int i, const std::optional<T>& v) {
    return v ? Bind(i, *v) : BindNull(i);
  }

  // Steps once: true with a row, false when done; an error otherwise.
  base::Result<bool> Step();
  // Runs to completion, ignoring rows.
  base::Status Run();
  // Resets for another run (bindings are kept until rebound).
  void Reset();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt(int col) const;

  base::Error error() const;

 private:
  Db& db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;  // borrowed from the Db's cache, returned on destruction
  std::string sql_;
  int bind_rc_ = 0;  // first failing bind, reported by Step
};

class Db {
 public:
  // Opens (creating) the database file with WAL, foreign keys and a busy
  // timeout.
  static base::Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one or more statements without parameters (schema, pragmas).
  base::Status Exec(std::string_view sql);
  int64_t LastInsertId() const;
  int Changes() const;
  sqlite3* raw() const { return db_; }
  base::Error LastError(std::string_view what) const;

 private:
  friend class Stmt;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  explicit Db(sqlite3* db) : db_(db) {}
  // A prepared statement for `sql`: the cached one when it is free (sets
  // *cached), else a fresh one the caller finalizes. The cache holds one
  // statement per text; the texts are the constants of this folder, so it
  // stays small.
  sqlite3_stmt* Acquire(const std::string& sql, bool* cached);
  void Release(sqlite3_stmt* stmt, const std::string& sql, bool cached);

  sqlite3* db_;
  std::unordered_map<std::string, Cached> cache_;
};

// BEGIN IMMEDIATE on construction; rolls back on destruction unless
// Commit() succeeded.
class Tx {
 public:
  explicit Tx(Db& db);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  base::Status status() const { return begin_; }
  base::Status Commit();

 private:
  Db& db_;
  base::Status begin_;
  bool done_ = false;
};

}  // namespace quorvel::server
