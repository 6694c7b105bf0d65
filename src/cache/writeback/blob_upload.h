// BlobUploader: puts every content object a batch of journal rows names onto
// the service before the batch is applied.
//
// Routes. An object whose staged size is at most kInlineMaxSize travels with
// others in inline requests of at most kInlineBudget bytes of frames
// (kFrameHeaderSize per object on top of its wire bytes), sent one after the
// other in the order of the ids. A larger one travels alone to a presigned
// target, at most kMaxPutsInFlight at once. The presign request goes first, so
// that an object the service refuses fails the batch before anything is sent;
// objects the service reports "already" held are not sent.
//
// Wire form: with bare_wire the staged bytes as they are; a chunk manifest as
// it is; anything else as a compressed container when that pays.
//
// Lost content. Every object is read whole and its SHA-256 compared with its
// id before it is sent. An object that is missing from the store or no longer
// matches its id (a power loss or a disk fault) is not sent and, unless the
// service already holds it, counts as lost: the other objects are still
// sent, and EnsureBlobs then fails with an error for which
// Is(ErrStagedContentLost) holds and whose StagedContentLost detail lists the
// lost ids, so that the flusher can set aside the rows that name them. Other
// read errors (EIO, ...) say nothing certain about the content and fail the
// batch like a network error, to be retried.
//
// Thread-safety: EnsureBlobs may run on any number of threads at once (one
// per batch in flight); each call starts and joins its own upload threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/source.h"
#include "base/context.h"
#include "base/error.h"
#include "cache/db/env.h"

namespace quorvel::cache {

class BlobStore;

// "cache: staged content lost": content that a journal row names is neither
// in the blob store as its id says nor on the service.
extern const base::Error ErrStagedContentLost;

// The detail of an ErrStagedContentLost error: the lost objects in the order
// the batch named them.
struct StagedContentLost : base::ErrorDetail {
  struct Object {
    std::string oid;
    std::string reason;  // "missing", "<n> bytes that hash to <hex>", ...

    bool operator==(const Object&) const = default;
  };
  std::vector<Object> objects;
};

class BlobUploader {
 public:
  // Staged objects above this size are sent through presigned targets.
  static constexpr int64_t kInlineMaxSize = 65536;
  // Bytes of frames in one inline request, at most.
  static constexpr int64_t kInlineBudget = 4194304;
  // Counted per object on top of its wire bytes: its frame header.
  static constexpr int64_t kFrameHeaderSize = 72;
  // Presigned uploads running at once, at most, per call.
  static constexpr int kMaxPutsInFlight = 32;

  // `src` and `blobs` must outlive the uploader. `bare_wire`: send staged
  // bytes unchanged. `env` logs lost objects.
  BlobUploader(api::Source* src, BlobStore* blobs, bool bare_wire, Env env)
      : src_(src), blobs_(blobs), bare_wire_(bare_wire), env_(std::move(env)) {}
  BlobUploader(const BlobUploader&) = delete;
  BlobUploader& operator=(const BlobUploader&) = delete;

  // Makes sure the service holds every object of `oids` (distinct ids, in
  // the batch's order). Errors: the service's and the store's errors
  // unchanged (the first one; uploads still running are cancelled);
  // "presign-batch put <oid>: <text>" for an object the service refuses;
  // "presign-batch put for <oid> returned no URL"; "presign-batch put
  // returned nothing for <oid>" (a reply that leaves an object out);
  // ErrStagedContentLost, only when nothing else failed. `ctx` bounds every
  // request. Must not be called inside a transaction of the mirror.
  base::Status EnsureBlobs(const base::Context& ctx, const std::vector<std::string>& oids);

  // The bytes to send for an object whose staged bytes are `staged`.
  static std::string EncodeForWire(std::string staged, bool bare_wire);

 private:
  class LostList;
  struct Put {
    std::string oid;
    api::Presigned target;
  };

  // The targets of `items`; an object the service holds gets none.
  base::Result<std::vector<Put>> Presign(const base::Context& ctx,
                                         const std::vector<api::PresignBatchItem>& items);
  // Sends the objects of `oids` in inline requests within the budget.
  base::Status UploadInline(const base::Context& ctx, const std::vector<std::string>& oids,
                            LostList* lost);
  // Sends each object to its target, at most kMaxPutsInFlight at once.
  base::Status UploadPresigned(const base::Context& ctx, const std::vector<Put>& puts,
                               LostList* lost);
  // Drops from `lost` the objects the service reports it holds.
  base::Status DropHeldByService(const base::Context& ctx, LostList* lost);
  // The staged bytes of `oid` checked against the id; nullopt (noted in
  // `lost`) when they are missing or do not match; other read errors.
  base::Result<std::optional<std::string>> ReadChecked(std::string_view oid, LostList* lost);

  api::Source* const src_;
  BlobStore* const blobs_;
  const bool bare_wire_;
  const Env env_;
};

}  // namespace quorvel::cache
