// Mirror rows of local changes: the small reads and writes that the write
// handles and the namespace changes share. Functions taking a Tx run inside
// the caller's transaction; the others take the connection for one
// statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cache/db/db.h"
#include "cache/mirror/local_changes.h"
#include "cache/mirror/mirror.h"
#include "cache/mirror/node.h"

namespace quorvel::cache {

// The node of the normalised path as the mirror holds it; none when it has
// no row or the read fails (a read-back after a committed change, where a
// missing answer is not an error).
std::optional<Node> Peek(Mirror& mirror, std::string_view path);

// The node of the normalised path; ErrNotFound when the mirror has no row,
// a database error as it is.
base::Result<Node> QueryAfterApply(Mirror& mirror, std::string_view path);

// The inode id the path's entry names; ErrNoRows when it has no entry.
base::Result<std::string> InodeIdForPathTx(Tx& tx, std::string_view path);

// The inode id for a path created here: "pending:" + path, unless an entry
// of another path still names that id (a hard link made before the path
// was removed and created again), in which case a fresh id "pending:" +
// path + "#" + a number no inode row holds yet. So a new file never takes
// over the inode that another name still shows.
base::Result<std::string> FreshPendingIdTx(Tx& tx, std::string_view path);

// The mirror row of a file created here (no journal row: the file reaches
// the service with its first commit). Counts as a local mutation, so a
// background answer requested before it is not applied over it. In one
// transaction: the normalised path gets a "file" entry of `mode` at `now`
// whose inode id is FreshPendingIdTx's (never another name's inode); the
// inode the path named before is removed when no other entry names it; the
// parent's listing is marked as changed. Returns the new node.
base::Result<Node> InsertPending(Db& db, Mirror& mirror, LocalChanges& changes,
                                 std::string_view path, uint32_t mode, int64_t now);

// Takes out of the mirror every file created here that no queued journal
// row brings to the service: the remains of a creation a crash cut short
// before its first commit (its bytes, if any, were saved to lost+found
// with the staging files). A file row or a link row at the path keeps it.
// Such a row would otherwise outlive the drain where a queued removal of
// an earlier file of that name pins the path, and show a file the service
// never gets. Run by Cache::Open before anything else reads the mirror.
// Returns how many paths were taken out.
base::Result<int> DropCreationsCutShort(Db& db, int64_t now);

// The mirror side of a file commit.
struct LocalWrite {
  std::string oid;       // the content's (or manifest's) id
  std::string encoding;  // "" or "chunked"
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  std::optional<int64_t> atime_ns;  // none: the access time stays
};

// Writes a commit into the inode the normalised path names: kind "file",
// the content, no link target, the times. ErrNoRows when the path has no
// entry.
base::Status StampLocalWriteTx(Tx& tx, std::string_view path, const LocalWrite& w);

}  // namespace quorvel::cache
