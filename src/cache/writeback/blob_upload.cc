/*
 * Checks staged objects against their ids, sends them to the service by two routes and gathers the
 * lost ones into one error. EnsureBlobs drives this: it splits the ids by size, gets the upload
 * targets, runs the inline route, then the presigned one, and last asks the service about the
 * objects noted as lost. One LostList per call is shared by these steps: a loss is noted there and
 * stops neither route, while a returned error ends the call. Both routes read through ReadChecked
 * before EncodeForWire, so an id is compared with the staged bytes, not the encoded ones.
 */
#include "cache/writeback/blob_upload.h"

#include <errno.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/fan_out.h"
#include "base/mutex.h"
#include "base/sha256.h"
#include "base/thread_annotations.h"
#include "blobfmt/encode.h"
#include "cache/content/blob_store.h"
#include "chunk/manifest.h"

namespace quorvel::cache {

const base::Error ErrStagedContentLost = base::Error::Sentinel("cache: staged content lost");

// The lost objects of one call, noted from any of its threads and reported in
// the order of the batch's ids. mu_ is a leaf lock.
class BlobUploader::LostList {
 public:
  explicit LostList(const std::vector<std::string>& oids) {
    // emplace keeps the first position if an id is repeated.
    for (size_t i = 0; i < oids.size(); i++) pos_.emplace(oids[i], i);
  }

  void Add(std::string_view oid, std::string reason) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    lost_.push_back({std::string(oid), std::move(reason)});
  }
  void Drop(const std::string& oid) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    std::erase_if(lost_, [&](const StagedContentLost::Object& o) { return o.oid == oid; });
  }
  std::vector<StagedContentLost::Object> Objects() const EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    std::vector<StagedContentLost::Object> out = lost_;
    // Concurrent puts note their losses in any order, so the copy is sorted by position in the
    // batch; an id the batch does not have sorts last.
    auto at = [&](const StagedContentLost::Object& o) {
      auto it = pos_.find(o.oid);
      return it == pos_.end() ? pos_.size() : it->second;
    };
    std::stable_sort(out.begin(), out.end(),
                     [&](const auto& a, const auto& b) { return at(a) < at(b); });
    return out;
  }

 private:
  std::unordered_map<std::string, size_t> pos_;  // set at construction
  mutable base::Mutex mu_;
  std::vector<StagedContentLost::Object> lost_ GUARDED_BY(mu_);
};

namespace {

// "staged objects <oid> (<reason>), ...: cache: staged content lost".
base::Error LostError(std::vector<StagedContentLost::Object> objects) {
  std::string list;
  for (const auto& o : objects) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} ({})", o.oid, o.reason);
  }
  // The text above is built first because the objects are moved into the detail here.
  auto detail = std::make_shared<StagedContentLost>();
  detail->objects = std::move(objects);
  return base::Error::Wrapping(
      fmt::format("staged objects {}: {}", list, ErrStagedContentLost.message()),
      ErrStagedContentLost, std::move(detail));
}

}  // namespace

std::string BlobUploader::EncodeForWire(std::string staged, bool bare_wire) {
  if (bare_wire || chunk::LooksLikeManifest(staged)) return staged;
  // No container means the staged bytes go out unchanged. In the tests 4000 equal bytes become a
  // zstd container, 1000 random bytes stay as they are, and content that itself has the shape of a
  // container is wrapped once more.
  if (std::optional<std::string> container = blobfmt::ContainerFor(staged)) {
    return std::move(*container);
  }
  return staged;
}

base::Status BlobUploader::EnsureBlobs(const base::Context& ctx,
                                       const std::vector<std::string>& oids) {
  if (oids.empty()) return {};
  std::vector<std::string> inline_ids;
  std::vector<api::PresignBatchItem> items;
  for (const std::string& oid : oids) {
    // The size only picks the route: 65536 bytes go inline, 65537 are presigned. Whether the
    // content is intact is found out later, in ReadChecked.
    int64_t size = blobs_->StagedSize(oid);
    if (size > kInlineMaxSize) {
      items.push_back({oid, size, ""});
    } else {
      inline_ids.push_back(oid);
    }
  }
  // Targets first: an object the service refuses fails the batch before
  // anything is sent.
  QV_ASSIGN_OR_RETURN(std::vector<Put> puts, Presign(ctx, items));
  LostList lost(oids);
  QV_TRY(UploadInline(ctx, inline_ids, &lost));
  QV_TRY(UploadPresigned(ctx, puts, &lost));
  // Content the store lost but the service holds is not lost.
  QV_TRY(DropHeldByService(ctx, &lost));
  std::vector<StagedContentLost::Object> gone = lost.Objects();
  if (gone.empty()) return {};
  for (const auto& o : gone) {
    env_.Logf("quorvel-fs: staged object {} is lost ({}): changes that name it cannot be sent",
              o.oid, o.reason);
  }
  return base::Fail(LostError(std::move(gone)));
}

base::Result<std::vector<BlobUploader::Put>> BlobUploader::Presign(
    const base::Context& ctx, const std::vector<api::PresignBatchItem>& items) {
  std::vector<Put> puts;
  if (items.empty()) return puts;
  QV_ASSIGN_OR_RETURN(api::PresignBatchResult r, src_->PresignBatch(ctx, "put", items));
  // Points into r.results, which must stay unchanged while the map is in use.
  std::unordered_map<std::string, const api::PresignBatchEntry*> by_oid;
  for (const api::PresignBatchEntry& e : r.results) {
    // Tested first, so a held object passes even without a target.
    if (e.already) {
      by_oid.emplace(e.oid, &e);
      continue;
    }
    if (!e.error.empty())
      return base::Fail(base::Errorf("presign-batch put {}: {}", e.oid, e.error));
    if (!e.presigned || e.presigned->url.empty()) {
      return base::Fail(base::Errorf("presign-batch put for {} returned no URL", e.oid));
    }
    by_oid.emplace(e.oid, &e);
  }
  // Every object needs an answer: one left out would never reach the service.
  for (const api::PresignBatchItem& item : items) {
    auto it = by_oid.find(item.oid);
    if (it == by_oid.end()) {
      return base::Fail(base::Errorf("presign-batch put returned nothing for {}", item.oid));
    }
    // The dereference relies on the loop above, which let an entry that is not held into the map
    // only with a target.
    if (!it->second->already) puts.push_back({item.oid, *it->second->presigned});
  }
  return puts;
}

base::Result<std::optional<std::string>> BlobUploader::ReadChecked(std::string_view oid,
                                                                   LostList* lost) {
  if (!BlobStore::ValidOid(oid)) {
    lost->Add(oid, "not an object id");
    return std::nullopt;
  }
  base::Result<std::string> data = blobs_->ReadStagedBlob(oid);
  if (!data) {
    // Only these two errors count as proof that the file is gone; another one, such as EISDIR,
    // goes back to the caller.
    int err = base::ErrnoOf(data.error());
    if (err != ENOENT && err != ENOTDIR) return base::Fail(data.error());
    lost->Add(oid, "missing");
    return std::nullopt;
  }
  std::string digest = base::Sha256Hex(*data);
  if (digest != oid) {
    lost->Add(oid, fmt::format("{} bytes that hash to {}", data->size(), digest));
    return std::nullopt;
  }
  return std::optional<std::string>(std::move(*data));
}

base::Status BlobUploader::UploadInline(const base::Context& ctx,
                                        const std::vector<std::string>& oids, LostList* lost) {
  std::vector<api::InlineBlob> group;
  int64_t total = 0;
  for (const std::string& oid : oids) {
    QV_ASSIGN_OR_RETURN(std::optional<std::string> staged, ReadChecked(oid, lost));
    if (!staged) continue;
    std::string wire = EncodeForWire(std::move(*staged), bare_wire_);
    const int64_t need = static_cast<int64_t>(wire.size()) + kFrameHeaderSize;
    // Counted after encoding. With 50000 incompressible bytes each object needs 50072; 83 take
    // 4155976, and an 84th would make 4206048, above 4194304, so the 83 are sent first. The empty
    // check avoids a request without objects.
    if (!group.empty() && total + need > kInlineBudget) {
      QV_TRY(src_->PutBlobsInline(ctx, group));
      group.clear();
      total = 0;
    }
    group.push_back({oid, std::move(wire)});
    total += need;
  }
  if (!group.empty()) QV_TRY(src_->PutBlobsInline(ctx, group));
  return {};
}

base::Status BlobUploader::UploadPresigned(const base::Context& ctx, const std::vector<Put>& puts,
                                           LostList* lost) {
  // A new put starts only when a running one has ended; the first failure
  // cancels those running, and those not yet started do not start.
  return base::FanOut(
      ctx, puts.size(), kMaxPutsInFlight, [&](const base::Context& run, size_t i) -> base::Status {
        const Put& p = puts[i];
        QV_ASSIGN_OR_RETURN(std::optional<std::string> staged, ReadChecked(p.oid, lost));
        // Success here keeps a lost object from cancelling the other puts.
        if (!staged) return {};
        // Uses run, not ctx, so that a failure elsewhere cancels this put.
        return src_->PutBlob(run, p.target, EncodeForWire(std::move(*staged), bare_wire_));
      });
}

base::Status BlobUploader::DropHeldByService(const base::Context& ctx, LostList* lost) {
  std::vector<api::PresignBatchItem> items;
  for (const auto& o : lost->Objects()) {
    // The size is sent as 0 and returned targets are ignored: only the "already" answer matters
    // here. Malformed ids are not asked about and stay lost.
    if (BlobStore::ValidOid(o.oid)) items.push_back({o.oid, 0, ""});
  }
  if (items.empty()) return {};
  QV_ASSIGN_OR_RETURN(api::PresignBatchResult r, src_->PresignBatch(ctx, "put", items));
  for (const api::PresignBatchEntry& e : r.results) {
    if (e.already) lost->Drop(e.oid);
  }
  return {};
}

}  // namespace quorvel::cache
