// RepoClient: the operations of one repository (and optionally one
// snapshot) on the service, over a shared Client. It implements Source.
//
// Every /fs/... request of a client bound to a snapshot carries the query
// key "snapshot"; the repository-level Permission request never does.
//
// Thread-safe: holds no mutable state; the Client must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/source.h"
#include "api/types.h"
#include "api/url.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvel::api {

// Items per presign-batch request.
inline constexpr size_t kPresignBatchGroup = 512;

class RepoClient : public Source {
 public:
  RepoClient(const Client* c, std::string owner, std::string repo, std::string snapshot = "");

  // The same repository bound to snapshot `name` (empty: the active one).
  RepoClient WithSnapshot(std::string name) const;

  const std::string& owner() const { return owner_; }
  const std::string& repo() const { return repo_; }
  const std::string& snapshot() const { return snapshot_; }

  // base + "/api/repos/" + esc(owner) + "/" + esc(repo) + suffix, then "?"
  // and the encoded query when it holds at least one value.
  std::string RepoURL(std::string_view suffix, const Query& query = {}) const;
  // RepoURL("/fs" + suffix, query) with "snapshot" added on a snapshot
  // client unless the query already has a non-empty first value for it.
  std::string FsURL(std::string_view suffix, Query query = {}) const;

  // The caller's permission on the repository ("read", "write", "admin"...).
  base::Result<std::string> Permission(const base::Context& ctx) const;

  // The single presign request with `object` as its body.
  base::Result<PresignResult> Presign(const base::Context& ctx, const OrderedJson& object) const;
  base::Result<PresignResult> PresignGet(const base::Context& ctx, std::string_view oid) const;

  // Source.
  base::Result<WriteResult> CreateExclusive(const base::Context& ctx, std::string_view path,
                                            std::optional<uint32_t> mode,
                                            std::string_view message) override;
  base::Result<std::optional<api::Entry>> Entry(const base::Context& ctx,
                                                std::string_view path) override;
  base::Result<std::map<std::string, std::string>> GetBlobsInline(
      const base::Context& ctx, const std::vector<std::string>& oids) override;
  base::Result<ListResponse> List(const base::Context& ctx, std::string_view path) override;
  base::Result<api::Entry> Move(const base::Context& ctx, std::string_view src,
                                std::string_view dst, std::string_view message,
                                bool overwrite) override;
  base::Result<PresignBatchResult> PresignBatch(
      const base::Context& ctx, std::string_view op,
      const std::vector<PresignBatchItem>& items) override;
  base::Status PutBlob(const base::Context& ctx, const Presigned& target,
                       std::string_view bytes) override;
  base::Result<InlineUploadResult> PutBlobsInline(const base::Context& ctx,
                                                  const std::vector<InlineBlob>& blobs) override;
  // Errors: the presign request's; "presign get for <oid> returned no URL";
  // a parse error of the URL; the transfer's; an APIError for status 400 and
  // above (from at most 64 KiB of the reply); the sink's error unchanged.
  base::Status ReadBlob(const base::Context& ctx, std::string_view oid,
                        const BlobSink& sink) override;
  base::Result<SnapshotResult> Snapshot(const base::Context& ctx,
                                        const std::vector<SnapshotEntry>& entries,
                                        std::string_view message) override;
  base::Result<api::Statfs> Statfs(const base::Context& ctx) override;
  base::Result<TreePage> Tree(const base::Context& ctx, std::string_view cursor,
                              int limit) override;

 private:
  const Client* c_;
  std::string owner_;
  std::string repo_;
  std::string snapshot_;
};

}  // namespace quorvel::api
