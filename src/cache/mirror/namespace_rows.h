// Mirror rows of namespace changes: taking paths out of the mirror, giving
// an inode another name, moving an entry to another path and patching an
// inode's attributes. Every function runs inside the caller's transaction
// (the write-back's, or a rename's) and stops at the first failing
// statement, whose error it returns; the caller then rolls back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/error.h"
#include "cache/db/db.h"

namespace quorvel::cache {

// The folder holding the normalised `path` gained or lost that name at
// `now`, as a local disk counts it: its mtime and ctime move to `now`, its
// link count by `subdirs` (+1 for a folder made in it, -1 for one taken
// out), and its listing stamp to `now` when it had one. Nothing happens to
// a folder the mirror has no row of.
Status FolderChangedTx(Tx& tx, std::string_view path, int64_t now, int subdirs = 0);

// The mtime of the directory the normalised path names; none when the
// mirror has no directory there.
Result<std::optional<int64_t>> FolderMtimeTx(Tx& tx, std::string_view path);

// Whether the normalised path names a directory in the mirror.
Result<bool> IsDirTx(Tx& tx, std::string_view path);

// Takes the normalised path (with `subtree`, also every path below it) out
// of the mirror and records the path itself as absent at `now`; the
// parent changes as FolderChangedTx says. An inode no
// remaining entry names goes; an inode still named elsewhere (a hard link
// outside what was removed) keeps its row, loses one link per removed
// name (never going below one) and its ctime moves to `now`.
Status RemoveFromMirrorTx(Tx& tx, std::string_view path, bool subtree, int64_t now);

// Deletes the entry of the normalised path and, when no other entry names
// it, its inode; no absence is recorded and no listing stamp moves. Nothing
// happens when the path has no entry.
Status DropPathTx(Tx& tx, std::string_view path);

// Deletes the entry of the normalised path and every entry below it. Inode
// rows are left to the caller.
Status DeleteSubtreeTx(Tx& tx, std::string_view path);

// The same, and then each inode that lost names here but is still named
// elsewhere loses those links (never going below one); inodes no entry
// names any more are left to the caller. For a path that is going away for
// good (the target a rename replaces).
Status DeleteSubtreeUnlinkTx(Tx& tx, std::string_view path);

// Gives the inode `inode_id` the normalised path as one more name at `now`:
// the path's entry names it (replacing what the path named, which is left
// to the caller), the inode counts one more link and its ctime moves to
// `now`, and a recorded absence of the path is forgotten.
Status AddNameTx(Tx& tx, std::string_view path, std::string_view inode_id, int64_t now);

// The entry of the normalised path `from` becomes the entry of `to` (its
// parent and name with it), naming the same inode. What `to` held must be
// gone already; nothing below `from` moves.
Status MoveEntryTx(Tx& tx, std::string_view from, std::string_view to);

// MoveEntryTx for a directory: the entry of `from` and every entry below
// it move below `to` (paths and parents rewritten, listing stamps kept),
// and recorded absences at or below `to` are forgotten. What `to` held must
// be gone already.
Status MoveSubtreeTx(Tx& tx, std::string_view from, std::string_view to);

// Whether the mirror can move the directory `path` by itself: every
// directory at or below it has a complete listing (of any age).
Result<bool> SubtreeMovableTx(Tx& tx, std::string_view path);

// The paths at or below the normalised `path` whose entries name an inode
// made here that the service has not named yet, in path order.
Result<std::vector<std::string>> PendingPathsAtOrBelow(Db& db, std::string_view path);

// Applies an attribute change to the inode the path names, one statement
// per field the patch sets (mode masked to its permission bits, uid, gid,
// flags, mtime, atime, the attribute set; "{}" for an empty set), then sets
// ctime to `now`. ErrNoRows when the path has no entry.
Status PatchLocalMetaTx(Tx& tx, std::string_view path, int64_t now, const api::MetaPatch& patch);

}  // namespace quorvel::cache
