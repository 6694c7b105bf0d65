// The mirror database's schema and its migrations, and the preparing of
// hot statements: the texts each table's owner prepares once at open.
//
// A hot statement is found by its exact text: callers use their owner's
// constants so that a lookup never misses by a stray space.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/db/db.h"

namespace quorvel::cache {

// Every table and index, created only when missing: running it on an
// existing database keeps its contents.
extern const std::string_view kSchema;

// Columns that databases written by earlier versions may lack, as
// (table, column, declaration); added by Open when missing.
struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view decl;
};
extern const std::array<ColumnMigration, 7> kColumnMigrations;

// Adds to `table` each of `columns` (name, declaration) it lacks; columns it
// has are left alone. The first failure is returned.
Status EnsureColumns(Db& db, std::string_view table,
                     const std::vector<std::pair<std::string_view, std::string_view>>& columns);

// Creates the tables that are missing and adds the migrated columns a
// database written by an earlier version lacks: "cache: init schema: ..."
// or "cache: migrate schema: ...".
Status MigrateSchema(Db& db);

// Prepares `texts` once, so that a statement with one of these exact texts
// never compiles again; each owner of a table passes its hot statements:
// "cache: prepare hot stmt: <cause>".
Status PrepareHotStmts(Db& db, std::span<const std::string_view> texts);

}  // namespace quorvel::cache
