#include "cache/writeback/coalesce.h"

#include <algorithm>
#include <array>

namespace quorvel::cache {

namespace {

std::optional<api::SnapshotEntry> Parse(const std::string& payload) {
  auto e = api::DecodeJson<api::SnapshotEntry>(payload);
  if (!e) return std::nullopt;
  return std::move(*e);
}

// The seq of the path's last "delete" row, or of a "move" row that brought
// a folder to it: 0 when there is none.
int64_t LastDelete(std::span<const JournalRow> rows) {
  int64_t last = 0;
  for (const JournalRow& r : rows) {
    if (r.kind == "delete" || r.kind == "move") last = r.seq;
  }
  return last;
}

// The rows of the path's current life: those after its last "delete" (or
// the "move" that began it).
std::span<const JournalRow> Live(std::span<const JournalRow> rows) {
  int64_t last = LastDelete(rows);
  auto it =
      std::find_if(rows.begin(), rows.end(), [&](const JournalRow& r) { return r.seq > last; });
  return rows.subspan(static_cast<size_t>(it - rows.begin()));
}

}  // namespace

bool IsCreatingKind(std::string_view kind) {
  static constexpr std::array<std::string_view, 8> kCreating = {"file",  "dir",  "symlink", "char",
                                                                "block", "fifo", "socket",  "link"};
  return std::find(kCreating.begin(), kCreating.end(), kind) != kCreating.end();
}

void OverlayMeta(const api::SnapshotEntry& meta, api::SnapshotEntry* stored) {
  if (meta.mode) stored->mode = meta.mode;
  if (meta.uid) stored->uid = meta.uid;
  if (meta.gid) stored->gid = meta.gid;
  if (meta.flags) stored->flags = meta.flags;
  if (!meta.mtime.empty()) stored->mtime = meta.mtime;
  if (!meta.atime.empty()) stored->atime = meta.atime;
  if (meta.xattrs) stored->xattrs = meta.xattrs;
}

PathOrigin OriginOf(std::span<const JournalRow> rows, int64_t link_seq, bool named) {
  PathOrigin o;
  o.link_target = link_seq > LastDelete(rows);
  if (named) return o;
  for (const JournalRow& r : Live(rows)) {
    if (r.sent && IsCreatingKind(r.kind)) {
      // Perhaps created there already; a removal must be sent.
      o.created_locally = false;
      return o;
    }
    if (r.kind == "file") {
      auto e = Parse(r.payload);
      if (e && e->expected_oid && e->expected_oid->empty()) o.created_locally = true;
    } else if (r.kind != "meta" && IsCreatingKind(r.kind)) {
      o.created_locally = true;
    }
  }
  return o;
}

Coalesced Coalesce(std::span<const JournalRow> rows, int64_t link_seq,
                   const api::SnapshotEntry& change, bool named, bool shared) {
  Coalesced out;
  out.store = change;
  std::span<const JournalRow> live = Live(rows);

  if (change.kind == "file") {
    // A file row queued before a link to the path stays: the link needs
    // the file on the service first.
    for (const JournalRow& r : live) {
      if (r.kind == "file" && r.seq > link_seq) out.drop.push_back(r.seq);
    }
    if (!out.drop.empty()) {
      // The new row replaces the dropped ones, so it expects what the
      // service held before the first of them.
      auto first = std::find_if(live.begin(), live.end(),
                                [&](const JournalRow& r) { return r.seq == out.drop.front(); });
      if (auto e = Parse(first->payload); e && e->expected_oid) {
        out.store.expected_oid = e->expected_oid;
      }
      // Attributes a change of attributes folded into the dropped rows
      // (fchown, fsetxattr while the file was open) stay, unless the new
      // row sets them itself.
      api::SnapshotEntry carried;
      for (const JournalRow& r : live) {
        if (std::find(out.drop.begin(), out.drop.end(), r.seq) == out.drop.end()) continue;
        if (auto e = Parse(r.payload)) OverlayMeta(*e, &carried);
      }
      if (!out.store.uid) out.store.uid = carried.uid;
      if (!out.store.gid) out.store.gid = carried.gid;
      if (!out.store.flags) out.store.flags = carried.flags;
      if (!out.store.xattrs) out.store.xattrs = carried.xattrs;
      if (out.store.atime.empty()) out.store.atime = carried.atime;
    }
    out.insert = true;
    return out;
  }

  if (change.kind == "meta") {
    auto creating = std::find_if(live.rbegin(), live.rend(),
                                 [](const JournalRow& r) { return IsCreatingKind(r.kind); });
    // A folder's times set after it was made would be undone on the
    // service by the changes queued below it since (each one stamps its
    // parent): they travel in a row of their own, after those.
    const bool dir_times = creating != live.rend() && creating->kind == "dir" &&
                           (!change.mtime.empty() || !change.atime.empty());
    if (creating != live.rend() && !dir_times) {
      if (auto e = Parse(creating->payload)) {
        OverlayMeta(change, &*e);
        out.rewrite = JournalRow{creating->seq, creating->kind, api::EncodeJson(*e), creating->size,
                                 creating->sent};
        return out;
      }
    }
    auto meta = std::find_if(live.rbegin(), live.rend(),
                             [](const JournalRow& r) { return r.kind == "meta"; });
    if (meta != live.rend()) {
      if (auto e = Parse(meta->payload)) {
        OverlayMeta(change, &*e);
        e->path = change.path;
        e->kind = "meta";
        out.store = std::move(*e);
        for (const JournalRow& r : live) {
          if (r.kind == "meta") out.drop.push_back(r.seq);
        }
      }
    }
    out.insert = true;
    return out;
  }

  if (change.kind == "delete") {
    PathOrigin o = OriginOf(rows, link_seq, named);
    // A write or a change of attributes through this name changed the
    // inode every other name shows: it ships before the removal.
    if (o.link_target || shared) {
      out.insert = true;
      return out;
    }
    for (const JournalRow& r : live) {
      if (o.created_locally || r.kind == "file" || r.kind == "meta") out.drop.push_back(r.seq);
    }
    out.insert = !o.created_locally;
    return out;
  }

  out.insert = true;
  return out;
}

}  // namespace quorvel::cache
