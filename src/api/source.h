// Source: the only way the cache reaches the service.
//
// RepoClient implements it over HTTP; tests of the cache use an in-memory
// implementation. Every operation takes the caller's cancellation token
// first, may block on the network, and returns its result or an error (the
// service's error replies carry an APIError detail, see api_error.h).
// Implementations must be safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvel::api {

// Receives a blob's bytes in order, piece by piece, as they arrive. Returning
// an error stops the transfer; ReadBlob then returns that error unchanged.
using BlobSink = std::function<base::Status(std::string_view piece)>;

class Source {
 public:
  virtual ~Source() = default;

  // Creates an empty file at `path` only if nothing exists there yet; an
  // existing path comes back as an error reply (409 or code "EEXIST").
  virtual base::Result<WriteResult> CreateExclusive(const base::Context& ctx, std::string_view path,
                                                    std::optional<uint32_t> mode,
                                                    std::string_view message) = 0;

  // The entry at `path`, or none when the service does not know the path
  // (a not-found reply is not an error here).
  virtual base::Result<std::optional<api::Entry>> Entry(const base::Context& ctx,
                                                        std::string_view path) = 0;

  // Fetches small blobs in one request. The map holds the bytes the service
  // sent (plain content or a container) for each id it returned; ids it did
  // not return are absent.
  virtual base::Result<std::map<std::string, std::string>> GetBlobsInline(
      const base::Context& ctx, const std::vector<std::string>& oids) = 0;

  // The directory at `path` with its direct children.
  virtual base::Result<ListResponse> List(const base::Context& ctx, std::string_view path) = 0;

  // Renames `src` to `dst` on the service; returns the moved entry (a zero
  // entry when the reply holds none).
  virtual base::Result<api::Entry> Move(const base::Context& ctx, std::string_view src,
                                        std::string_view dst, std::string_view message,
                                        bool overwrite) = 0;

  // Asks for upload (op "put") targets; sent in groups of at most 512 items,
  // results concatenated in item order.
  virtual base::Result<PresignBatchResult> PresignBatch(
      const base::Context& ctx, std::string_view op,
      const std::vector<PresignBatchItem>& items) = 0;

  // Sends `bytes` to a presigned target with exactly its headers (never the
  // bearer token).
  virtual base::Status PutBlob(const base::Context& ctx, const Presigned& target,
                               std::string_view bytes) = 0;

  // Uploads small blobs in one request as a blob frame stream.
  virtual base::Result<InlineUploadResult> PutBlobsInline(const base::Context& ctx,
                                                          const std::vector<InlineBlob>& blobs) = 0;

  // Streams one blob (as the service stores it: plain content or a
  // container) into `sink` without holding it all in memory. The blob is
  // complete only when ReadBlob returns success.
  virtual base::Status ReadBlob(const base::Context& ctx, std::string_view oid,
                                const BlobSink& sink) = 0;

  // Applies a batch of changes; conflicts come back as an error for which
  // IsConflict holds or as entries of SnapshotResult::conflicts.
  virtual base::Result<SnapshotResult> Snapshot(const base::Context& ctx,
                                                const std::vector<SnapshotEntry>& entries,
                                                std::string_view message) = 0;

  // The repository's usage figures.
  virtual base::Result<api::Statfs> Statfs(const base::Context& ctx) = 0;

  // One page of the full tree; an empty cursor starts at the beginning and
  // a limit of 0 lets the service choose the page size.
  virtual base::Result<TreePage> Tree(const base::Context& ctx, std::string_view cursor,
                                      int limit) = 0;
};

}  // namespace quorvel::api
