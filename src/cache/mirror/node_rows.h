// Writing node rows: service records into the entries and inodes tables,
// the rebinding of a path's names to the inode id the service gave it,
// removal of inode rows no path names, recorded absences, the placeholder
// root and the listing and fetch stamps. Every function taking a Tx runs
// inside the caller's transaction and stops at the first failing statement,
// whose error it returns (the caller then rolls back).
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
// Removes the inode row of `inode_id` (the empty id too) when no entry names
// it; whether a row went.
Result<bool> PruneInodeTx(Tx& tx, std::string_view inode_id);

// Rebinding names to the service's inode id, as a flushed record brings it.
//
// Writes an inode row of `inode_id` that holds nothing yet (an empty file of
// one link, every stamp 0) for names to move to before the record is
// written over it.
Status InsertPlaceholderInodeTx(Tx& tx, std::string_view inode_id);
// Every entry naming `from_id` names `to_id` instead.
Status RenameInodeOfEntriesTx(Tx& tx, std::string_view from_id, std::string_view to_id);
// The entry of `path` (as stored) names `inode_id`.
Status SetEntryInodeTx(Tx& tx, std::string_view path, std::string_view inode_id);
// Gives the inode row of `inode_id` the inode number `ino`.
Status SetInodeNumberTx(Tx& tx, std::string_view inode_id, int64_t ino);

// Records the path as absent at `now`.
Status RecordAbsenceTx(Tx& tx, std::string_view path, int64_t now);
// Forgets a recorded absence of the path.
Status ForgetAbsenceTx(Tx& tx, std::string_view path);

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
// After a walk of the whole tree: the listing stamp of the root and of every
// directory, then the root's fetch stamp, are set to `stamp`.
Status StampWalkedTreeTx(Tx& tx, int64_t stamp);

}  // namespace quorvel::cache
