// Writing node rows: service records into the entries and inodes tables,
// removal of inode rows no path names, the placeholder root and the
// directory-listing stamps. Every function taking a Tx runs inside the
// caller's transaction and stops at the first failing statement, whose error
// it returns (the caller then rolls back).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "cache/db/db.h"

namespace quorvel::cache {

// Writes one service record: upserts its inode (keeping the row's ino),
// upserts its entry with fetched_at_ns = `fetched_ns` (keeping
// dir_listed_at_ns) and forgets a recorded absence of its path. The record's
// path fields are stored as given. The inode row the path named before is
// left for PruneInodesTx/OrphanCleanup.
Status UpsertEntry(Tx& tx, int64_t fetched_ns, const api::Entry& e);

// Removes every inode row that no entry names.
Status OrphanCleanup(Tx& tx);

// Removes, of `inode_ids`, the inode rows no entry names any more; empty ids
// are skipped.
Status PruneInodesTx(Tx& tx, const std::vector<std::string>& inode_ids);

// Makes sure "/" has a row: repairs a root row with another parent or name,
// or writes the placeholder root (never confirmed: fetched_at_ns 0).
Status EnsureRoot(Db& db);

// The record of the placeholder root.
api::Entry PlaceholderRoot();

// Sets the directory's listing stamp.
Status SetDirListedTx(Tx& tx, std::string_view path, int64_t now);
// Moves the listing stamp of the path's parent to `now`, but only when the
// parent was listed before: an unlisted directory stays unlisted.
Status BumpParentListedTx(Tx& tx, std::string_view path, int64_t now);

}  // namespace quorvel::cache
