// Blob transfer: presigning, the signed /blobs/<oid> URLs, and the framed
// inline upload and fetch. Every upload is verified against its object id
// (plain or container form) before it is stored; a repository sees only the
// blobs uploaded to it or imported into it.
#include "api/blob_frame.h"
#include "base/encoding.h"
#include "blobfmt/decode.h"
#include "server/http_error.h"
#include "server/server.h"

namespace quorvel::server {

using base::Fail;
using nlohmann::json;

namespace {

constexpr size_t kMaxPresignItems = 1024;
constexpr size_t kMaxBatchGetBytes = 32u << 20;  // what the client reads at most
constexpr size_t kMaxBatchGetIds = 100000;

}  // namespace

json Server::PresignOne(const RepoCall& call, const std::string& op, const std::string& oid) {
  json r = {{"oid", oid},  {"already", false},     {"missing", false},
            {"error", ""}, {"presigned", nullptr}, {"url", ""}};
  if (!base::IsObjectId(oid)) {
    r["error"] = "bad object id";
    return r;
  }
  auto held = store_->RepoHasBlob(call.repo.id, oid);
  if (!held) {
    r["error"] = "internal error";
    return r;
  }
  if (op == "put" && *held) {
    r["already"] = true;
    return r;
  }
  if (op == "get" && !*held) {
    r["missing"] = true;
    return r;
  }
  int64_t exp = NowUnix() + opts_.presign_ttl_ns / 1'000'000'000;
  std::string url = presigner_.Url({op, call.repo.id, oid, exp});
  r["url"] = url;
  r["presigned"] = {
      {"url", url}, {"method", op == "put" ? "PUT" : "GET"}, {"headers", json::object()}};
  return r;
}

base::Status Server::HandlePresign(const httplib::Request& req, httplib::Response& res) {
  // The caller is known before the body is looked at.
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
  std::string op = body.value("op", "");
  if (op.empty()) op = "put";
  if (op != "get" && op != "put") return Fail(Invalid(fmt::format("unknown op {:?}", op)));
  if (op == "put") QV_TRY(RequireWrite(call));
  std::string oid = body.value("oid", "");
  if (!base::IsObjectId(oid)) return Fail(Invalid("bad object id"));
  json r = PresignOne(call, op, oid);
  if (r["missing"].get<bool>()) return Fail(NotFound("blob " + oid));
  if (!r["error"].get<std::string>().empty()) return Fail(base::Errorf("presign {}", oid));
  ReplyJson(res, 200,
            json{{"already", r["already"]}, {"presigned", r["presigned"]}, {"url", r["url"]}});
  return {};
}

base::Status Server::HandlePresignBatch(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
  std::string op = body.value("op", "");
  if (op != "get" && op != "put") return Fail(Invalid(fmt::format("unknown op {:?}", op)));
  if (op == "put") QV_TRY(RequireWrite(call));
  auto items = body.find("items");
  if (items == body.end() || !items->is_array()) return Fail(Invalid("\"items\" must be a list"));
  if (items->size() > kMaxPresignItems) {
    return Fail(Invalid(fmt::format("at most {} items per request", kMaxPresignItems)));
  }
  json results = json::array();
  for (const auto& it : *items) {
    std::string oid = it.is_object() ? it.value("oid", "") : "";
    results.push_back(PresignOne(call, op, oid));
  }
  ReplyJson(res, 200, json{{"results", results}});
  return {};
}

base::Status Server::HandleBlobPut(const httplib::Request& req, httplib::Response& res) {
  PresignedTarget t{"put", 0, req.matches[1], 0};
  try {
    t.repo_id = std::stoll(req.get_param_value("repo"));
    t.expires_unix = std::stoll(req.get_param_value("exp"));
  } catch (const std::exception&) {
    return Fail(HttpError(403, "EPERM", "bad signed URL"));
  }
  if (req.get_param_value("op") != "put") return Fail(HttpError(403, "EPERM", "bad signed URL"));
  QV_TRY(presigner_.Verify(t, req.get_param_value("sig"), NowUnix()));
  QV_ASSIGN_OR_RETURN(int64_t size, store_->blobs().PutWire(t.oid, req.body));
  QV_TRY(store_->AddRepoBlob(t.repo_id, t.oid, size));
  ReplyJson(res, 200, json{{"oid", t.oid}, {"size", size}});
  return {};
}

base::Status Server::HandleBlobGet(const httplib::Request& req, httplib::Response& res) {
  PresignedTarget t{"get", 0, req.matches[1], 0};
  try {
    t.repo_id = std::stoll(req.get_param_value("repo"));
    t.expires_unix = std::stoll(req.get_param_value("exp"));
  } catch (const std::exception&) {
    return Fail(HttpError(403, "EPERM", "bad signed URL"));
  }
  if (req.get_param_value("op") != "get") return Fail(HttpError(403, "EPERM", "bad signed URL"));
  QV_TRY(presigner_.Verify(t, req.get_param_value("sig"), NowUnix()));
  QV_ASSIGN_OR_RETURN(bool held, store_->RepoHasBlob(t.repo_id, t.oid));
  if (!held) return Fail(NotFound("blob " + t.oid));
  QV_ASSIGN_OR_RETURN(std::string plain, store_->blobs().Read(t.oid));
  res.status = 200;
  res.set_content(WireForm(plain), "application/octet-stream");
  return {};
}

base::Status Server::HandleBlobBatch(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, true));
  auto frames = api::DecodeBlobFrames(req.body);
  if (!frames) return Fail(Invalid(frames.error().message()));
  // Verify every frame before storing any, so a bad frame stores nothing.
  std::vector<std::pair<std::string, std::string>> plain;
  json stored = json::array(), skipped = json::array();
  for (const auto& f : *frames) {
    if (!base::IsObjectId(f.oid)) return Fail(Invalid("bad object id in frame"));
    QV_ASSIGN_OR_RETURN(bool held, store_->RepoHasBlob(call.repo.id, f.oid));
    if (held) {
      skipped.push_back(f.oid);
      continue;
    }
    auto p = blobfmt::DecodeVerify(f.bytes, f.oid);
    if (!p) return Fail(Invalid(p.error().message()));
    plain.emplace_back(f.oid, std::move(*p));
  }
  for (const auto& [oid, bytes] : plain) {
    QV_TRY(store_->blobs().Put(oid, bytes));
    QV_TRY(store_->AddRepoBlob(call.repo.id, oid, static_cast<int64_t>(bytes.size())));
    stored.push_back(oid);
  }
  ReplyJson(res, 200, json{{"stored", stored}, {"skipped", skipped}});
  return {};
}

base::Status Server::HandleBlobBatchGet(const httplib::Request& req, httplib::Response& res) {
  QV_ASSIGN_OR_RETURN(RepoCall call, BeginRepo(req, false));
  QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
  auto oids = body.find("oids");
  if (oids == body.end() || !oids->is_array()) return Fail(Invalid("\"oids\" must be a list"));
  if (oids->size() > kMaxBatchGetIds) return Fail(Invalid("too many ids"));
  std::vector<api::InlineBlob> out;
  size_t total = 0;
  for (const auto& j : *oids) {
    if (!j.is_string()) continue;
    std::string oid = j.get<std::string>();
    if (!base::IsObjectId(oid)) continue;
    QV_ASSIGN_OR_RETURN(bool held, store_->RepoHasBlob(call.repo.id, oid));
    if (!held) continue;
    auto plain = store_->blobs().Read(oid);
    if (!plain) continue;
    std::string wire = WireForm(*plain);
    // Ids past the reply budget are left out like missing ones; the client
    // fetches them another way.
    if (total + api::kBlobFrameHeaderSize + wire.size() > kMaxBatchGetBytes) break;
    total += api::kBlobFrameHeaderSize + wire.size();
    out.push_back({oid, std::move(wire)});
  }
  res.status = 200;
  res.set_content(api::EncodeBlobFrames(out), std::string(api::kBlobFrameMediaType));
  return {};
}

}  // namespace quorvel::server
