/*
 * Holds the tables of open files and directories that the other operations work through, and runs
 * the start and end of a mount. Cache and write-handle calls are made with mu_ free; the lock is
 * taken only to read or change a table, and lookups hand out copies. Operation tokens descend from
 * ops_, so cancelling it ends them all, while the final drain has a token of its own.
 */
#include "fusefs/fs.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

namespace quorvel::fusefs {

// Fills in the defaults before construction because opts_ is const afterwards; the empty callbacks
// let the rest of the code call logf and on_stage without testing them.
std::unique_ptr<FS> FS::New(cache::Cache* c, Options opts) {
  if (opts.op_timeout <= 0) opts.op_timeout = kDefaultOpTimeout;
  if (!opts.logf) opts.logf = [](std::string_view) {};
  if (!opts.on_stage) opts.on_stage = [](Stage) {};
  return std::unique_ptr<FS>(new FS(c, std::move(opts)));
}

FS::FS(cache::Cache* c, Options opts)
    : c_(c), opts_(std::move(opts)), ops_(base::Context::Background().WithCancel()) {}

base::Context FS::Ctx() const {
  return ops_.WithTimeout(std::chrono::nanoseconds(opts_.op_timeout));
}

// With the default 30 s operation limit this gives 600 s; with 10 s, the product of 200 s is
// raised to 300 s.
base::Context FS::BarrierCtx() const {
  int64_t limit = std::max(20 * opts_.op_timeout, kMinBarrierTimeout);
  return ops_.WithTimeout(std::chrono::nanoseconds(limit));
}

void FS::Init() {
  Logf("quorvel-fs: mounted");
  opts_.on_stage(Stage::kMounted);
}

void FS::Destroy() {
  opts_.on_stage(Stage::kUnmounting);
  // Files still open are never released once the mount is gone: their
  // staged writes are committed now, so that the drain below ships them.
  std::vector<std::shared_ptr<cache::WriteHandle>> live;
  {
    // Only the pointers are gathered under the lock: Close does real work and mu_ must not be held
    // across it. The copies also keep the handles alive.
    base::MutexLock l(&mu_);
    for (const auto& [fh, h] : open_) {
      if (const auto* w = std::get_if<WritingOpen>(&h.kind)) live.push_back(w->w);
    }
  }
  for (const std::shared_ptr<cache::WriteHandle>& w : live) {
    // A failed commit moves the staged content to lost+found and logs it.
    if (base::Status st = w->Close(); !st) {
      Logf("quorvel-fs: unmount commit {}: {}", w->path(), st.error());
    }
  }
  // A read-only mount queues no changes, so it has nothing to drain, but still reports the stage.
  if (Rofs()) {
    opts_.on_stage(Stage::kDrained);
    return;
  }
  // Not derived from ops_: CancelOperations may already have cancelled that during the unmount,
  // which would end the drain at once.
  base::Context ctx =
      base::Context::Background().WithTimeout(std::chrono::nanoseconds(kDestroyDrainTimeout));
  base::Status st = FlushAll(ctx);
  ctx.Cancel();
  opts_.on_stage(Stage::kDrained);
  if (st) return;
  // Read after the failed drain, so it may already be 0; the message then gives just the error
  // instead of a count.
  int left = c_->Pending();
  if (left <= 0) {
    Logf("quorvel-fs: unmount drain incomplete: {}", st.error());
  } else {
    Logf(
        "quorvel-fs: {} change(s) still queued at unmount; locally durable, will resume flushing "
        "on "
        "next mount ({})",
        left, st.error());
  }
}

base::Status FS::FlushAll(const base::Context& ctx) { return c_->FlushAll(ctx); }

std::shared_ptr<cache::WriteHandle> FS::WriterByNumber(std::string_view path, uint64_t ino) {
  return path.empty() ? nullptr : c_->LiveWriterOf(ino);
}

// A borrowing open has a node only if it began as a reading open; one that borrowed from the start
// gives null.
const cache::Node* FS::Handle::node() const {
  if (const auto* rd = std::get_if<ReadingOpen>(&kind)) return rd->node.get();
  if (const auto* b = std::get_if<BorrowingOpen>(&kind); b && b->was_reading) {
    return b->was_reading->node.get();
  }
  return nullptr;
}

std::shared_ptr<cache::WriteHandle> FS::Handle::writer() const {
  if (const auto* w = std::get_if<WritingOpen>(&kind)) return w->w;
  if (const auto* b = std::get_if<BorrowingOpen>(&kind)) return b->borrow;
  return nullptr;
}

// The pointer leads into this Handle. On a copy from LookupFH, a store through it doesn't reach
// the table.
std::shared_ptr<const cache::Node>* FS::Handle::opened_row() {
  if (auto* w = std::get_if<WritingOpen>(&kind)) return &w->opened_row;
  if (auto* b = std::get_if<BorrowingOpen>(&kind)) return &b->opened_row;
  return nullptr;
}

uint64_t FS::Register(Handle h) {
  base::MutexLock l(&mu_);
  uint64_t fh = next_++;
  open_.emplace(fh, std::move(h));
  return fh;
}

// Any lookup failure, a time-out as much as a missing path, gives null, so null doesn't prove the
// path is gone.
std::shared_ptr<const cache::Node> FS::RowOf(std::string_view path) {
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return nullptr;
  return std::make_shared<const cache::Node>(std::move(*n));
}

// RowOf runs while the argument of Register is built, before Register takes mu_, so the cache
// isn't called under the lock. The access mode is masked out first: O_WRONLY | O_APPEND still
// counts as write-only, O_RDWR doesn't.
FS::OpenResult FS::RegisterWriter(std::string_view path, std::shared_ptr<cache::WriteHandle> w,
                                  int flags) {
  // The row at the open answers Getattr when the name goes without this
  // mount knowing (the service removed it); KeepContent takes a later one.
  OpenResult r{0,
               Register(Handle{std::string(path), WritingOpen{std::move(w), RowOf(path)}}),
               (flags & O_ACCMODE) == O_WRONLY,
               {}};
  r.writes = true;
  return r;
}

std::shared_ptr<cache::WriteHandle> FS::OwnWriter(uint64_t fh) {
  if (fh == kNoHandle) return nullptr;
  base::MutexLock l(&mu_);
  auto it = open_.find(fh);
  if (it == open_.end()) return nullptr;
  const auto* w = std::get_if<WritingOpen>(&it->second.kind);
  return w ? w->w : nullptr;
}

std::shared_ptr<cache::WriteHandle> FS::BorrowFor(uint64_t fh, std::string_view path,
                                                  uint64_t ino) {
  // Asked before mu_ is taken, as this calls the cache. The writer found is returned even if `fh`
  // has been released meanwhile or already borrows; the table changes only for a reading open.
  std::shared_ptr<cache::WriteHandle> live = WriterByNumber(path, ino);
  if (!live) return nullptr;
  base::MutexLock l(&mu_);
  if (auto it = open_.find(fh); it != open_.end()) {
    // A reading open borrows from now on (unless a read racing this one
    // made it borrow already).
    if (auto* rd = std::get_if<ReadingOpen>(&it->second.kind)) {
      // The new value is built in full, taking over what `rd` points to, before the assignment
      // destroys the old alternative; `rd` dangles afterwards.
      it->second.kind = BorrowingOpen{live, false, nullptr, std::move(*rd)};
    }
  }
  return live;
}

std::optional<FS::Handle> FS::LookupFH(uint64_t fh) {
  base::MutexLock l(&mu_);
  auto it = open_.find(fh);
  if (it == open_.end()) return std::nullopt;
  // A copy whose shared pointers keep the reader or write handle alive even if the open is
  // released right after.
  return it->second;
}

uint64_t FS::RegisterDir(std::shared_ptr<const Listing> listing) {
  base::MutexLock l(&mu_);
  // Drawn from the same counter as file handles, so a number is never in both tables.
  uint64_t fh = next_++;
  dir_open_.emplace(fh, std::move(listing));
  return fh;
}

std::optional<std::shared_ptr<const FS::Listing>> FS::LookupDir(uint64_t fh) {
  base::MutexLock l(&mu_);
  auto it = dir_open_.find(fh);
  if (it == dir_open_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const FS::Listing> FS::StoreDir(uint64_t fh, std::shared_ptr<const Listing> l) {
  base::MutexLock lock(&mu_);
  auto it = dir_open_.find(fh);
  if (it == dir_open_.end()) return l;  // released meanwhile
  // The first listing stored wins. Two first reads racing on one open both get that one, so their
  // offsets refer to the same entries.
  if (!it->second) it->second = std::move(l);
  return it->second;
}

}  // namespace quorvel::fusefs
