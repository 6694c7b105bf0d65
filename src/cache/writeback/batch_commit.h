// Applying and committing a batch of journal rows: the snapshot request
// with its rebase on conflict, and the transaction that takes the accepted
// rows out of the journal and writes the service's answer into the mirror.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/source.h"
#include "api/types.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvel::cache {

class Db;
class Journal;
class Tx;

// The message sent with every snapshot request.
inline constexpr std::string_view kSnapshotMessage = "quorvel mount";
// Snapshot requests per batch at most: the first try and four retries.
inline constexpr int kMaxSnapshotRequests = 5;
// Entry lookups running at once while rebasing.
inline constexpr int kRebaseLookups = 32;

// Sends `entries` in one snapshot request. On a conflict the file changes
// are rebased onto the service's current content (Rebase) and sent again,
// at most kMaxSnapshotRequests requests in all; a conflict on the last one
// fails with "snapshot: conflict persisted after 5 retries". Any other
// error is returned at once.
base::Result<api::SnapshotResult> ApplyBatch(const base::Context& ctx, api::Source& src,
                                             std::vector<api::SnapshotEntry> entries);

// A copy of `entries` whose "file" changes expect the content their path
// holds when the service reaches them: what an earlier change of the batch
// left there ("" after a removal of the path or a directory above it, the
// earlier write's content, the target's content after a link), else what
// the service holds now ("" when it has none or no such path), counting a
// write of the batch through another name of the same inode. Other kinds
// are unchanged. Looks the paths up kRebaseLookups at a time; the first
// lookup error is returned (and cancels the others), and a context that
// ends before every path was looked up fails the rebase with its error.
base::Result<std::vector<api::SnapshotEntry>> Rebase(
    const base::Context& ctx, api::Source& src, const std::vector<api::SnapshotEntry>& entries);

// One transaction: deletes the rows `seqs` (claimed or not) with their chunk
// references, then writes each entry of the service's answer into the
// mirror (ReconcileTx), except for paths that still have journal rows, or
// whose inode has them under another name (a later local change the mirror
// shows already), and paths a queued move takes elsewhere (the mirror shows
// them under the new name). Rolled back on any error.
base::Status CommitFlushed(Db& db, Journal& journal, std::span<const int64_t> seqs,
                           const std::vector<api::Entry>& entries, int64_t now);

// Writes one service record for its path. When the path names another
// inode id (one created here, "pending:..."), every name of that local
// inode moves to the service's id at once: the kernel-visible inode number
// stays when the service's id is new to the mirror or held by no name (the
// file a local one replaced at its name); when a name holds the service's
// id already, the names join that row (and its number).
base::Status ReconcileTx(Tx& tx, int64_t now, const api::Entry& e);

}  // namespace quorvel::cache
