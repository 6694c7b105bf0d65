// Mirror rows of local changes: the small reads and writes that the write
// handles and the namespace changes share. Functions taking a Tx run inside
// the caller's transaction; the others take the connection for one
// statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cache/db.h"
#include "cache/mirror.h"
#include "cache/node.h"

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

}  // namespace quorvel::cache
