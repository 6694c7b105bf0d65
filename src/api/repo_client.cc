/*
 * Builds the URL, headers and JSON body for each repository operation, hands them to the shared
 * Client and returns the decoded reply. URLs come in two layers: FsURL puts the path under "/fs",
 * adds the bound snapshot and then calls RepoURL, which escapes owner and repository and appends
 * the query. Transport and decoding errors pass through to the caller, except that a not-found
 * reply to an entry lookup becomes an empty optional.
 */
#include "api/repo_client.h"

#include <fmt/format.h>

namespace quorvel::api {

RepoClient::RepoClient(const Client* c, std::string owner, std::string repo, std::string snapshot)
    : c_(c), owner_(std::move(owner)), repo_(std::move(repo)), snapshot_(std::move(snapshot)) {}

RepoClient RepoClient::WithSnapshot(std::string name) const {
  return RepoClient(c_, owner_, repo_, std::move(name));
}

std::string RepoClient::RepoURL(std::string_view suffix, const Query& query) const {
  std::string url =
      c_->base() + "/api/repos/" + EscapePathSegment(owner_) + "/" + EscapePathSegment(repo_);
  url.append(suffix);
  std::string q = EncodeQuery(query);
  if (!q.empty()) {
    url.push_back('?');
    url += q;
  }
  return url;
}

// Takes the query by value because it may add a key. With snapshot "s", "/list" and path "/d" it
// passes on both keys; with no bound snapshot the query goes through untouched.
std::string RepoClient::FsURL(std::string_view suffix, Query query) const {
  if (!snapshot_.empty()) {
    auto it = query.find("snapshot");
    // A missing key, an empty value list and an empty first value all count as unset, so the bound
    // snapshot replaces them.
    if (it == query.end() || it->second.empty() || it->second.front().empty()) {
      query["snapshot"] = {snapshot_};
    }
  }
  return RepoURL(std::string("/fs").append(suffix), query);
}

base::Result<std::string> RepoClient::Permission(const base::Context& ctx) const {
  RepoInfo info;
  QV_TRY(c_->DoJSON(ctx, "GET", RepoURL(""), nullptr, &info));
  return info.permission;
}

base::Result<ListResponse> RepoClient::List(const base::Context& ctx, std::string_view path) {
  ListResponse out;
  QV_TRY(c_->DoJSON(ctx, "GET", FsURL("/list", {{"path", {std::string(path)}}}), nullptr, &out));
  return out;
}

base::Result<std::optional<api::Entry>> RepoClient::Entry(const base::Context& ctx,
                                                          std::string_view path) {
  EntryResponse out;
  auto st = c_->DoJSON(ctx, "GET", FsURL("/entry", {{"path", {std::string(path)}}}), nullptr, &out);
  if (!st) {
    // IsNotFound is wider than status 404: a 400 reply with code "ENOENT" also ends here as a
    // successful empty result.
    if (IsNotFound(st.error())) return std::optional<api::Entry>();
    return base::Fail(st.error());
  }
  return std::move(out.entry);
}

base::Result<TreePage> RepoClient::Tree(const base::Context& ctx, std::string_view cursor,
                                        int limit) {
  Query q;
  if (!cursor.empty()) q["cursor"] = {std::string(cursor)};
  // Zero and negative limits are both left out of the query.
  if (limit > 0) q["limit"] = {std::to_string(limit)};
  TreePage out;
  QV_TRY(c_->DoJSON(ctx, "GET", FsURL("/tree", std::move(q)), nullptr, &out));
  return out;
}

base::Result<api::Statfs> RepoClient::Statfs(const base::Context& ctx) {
  api::Statfs out;
  QV_TRY(c_->DoJSON(ctx, "GET", FsURL("/statfs"), nullptr, &out));
  return out;
}

base::Result<api::Entry> RepoClient::Move(const base::Context& ctx, std::string_view src,
                                          std::string_view dst, std::string_view message,
                                          bool overwrite) {
  MoveRequest req{std::string(src), std::string(dst), std::string(message), overwrite};
  OrderedJson body = ToJson(req);
  EntryResponse out;
  QV_TRY(c_->DoJSON(ctx, "POST", FsURL("/move"), &body, &out));
  return out.entry.value_or(api::Entry{});
}

base::Result<WriteResult> RepoClient::CreateExclusive(const base::Context& ctx,
                                                      std::string_view path,
                                                      std::optional<uint32_t> mode,
                                                      std::string_view message) {
  // The request has no body, since the new file is empty; path, mode and message travel as
  // headers. The path and the message use different escapers, so a reader must undo each with its
  // own rule.
  HeaderList h;
  SetHeader(h, "X-Exclusive", "1");
  SetHeader(h, "X-Path", EscapePathSegment(path));
  // Tests the optional, not the number, so an explicit mode of 0 is still sent.
  if (mode) SetHeader(h, "X-Mode", std::to_string(*mode));
  if (!message.empty()) SetHeader(h, "X-Message", EscapeQueryComponent(message));
  WriteResult out;
  QV_TRY(c_->DoJSONH(ctx, "POST", FsURL("/upload"), h, nullptr, &out));
  return out;
}

base::Result<SnapshotResult> RepoClient::Snapshot(const base::Context& ctx,
                                                  const std::vector<SnapshotEntry>& entries,
                                                  std::string_view message) {
  SnapshotRequest req{entries, std::string(message)};
  OrderedJson body = ToJson(req);
  SnapshotResult out;
  QV_TRY(c_->DoJSON(ctx, "POST", FsURL("/snapshot"), &body, &out));
  return out;
}

}  // namespace quorvel::api
