#include "fusefs/fs.h"

#include <algorithm>
#include <chrono>

namespace quorvel::fusefs {

std::unique_ptr<FS> FS::New(cache::Cache* c, Options opts) {
  if (opts.op_timeout <= 0) opts.op_timeout = kDefaultOpTimeout;
  if (!opts.logf) opts.logf = [](std::string_view) {};
  return std::unique_ptr<FS>(new FS(c, std::move(opts)));
}

FS::FS(cache::Cache* c, Options opts)
    : c_(c), opts_(std::move(opts)), ops_(base::Context::Background().WithCancel()) {}

base::Context FS::Ctx() const {
  return ops_.WithTimeout(std::chrono::nanoseconds(opts_.op_timeout));
}

base::Context FS::BarrierCtx() const {
  int64_t limit = std::max(20 * opts_.op_timeout, kMinBarrierTimeout);
  return ops_.WithTimeout(std::chrono::nanoseconds(limit));
}

void FS::Init() { Logf("quorvel-fs: mounted"); }

void FS::Destroy() {
  if (Rofs()) return;
  base::Context ctx =
      base::Context::Background().WithTimeout(std::chrono::nanoseconds(kDestroyDrainTimeout));
  base::Status st = FlushAll(ctx);
  ctx.Cancel();
  if (st) return;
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

std::optional<int64_t> FS::StagedSize(std::string_view, uint64_t) { return std::nullopt; }

uint64_t FS::Register(Handle h) {
  base::MutexLock l(&mu_);
  uint64_t fh = next_++;
  open_.emplace(fh, std::move(h));
  return fh;
}

std::optional<FS::Handle> FS::LookupFH(uint64_t fh) {
  base::MutexLock l(&mu_);
  auto it = open_.find(fh);
  if (it == open_.end()) return std::nullopt;
  return it->second;
}

uint64_t FS::RegisterDir(std::shared_ptr<const Listing> listing) {
  base::MutexLock l(&mu_);
  uint64_t fh = next_++;
  dir_open_.emplace(fh, std::move(listing));
  return fh;
}

std::shared_ptr<const FS::Listing> FS::LookupDir(uint64_t fh) {
  base::MutexLock l(&mu_);
  auto it = dir_open_.find(fh);
  if (it == dir_open_.end()) return nullptr;
  return it->second;
}

}  // namespace quorvel::fusefs
