// FakeSource: an in-memory Source for tests and benchmarks of the cache.
//
// It holds a map of path to record, answers Entry, List, Tree, Statfs and
// Move from it, counts every call by operation and can be told to fail (every
// call, or the k-th call of one operation). A hook runs before each call
// (outside the fake's lock) so that a test can hold a call at a latch and
// force an interleaving deterministically.
//
// Uploads: it keeps the objects it receives (inline or through a presigned
// target) as they were sent, refuses bytes that are neither an object's
// content nor a container of it, answers "already" in a presign reply for
// what it holds, and records every upload request in order.
//
// Snapshots: it applies the changes of a snapshot request to its map (see
// Snapshot) and records every request.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/source.h"
#include "api/types.h"
#include "base/error.h"
#include "blobfmt/decode.h"

namespace quorvel::cache {

class FakeSource : public api::Source {
 public:
  // Runs before every call with the operation's name ("Entry", "List",
  // "Tree", "Statfs", ...), its path or cursor argument and the caller's
  // token.
  using Hook =
      std::function<void(std::string_view op, std::string_view arg, const base::Context& ctx)>;

  // A record of the given kind at `path`; inode id "i:" + path by default.
  static api::Entry Make(std::string_view path, std::string_view kind, std::string inode_id = "") {
    api::Entry e;
    SetPath(e, path);
    e.inode_id = inode_id.empty() ? "i:" + e.path : std::move(inode_id);
    e.kind = std::string(kind);
    e.mode = kind == "dir" ? 0755 : 0644;
    e.nlink = kind == "dir" ? 2 : 1;
    e.mime = "application/octet-stream";
    e.mtime = "2024-01-02T03:04:05.5Z";
    return e;
  }
  // Sets the record's path, parent and name.
  static void SetPath(api::Entry& e, std::string_view path) {
    e.path = std::string(path);
    if (e.path == "/") {
      e.parent_path.clear();
      e.name = "/";
    } else {
      size_t slash = e.path.rfind('/');
      e.parent_path = slash == 0 ? "/" : e.path.substr(0, slash);
      e.name = e.path.substr(slash + 1);
    }
  }
  static api::Entry File(std::string_view path, int64_t size = 0, std::string inode_id = "") {
    api::Entry e = Make(path, "file", std::move(inode_id));
    e.size = size;
    if (size > 0) e.blob_oid = std::string(64, 'a');
    return e;
  }
  static api::Entry Dir(std::string_view path, std::string inode_id = "") {
    return Make(path, "dir", std::move(inode_id));
  }

  void Put(api::Entry e) {
    std::string p = e.path;
    PutAt(p, std::move(e));
  }
  // Answers requests for `path` with `e`, whatever path `e` names.
  void PutAt(const std::string& path, api::Entry e) {
    std::lock_guard<std::mutex> l(mu_);
    entries_[path] = std::move(e);
  }
  void Remove(std::string_view path) {
    std::lock_guard<std::mutex> l(mu_);
    entries_.erase(std::string(path));
  }

  // Every later call fails with `err` (none: calls succeed again).
  void SetError(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> l(mu_);
    err_ = std::move(err);
  }
  // Tree answers these pages instead of paging the map: the empty cursor
  // gives page 0 and page i's next cursor gives page i+1. `fail_page`, when
  // set, is the index of a page whose request fails with `fail`.
  void SetTreePages(std::vector<api::TreePage> pages, int fail_page = -1,
                    base::Error fail = base::Error("fake: tree failed")) {
    std::lock_guard<std::mutex> l(mu_);
    pages_ = std::move(pages);
    hand_over_ = false;
    fail_page_ = fail_page;
    fail_err_ = std::move(fail);
  }
  // The same for a single walk: each page's records are handed over (moved)
  // rather than copied, so that a benchmark measures the mirror, not the fake.
  void SetTreePagesOnce(std::vector<api::TreePage> pages) {
    SetTreePages(std::move(pages));
    std::lock_guard<std::mutex> l(mu_);
    hand_over_ = true;
  }
  // Only the `k`-th call of `op` (counting from 1) fails, with `err`.
  void FailCall(std::string_view op, int k, base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    fail_calls_.insert_or_assign({std::string(op), k}, std::move(err));
  }
  void SetHook(Hook h) {
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::move(h);
  }

  // Calls made of `op`, and in total.
  int Calls(std::string_view op) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = calls_.find(std::string(op));
    return it == calls_.end() ? 0 : it->second;
  }
  int TotalCalls() const {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& [op, c] : calls_) n += c;
    return n;
  }
  // Uploads. The service holds `oid` (received as `bytes`): presign replies
  // mark it "already".
  void HoldObject(const std::string& oid, std::string bytes = "") {
    std::lock_guard<std::mutex> l(mu_);
    objects_[oid] = std::move(bytes);
  }
  // The presign reply for `oid` is `entry` (its "oid" is filled in); none:
  // the reply leaves `oid` out.
  void SetPresignEntry(const std::string& oid, std::optional<api::PresignBatchEntry> entry) {
    if (entry) entry->oid = oid;
    std::lock_guard<std::mutex> l(mu_);
    presign_entries_[oid] = std::move(entry);
  }
  // The bytes received for `oid`, or none.
  std::optional<std::string> Received(const std::string& oid) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = objects_.find(oid);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  // The ids of each inline upload request, in request order.
  std::vector<std::vector<std::string>> InlineRequests() const {
    std::lock_guard<std::mutex> l(mu_);
    return inline_requests_;
  }
  // The items of each presign request, in request order.
  std::vector<std::vector<api::PresignBatchItem>> PresignRequests() const {
    std::lock_guard<std::mutex> l(mu_);
    return presign_requests_;
  }
  // The ids sent through presigned targets, in the order they arrived.
  std::vector<std::string> PutIds() const {
    std::lock_guard<std::mutex> l(mu_);
    return put_ids_;
  }
  // The target of `oid` in presign replies.
  static api::Presigned TargetOf(std::string_view oid) {
    return api::Presigned{std::string(kTargetPrefix) + std::string(oid), "PUT", {{"X-Fake", "1"}}};
  }

  // The cursors Tree was called with, in order.
  std::vector<std::string> TreeCursors() const {
    std::lock_guard<std::mutex> l(mu_);
    return cursors_;
  }

  base::Result<std::optional<api::Entry>> Entry(const base::Context& ctx,
                                                std::string_view path) override {
    QV_TRY(Begin(ctx, "Entry", path));
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(std::string(path));
    if (it == entries_.end()) return std::optional<api::Entry>();
    return std::optional<api::Entry>(it->second);
  }

  base::Result<api::ListResponse> List(const base::Context& ctx, std::string_view path) override {
    QV_TRY(Begin(ctx, "List", path));
    std::lock_guard<std::mutex> l(mu_);
    api::ListResponse r;
    r.path = std::string(path);
    auto self = entries_.find(r.path);
    if (self == entries_.end()) return base::Fail(NotFound(path));
    r.entry = self->second;
    for (const auto& [p, e] : entries_) {
      if (e.parent_path == path && p != "/") r.children.push_back(e);
    }
    return r;
  }

  base::Result<api::TreePage> Tree(const base::Context& ctx, std::string_view cursor,
                                   int limit) override {
    QV_TRY(Begin(ctx, "Tree", cursor));
    std::lock_guard<std::mutex> l(mu_);
    cursors_.emplace_back(cursor);
    if (!pages_.empty()) {
      size_t i = 0;
      if (!cursor.empty()) {
        while (i < pages_.size() && (!pages_[i].next_cursor || *pages_[i].next_cursor != cursor))
          i++;
        i++;
      }
      if (i >= pages_.size()) return base::Fail(base::Error("fake: bad cursor"));
      if (static_cast<int>(i) == fail_page_) return base::Fail(fail_err_);
      if (hand_over_) {
        api::TreePage out;
        out.entries = std::move(pages_[i].entries);
        out.next_cursor = pages_[i].next_cursor;
        return out;
      }
      return pages_[i];
    }
    // Pages of the map in path order; the cursor is the next path.
    api::TreePage page;
    size_t n = limit > 0 ? static_cast<size_t>(limit) : 1000;
    auto it = cursor.empty() ? entries_.begin() : entries_.lower_bound(std::string(cursor));
    for (; it != entries_.end() && page.entries.size() < n; ++it)
      page.entries.push_back(it->second);
    if (it != entries_.end()) page.next_cursor = it->first;
    return page;
  }

  base::Result<api::Statfs> Statfs(const base::Context& ctx) override {
    QV_TRY(Begin(ctx, "Statfs", ""));
    std::lock_guard<std::mutex> l(mu_);
    api::Statfs s;
    s.entry_count = static_cast<int64_t>(entries_.size());
    return s;
  }

  // The write and blob operations are not part of the mirror's tests.
  base::Result<api::WriteResult> CreateExclusive(const base::Context& ctx, std::string_view path,
                                                 std::optional<uint32_t>,
                                                 std::string_view) override {
    QV_TRY(Begin(ctx, "CreateExclusive", path));
    return base::Fail(Unsupported());
  }
  base::Result<std::map<std::string, std::string>> GetBlobsInline(
      const base::Context& ctx, const std::vector<std::string>&) override {
    QV_TRY(Begin(ctx, "GetBlobsInline", ""));
    return base::Fail(Unsupported());
  }
  // Moves the record at `src` and every record below it to `dst`, removing
  // what `dst` held first; 404 for a missing `src`, 409 for an existing
  // `dst` without `overwrite`.
  base::Result<api::Entry> Move(const base::Context& ctx, std::string_view src,
                                std::string_view dst, std::string_view, bool overwrite) override {
    QV_TRY(Begin(ctx, "Move", src));
    std::lock_guard<std::mutex> l(mu_);
    const std::string from(src), to(dst);
    if (!entries_.contains(from)) return base::Fail(NotFound(src));
    if (entries_.contains(to) && !overwrite) {
      return base::Fail(api::MakeAPIError(409, "ECONFLICT", "fake: " + to + " exists"));
    }
    auto below = [](const std::string& p, const std::string& top) {
      return p == top || p.starts_with(top + "/");
    };
    std::erase_if(entries_, [&](const auto& kv) { return below(kv.first, to); });
    std::vector<api::Entry> moved;
    std::erase_if(entries_, [&](const auto& kv) {
      if (!below(kv.first, from)) return false;
      moved.push_back(kv.second);
      SetPath(moved.back(), to + kv.first.substr(from.size()));
      return true;
    });
    for (api::Entry& e : moved) entries_[e.path] = e;
    if (move_answer_) return base::Fail(*move_answer_);
    return entries_.at(to);
  }
  // Moves still happen, but their callers get `err` (none: the moved
  // entry), as when the answer is lost on its way.
  void SetMoveAnswer(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> l(mu_);
    move_answer_ = std::move(err);
  }
  // Answers each item with the entry set for it, else "already" for an
  // object held, else the target TargetOf. Only op "put" is served.
  base::Result<api::PresignBatchResult> PresignBatch(
      const base::Context& ctx, std::string_view op,
      const std::vector<api::PresignBatchItem>& items) override {
    QV_TRY(Begin(ctx, "PresignBatch", op));
    if (op != "put") return base::Fail(Unsupported());
    std::lock_guard<std::mutex> l(mu_);
    presign_requests_.push_back(items);
    api::PresignBatchResult r;
    for (const api::PresignBatchItem& item : items) {
      if (auto it = presign_entries_.find(item.oid); it != presign_entries_.end()) {
        if (it->second) r.results.push_back(*it->second);
        continue;
      }
      api::PresignBatchEntry& e = r.results.emplace_back();
      e.oid = item.oid;
      e.already = objects_.contains(item.oid);
      if (!e.already) {
        e.presigned = TargetOf(item.oid);
        e.url = e.presigned->url;
      }
    }
    return r;
  }
  // Accepts a target made by TargetOf (the hook sees the object's id, or the
  // URL of another target); a call whose token has ended fails with its error.
  base::Status PutBlob(const base::Context& ctx, const api::Presigned& target,
                       std::string_view bytes) override {
    std::string_view url = target.url;
    std::string oid = url.starts_with(kTargetPrefix) ? std::string(url.substr(kTargetPrefix.size()))
                                                     : std::string(url);
    QV_TRY(Begin(ctx, "PutBlob", oid));
    if (std::optional<base::Error> e = ctx.Err()) return base::Fail(*e);
    if (!url.starts_with(kTargetPrefix) || target.method != "PUT") {
      return base::Fail(api::MakeAPIError(403, "", "fake: not a target of this service"));
    }
    std::lock_guard<std::mutex> l(mu_);
    QV_TRY(StoreLocked(oid, bytes));
    put_ids_.push_back(oid);
    return {};
  }
  base::Result<api::InlineUploadResult> PutBlobsInline(
      const base::Context& ctx, const std::vector<api::InlineBlob>& blobs) override {
    QV_TRY(Begin(ctx, "PutBlobsInline", ""));
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string>& ids = inline_requests_.emplace_back();
    for (const api::InlineBlob& b : blobs) ids.push_back(b.oid);
    api::InlineUploadResult r;
    for (const api::InlineBlob& b : blobs) {
      (objects_.contains(b.oid) ? r.skipped : r.stored).push_back(b.oid);
      QV_TRY(StoreLocked(b.oid, b.data));
    }
    return r;
  }
  base::Status ReadBlob(const base::Context& ctx, std::string_view oid,
                        const api::BlobSink&) override {
    QV_TRY(Begin(ctx, "ReadBlob", oid));
    return base::Fail(Unsupported());
  }
  // Applies the changes in order to the map and answers the record of every
  // path it wrote. A "file" change whose "expectedOid" differs from what
  // the path holds when the change is reached (after the earlier changes of
  // the request) fails the whole request with 409, and nothing is applied. A "link" to a missing
  // target and a "meta" change of a missing path are reported as conflicts (with success) and
  // skipped. The hook sees the first change's path; a request that names a path set by
  // FailSnapshotOf fails with its error.
  base::Result<api::SnapshotResult> Snapshot(const base::Context& ctx,
                                             const std::vector<api::SnapshotEntry>& changes,
                                             std::string_view) override {
    QV_TRY(Begin(ctx, "Snapshot", changes.empty() ? "" : changes.front().path));
    std::lock_guard<std::mutex> l(mu_);
    snapshots_.push_back(changes);
    for (const api::SnapshotEntry& c : changes) {
      if (auto it = fail_snapshot_of_.find(c.path); it != fail_snapshot_of_.end()) {
        return base::Fail(it->second);
      }
    }
    const std::map<std::string, api::Entry> before = entries_;
    api::SnapshotResult r;
    for (const api::SnapshotEntry& c : changes) {
      auto it = entries_.find(c.path);
      if (c.kind == "file" && c.expected_oid) {
        std::string have = it == entries_.end() ? "" : it->second.blob_oid.value_or("");
        if (have != *c.expected_oid) {
          entries_ = before;
          return base::Fail(api::MakeAPIError(409, "ECONFLICT", "fake: " + c.path + " changed"));
        }
      }
      if (c.kind == "delete") {
        auto below = [&](const std::string& p) {
          return p == c.path || p.starts_with(c.path + "/");
        };
        r.deleted += std::erase_if(entries_, [&](const auto& kv) { return below(kv.first); });
        continue;
      }
      if (c.kind == "meta") {
        if (it == entries_.end()) {
          r.conflicts.push_back({c.path, "no such path"});
          continue;
        }
        if (c.mode) it->second.mode = *c.mode;
      } else if (c.kind == "link") {
        auto t = entries_.find(c.target);
        if (t == entries_.end()) {
          r.conflicts.push_back({c.path, "link target missing"});
          continue;
        }
        t->second.nlink++;
        api::Entry e = t->second;
        SetPath(e, c.path);
        entries_[c.path] = std::move(e);
      } else {
        api::Entry e = it != entries_.end() && it->second.kind == c.kind
                           ? it->second
                           : Make(c.path, c.kind, NextIdLocked(c.path));
        e.blob_oid = c.oid.empty() ? std::nullopt : std::optional<std::string>(c.oid);
        e.encoding = c.encoding;
        e.size = c.size;
        e.target = c.target;
        if (c.mode) e.mode = *c.mode;
        entries_[c.path] = std::move(e);
      }
      r.applied++;
      r.entries.push_back(entries_.at(c.path));
    }
    return r;
  }
  // The changes of every snapshot request, in request order.
  std::vector<std::vector<api::SnapshotEntry>> SnapshotRequests() const {
    std::lock_guard<std::mutex> l(mu_);
    return snapshots_;
  }
  // A snapshot request that names `path` fails with `err` (none: no longer).
  void FailSnapshotOf(const std::string& path, std::optional<base::Error> err) {
    std::lock_guard<std::mutex> l(mu_);
    if (err) {
      fail_snapshot_of_.insert_or_assign(path, *err);
    } else {
      fail_snapshot_of_.erase(path);
    }
  }
  // Records created by snapshots get inode id `prefix` + path ("i:" by
  // default).
  void SetNewIdPrefix(std::string prefix) {
    std::lock_guard<std::mutex> l(mu_);
    id_prefix_ = std::move(prefix);
  }

 private:
  static constexpr std::string_view kTargetPrefix = "https://store.fake/put/";

  // Keeps `bytes` for `oid` when they are its content or a container of it.
  base::Status StoreLocked(const std::string& oid, std::string_view bytes) {
    if (!blobfmt::DecodeVerify(bytes, oid)) {
      return base::Fail(api::MakeAPIError(400, "", "fake: bytes do not match " + oid));
    }
    objects_[oid] = std::string(bytes);
    return {};
  }
  std::string NextIdLocked(const std::string& path) const { return id_prefix_ + path; }
  static base::Error Unsupported() { return base::Error("fake: operation not supported"); }
  static base::Error NotFound(std::string_view path) {
    return api::MakeAPIError(404, "ENOENT", "fake: no such path " + std::string(path));
  }

  // Counts the call, runs the hook, then reports the standing error or the
  // one set for this call.
  base::Status Begin(const base::Context& ctx, std::string_view op, std::string_view arg) {
    Hook hook;
    int nth;
    {
      std::lock_guard<std::mutex> l(mu_);
      nth = ++calls_[std::string(op)];
      hook = hook_;
    }
    if (hook) hook(op, arg, ctx);
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return base::Fail(*err_);
    if (auto it = fail_calls_.find({std::string(op), nth}); it != fail_calls_.end()) {
      return base::Fail(it->second);
    }
    return {};
  }

  mutable std::mutex mu_;
  std::map<std::string, api::Entry> entries_;                                     // guarded by mu_
  std::map<std::string, int> calls_;                                              // guarded by mu_
  std::optional<base::Error> err_;                                                // guarded by mu_
  std::vector<api::TreePage> pages_;                                              // guarded by mu_
  int fail_page_ = -1;                                                            // guarded by mu_
  bool hand_over_ = false;                                                        // guarded by mu_
  std::optional<base::Error> move_answer_;                                        // guarded by mu_
  base::Error fail_err_{"fake: tree failed"};                                     // guarded by mu_
  std::vector<std::string> cursors_;                                              // guarded by mu_
  Hook hook_;                                                                     // guarded by mu_
  std::map<std::pair<std::string, int>, base::Error> fail_calls_;                 // guarded by mu_
  std::map<std::string, std::string> objects_;                                    // guarded by mu_
  std::map<std::string, std::optional<api::PresignBatchEntry>> presign_entries_;  // guarded by mu_
  std::vector<std::vector<std::string>> inline_requests_;                         // guarded by mu_
  std::vector<std::vector<api::PresignBatchItem>> presign_requests_;              // guarded by mu_
  std::vector<std::string> put_ids_;                                              // guarded by mu_
  std::vector<std::vector<api::SnapshotEntry>> snapshots_;                        // guarded by mu_
  std::map<std::string, base::Error> fail_snapshot_of_;                           // guarded by mu_
  std::string id_prefix_ = "i:";                                                  // guarded by mu_
};

}  // namespace quorvel::cache
