// Mirror rows of local changes: the small reads and writes that the write
// handles, the namespace changes and the write-back share. Functions taking
// a Tx run inside the caller's transaction; the others take the connection
// for one statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// transaction: the normalised path gets a "file" entry of `mode` and
// `owner` at `now` whose inode id is FreshPendingIdTx's (never another name's inode); the
// inode the path named before is removed when no other entry names it; the
// parent changes as FolderChangedTx says. Returns the new node.
base::Result<Node> InsertPending(Db& db, Mirror& mirror, LocalChanges& changes,
                                 std::string_view path, uint32_t mode, int64_t now,
                                 Owner owner = {});

// The paths of the files created here that no answer of the service has
// named yet (their inode id is still a pending one). The rows are read to
// the end before it returns.
base::Result<std::vector<std::string>> PendingFilePathsTx(Tx& tx);

// The inode the path's entry (as stored) names: its id and inode number;
// none when the path has no entry or its inode no row.
struct PathInode {
  std::string inode_id;
  int64_t ino = 0;
};
base::Result<std::optional<PathInode>> InodeOfPathTx(Tx& tx, std::string_view path);

// Whether an inode row of `inode_id` exists.
base::Result<bool> InodeExistsTx(Tx& tx, std::string_view inode_id);

// How many entries name the inode numbered `ino`.
base::Result<int64_t> NameCountOfIno(Db& db, uint64_t ino);

// Another path whose entry names the inode of the normalised path's (the
// first by path); ErrNoRows when there is none, a database error as it is.
base::Result<std::string> OtherNameOf(Db& db, std::string_view path);

// Whether another entry names the inode of the normalised path's entry
// (false when the path has none).
base::Result<bool> HasOtherNameTx(Tx& tx, std::string_view path);
// The journal row that holds the latest change made here to an inode (its
// content, attributes or names), whichever name it came through: noted for
// the inode of the normalised path's entry (nothing when it has none), and
// read back (0 when none was noted).
base::Status NoteInodeChangeTx(Tx& tx, std::string_view path, int64_t seq);
base::Result<int64_t> InodeChangeSeqTx(Tx& tx, std::string_view path);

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
