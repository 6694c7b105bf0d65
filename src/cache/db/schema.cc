/*
 * Brings the database to the current table layout and prepares given statement texts ahead of use.
 * MigrateSchema works in a fixed order: kSchema creates what is absent, EnsureColumns adds listed
 * columns that an older table lacks, and kAfterColumns then builds on those columns. The first
 * failure stops it, and since work already done is skipped, a later run can carry on from there.
 * PrepareHotStmts needs the tables and columns its texts name to exist already, because SQLite
 * checks them when it compiles.
 */
#include "cache/db/schema.h"

#include <fmt/format.h>

#include <set>
#include <string>

namespace quorvel::cache {

// IF NOT EXISTS leaves an existing table as it is, so a column added here reaches older databases
// only through kColumnMigrations. An index on such a column belongs in kAfterColumns: here it
// would fail on an older table that still lacks the column.
const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS inodes (
  ino INTEGER PRIMARY KEY AUTOINCREMENT,
  inode_id TEXT UNIQUE NOT NULL,
  kind TEXT NOT NULL,
  mode INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  gid INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  xattrs TEXT NOT NULL DEFAULT '{}',
  blob_oid TEXT,
  target TEXT,
  dev_major INTEGER,
  dev_minor INTEGER,
  encoding TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  mime TEXT NOT NULL,
  binary INTEGER NOT NULL,
  nlink INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  atime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  crtime_ns INTEGER NOT NULL,
  lc_message TEXT,
  lc_author TEXT,
  lc_at_ns INTEGER NOT NULL,
  changed_seq INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS entries (
  path TEXT PRIMARY KEY,
  parent_path TEXT NOT NULL,
  name TEXT NOT NULL,
  inode_id TEXT NOT NULL REFERENCES inodes(inode_id) ON DELETE CASCADE,
  fetched_at_ns INTEGER NOT NULL,
  dir_listed_at_ns INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS entries_parent_idx ON entries(parent_path);
CREATE INDEX IF NOT EXISTS entries_inode_idx ON entries(inode_id);
CREATE TABLE IF NOT EXISTS negatives (
  path TEXT PRIMARY KEY,
  fetched_at_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blobs (
  oid TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  last_access_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS journal (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  parent TEXT NOT NULL,
  kind TEXT NOT NULL,
  oid TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  payload TEXT NOT NULL,
  created_ns INTEGER NOT NULL,
  flushing INTEGER NOT NULL DEFAULT 0,
  sent INTEGER NOT NULL DEFAULT 0,
  target TEXT
);
CREATE INDEX IF NOT EXISTS journal_path_idx ON journal(path);
CREATE INDEX IF NOT EXISTS journal_kind_idx ON journal(kind);
CREATE TABLE IF NOT EXISTS journal_blobs (
  seq INTEGER NOT NULL,
  oid TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS journal_blobs_seq_idx ON journal_blobs(seq);
CREATE INDEX IF NOT EXISTS journal_blobs_oid_idx ON journal_blobs(oid);
CREATE TABLE IF NOT EXISTS journal_rejected (
  seq INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  payload TEXT NOT NULL,
  reason TEXT NOT NULL,
  rejected_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS journal_rejected_blobs (
  seq INTEGER NOT NULL,
  oid TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Each declaration matches the one in kSchema, so new and migrated tables agree. SQLite accepts a
// NOT NULL column in ALTER TABLE only with a non-null default, which existing rows then take.
const std::array<ColumnMigration, 7> kColumnMigrations = {{
    {"inodes", "dev_major", "INTEGER"},
    {"inodes", "dev_minor", "INTEGER"},
    {"inodes", "encoding", "TEXT NOT NULL DEFAULT ''"},
    {"inodes", "changed_seq", "INTEGER NOT NULL DEFAULT 0"},
    {"journal", "flushing", "INTEGER NOT NULL DEFAULT 0"},
    {"journal", "sent", "INTEGER NOT NULL DEFAULT 0"},
    {"journal", "target", "TEXT"},
}};

// Run once the columns exist: the index on a "link" row's target, and the
// targets of link rows written before the column was (its payload holds it).
constexpr std::string_view kAfterColumns = R"sql(
CREATE INDEX IF NOT EXISTS journal_target_idx ON journal(target) WHERE target IS NOT NULL;
UPDATE journal SET target=json_extract(payload,'$.target')
  WHERE kind='link' AND target IS NULL AND json_valid(payload);
)sql";

Status EnsureColumns(Db& db, std::string_view table,
                     const std::vector<std::pair<std::string_view, std::string_view>>& columns) {
  // The table name comes from the fixed migration list, never from outside.
  std::set<std::string, std::less<>> have;
  {
    // The rows hold the connection until Next reaches the end; an ALTER TABLE started before that
    // would fail with ErrNestedUse.
    QV_ASSIGN_OR_RETURN(Rows rows, db.Query(fmt::format("PRAGMA table_info({})", table)));
    while (true) {
      QV_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      // Column 1 of table_info is the column's name. The set needs its own copy, since the row's
      // text does not outlast the next step.
      have.insert(rows.Text(1));
    }
  }
  for (const auto& [name, decl] : columns) {
    // A journal table that has flushing but neither sent nor target gets two ALTERs, and none on
    // the next run.
    if (have.contains(name)) continue;
    QV_TRY(db.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, name, decl)));
  }
  return {};
}

Status MigrateSchema(Db& db) {
  if (auto st = db.ExecScript(kSchema); !st) {
    return base::Fail(base::Wrap(st.error(), "cache: init schema"));
  }
  // A table that is new to kColumnMigrations must be added to this list too, or its columns are
  // skipped without an error.
  for (std::string_view table : {"inodes", "journal"}) {
    std::vector<std::pair<std::string_view, std::string_view>> cols;
    for (const ColumnMigration& m : kColumnMigrations) {
      if (m.table == table) cols.emplace_back(m.column, m.decl);
    }
    if (auto st = EnsureColumns(db, table, cols); !st) {
      return base::Fail(base::Wrap(st.error(), "cache: migrate schema"));
    }
  }
  if (auto st = db.ExecScript(kAfterColumns); !st) {
    return base::Fail(base::Wrap(st.error(), "cache: migrate schema"));
  }
  return {};
}

Status PrepareHotStmts(Db& db, std::span<const std::string_view> texts) {
  auto prepare = [&](std::string_view text) -> Status {
    if (auto st = db.PrepareHot(text); !st)
      return base::Fail(base::Wrap(st.error(), "cache: prepare hot stmt"));
    return {};
  };
  // Stops at the first text that fails; the texts before it stay prepared.
  for (std::string_view text : texts) QV_TRY(prepare(text));
  return {};
}

}  // namespace quorvel::cache
