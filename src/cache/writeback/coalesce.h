// Coalescing: how a new local change folds into the journal rows of its
// path that are not yet on their way to the service. A pure function over
// those rows; Journal::CoalesceTx reads them, calls it and applies the
// result in the caller's transaction.
//
// The rules, by the kind of the new change (only the rows queued after the
// path's last "delete" row, or the "move" of a folder to it, are ever
// looked at: the rows before it belong to an earlier life of the path,
// which a queued "link" or "move" may still need):
//
//   "file"    earlier "file" rows are dropped, except those queued before a
//             "link" row that names the path as its target (the link needs
//             the file to exist on the service first); the new row takes
//             over the "expectedOid" of the first row it replaces
//   "meta"    overlaid onto the latest creating row (rewritten in place, no
//             new row), unless it sets times of a folder (changes below the
//             folder would stamp it again on the service); else merged
//             with the latest "meta" row, every
//             earlier "meta" row is dropped and the merged row inserted;
//             else inserted unchanged
//   "delete"  of a link target, or of a name whose inode has another name
//             (its content and attributes are those of the other names
//             too, so its queued writes must still reach the service):
//             nothing is dropped and the delete inserted; of a path created
//             locally: every row is dropped and nothing inserted (the
//             service never hears of the path); otherwise the "file" and
//             "meta" rows are dropped and the delete inserted
//   others    inserted unchanged
//
// Payloads that do not parse are skipped as described per rule; they never
// make coalescing fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"

namespace quorvel::cache {

// One journal row of a path as coalescing sees it.
struct JournalRow {
  int64_t seq = 0;
  std::string kind;
  std::string payload;  // the JSON form of the change record
  int64_t size = 0;     // the row's size column (staged bytes)
  // The flusher has claimed the row before: the service may have applied
  // it, even if the row is queued again.
  bool sent = false;
};

// What coalescing decided.
struct Coalesced {
  // Rows to delete (seq ascending).
  std::vector<int64_t> drop;
  // A row whose payload is rewritten in place (its kind and size stay).
  std::optional<JournalRow> rewrite;
  // Whether the change is queued as a new row, and the record it stores.
  bool insert = false;
  api::SnapshotEntry store;
};

// Where the path's current life began, as far as the journal knows.
struct PathOrigin {
  // A queued row created the path here (a creating kind other than "file",
  // or a "file" row that expects no content on the service), and none was
  // ever sent: the service cannot know the path.
  bool created_locally = false;
  // A queued "link" row names the path as its target.
  bool link_target = false;
};

// True for the eight kinds that create a path: "file", "dir", "symlink",
// "char", "block", "fifo", "socket", "link".
bool IsCreatingKind(std::string_view kind);

// `rows`: the path's rows with flushing=0, seq ascending. `link_seq`: the
// largest seq of a queued "link" row naming the path as its target, 0 when
// there is none. `named`: the mirror's entry of the path names an inode the
// service gave its id (an exclusive create makes the file there at once):
// then no row created the path here, whatever its content expects.
PathOrigin OriginOf(std::span<const JournalRow> rows, int64_t link_seq, bool named = false);

// Folds `change` (its path normalised) into `rows` (as for OriginOf).
// `shared`: the mirror's entry of the path names an inode that another
// entry names too (a hard link of it stays when the path goes).
Coalesced Coalesce(std::span<const JournalRow> rows, int64_t link_seq,
                   const api::SnapshotEntry& change, bool named = false, bool shared = false);

// Overlays a "meta" change onto a stored change record: mode, uid, gid and
// flags when set, mtime and atime when not empty, and the attribute set as
// a whole when the change carries one.
void OverlayMeta(const api::SnapshotEntry& meta, api::SnapshotEntry* stored);

}  // namespace quorvel::cache
