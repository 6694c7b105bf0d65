// The blob transfers of RepoClient: presigned single-blob transfers and the
// inline batches of small blobs.
#include <fmt/format.h>

#include "api/blob_frame.h"
#include "api/repo_client.h"
#include "base/metrics.h"

namespace quorvel::api {
namespace {

// Collects at most kMaxTransferErrorReply bytes of an error reply.
base::Result<bool> CollectErrorBody(std::string& body, std::string_view piece) {
  // Cannot underflow while body is filled only here, since no append exceeds the room left. With a
  // cap of 100 and 90 bytes held, a piece of 30 adds 10 and ends the reading.
  size_t room = kMaxTransferErrorReply - body.size();
  if (piece.size() >= room) {
    body.append(piece.substr(0, room));
    return false;
  }
  body.append(piece);
  return true;
}

// Content bytes received from the service and sent to it, for the
// process's metrics.
base::Counter& Fetched() {
  // The static reference makes the registry lookup happen once; later calls go straight to the
  // counter.
  static base::Counter& c = base::Metrics::Global().GetCounter(
      "quorvel_fetched_bytes_total", "Content bytes downloaded from the service.");
  return c;
}
base::Counter& Uploaded() {
  static base::Counter& c = base::Metrics::Global().GetCounter(
      "quorvel_uploaded_bytes_total", "Content bytes the service accepted from uploads.");
  return c;
}

}  // namespace

base::Result<PresignResult> RepoClient::Presign(const base::Context& ctx,
                                                const OrderedJson& object) const {
  PresignResult out;
  QV_TRY(c_->DoJSON(ctx, "POST", FsURL("/blobs/presign"), &object, &out));
  return out;
}

base::Result<PresignResult> RepoClient::PresignGet(const base::Context& ctx,
                                                   std::string_view oid) const {
  return Presign(ctx, ToJson(PresignRequest{std::string(oid), "get"}));
}

namespace {

// Redirects are not followed for presigned transfers, so a 3xx reply means
// that nothing was transferred.
base::Error RedirectNotFollowed(std::string_view method, int status) {
  return base::Errorf("api: presigned {} answered HTTP {}; redirects are not followed", method,
                      status);
}

}  // namespace

// Streams the blob to the sink piece by piece without holding it in memory. The sink may have
// received part of the content when an error comes back, so only an OK status means the blob is
// complete.
base::Status RepoClient::ReadBlob(const base::Context& ctx, std::string_view oid,
                                  const BlobSink& sink) {
  QV_ASSIGN_OR_RETURN(PresignResult p, PresignGet(ctx, oid));
  if (p.url.empty()) return base::Fail(base::Errorf("presign get for {} returned no URL", oid));
  QV_ASSIGN_OR_RETURN(std::string url, c_->ResolveURL(p.url));
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  std::string error_body;
  auto receive = [&](int status, std::string_view piece) -> base::Result<bool> {
    // Keeps the text of a redirect or error reply out of the sink, where it would pass for blob
    // content.
    if (status >= 300) return CollectErrorBody(error_body, piece);
    // Counted on arrival, so bytes of a transfer that fails later are included.
    Fetched().Inc(piece.size());
    QV_TRY(sink(piece));
    return true;
  };
  QV_ASSIGN_OR_RETURN(HttpOutcome outcome, c_->SendPlain(ctx, std::move(req), receive));
  // The status is judged before body_error, so an error reply that broke off is still reported by
  // its status and the text collected so far.
  if (outcome.status >= 400) return base::Fail(ParseAPIError(outcome.status, error_body));
  if (outcome.status >= 300) return base::Fail(RedirectNotFollowed("GET", outcome.status));
  // The blob is complete only when its whole body arrived.
  if (outcome.body_error) return base::Fail(*outcome.body_error);
  return {};
}

// Sends one request per group, in order, and joins the results. The first failing group fails the
// whole call and drops the entries gathered before it; an empty item list sends nothing and gives
// an empty result.
base::Result<PresignBatchResult> RepoClient::PresignBatch(
    const base::Context& ctx, std::string_view op, const std::vector<PresignBatchItem>& items) {
  PresignBatchResult all;
  all.results.reserve(items.size());
  const std::string url = FsURL("/blobs/presign-batch");
  for (size_t start = 0; start < items.size(); start += kPresignBatchGroup) {
    // The last group may be short: with a group size of 100, 250 items go out as 0-100, 100-200
    // and 200-250.
    size_t end = std::min(items.size(), start + kPresignBatchGroup);
    PresignBatchRequest req;
    req.items.assign(items.begin() + static_cast<std::ptrdiff_t>(start),
                     items.begin() + static_cast<std::ptrdiff_t>(end));
    req.op = std::string(op);
    OrderedJson body = ToJson(req);
    PresignBatchResult part;
    QV_TRY(c_->DoJSON(ctx, "POST", url, &body, &part));
    for (PresignBatchEntry& e : part.results) all.results.push_back(std::move(e));
  }
  return all;
}

base::Status RepoClient::PutBlob(const base::Context& ctx, const Presigned& target,
                                 std::string_view bytes) {
  HttpRequest req;
  req.method = target.method.empty() ? "PUT" : target.method;
  // Copied because req is moved into SendPlain before the redirect error needs the method.
  const std::string req_method = req.method;
  QV_ASSIGN_OR_RETURN(req.url, c_->ResolveURL(target.url));
  // Names that differ only in letter case end up as one field holding the later value.
  for (const auto& [name, value] : target.headers) SetHeader(req.headers, name, value);
  // A view, not a copy, so the caller's bytes must stay valid until SendPlain returns.
  req.body = bytes;
  std::string error_body;
  auto receive = [&](int status, std::string_view piece) -> base::Result<bool> {
    if (status >= 400) return CollectErrorBody(error_body, piece);
    return true;  // drained so that the connection can be reused
  };
  QV_ASSIGN_OR_RETURN(HttpOutcome outcome, c_->SendPlain(ctx, std::move(req), receive));
  // The status alone decides success. The body of a good reply is discarded, so body_error is not
  // consulted.
  if (outcome.status >= 400) return base::Fail(ParseAPIError(outcome.status, error_body));
  if (outcome.status >= 300) return base::Fail(RedirectNotFollowed(req_method, outcome.status));
  // Reached only for a status below 300, so rejected uploads are not counted.
  Uploaded().Inc(bytes.size());
  return {};
}

base::Result<InlineUploadResult> RepoClient::PutBlobsInline(const base::Context& ctx,
                                                            const std::vector<InlineBlob>& blobs) {
  // All blobs are encoded into one request body, so the batch is held in memory a second time
  // during the call.
  std::string stream = EncodeBlobFrames(blobs);
  QV_ASSIGN_OR_RETURN(std::string reply, c_->DoRaw(ctx, "POST", FsURL("/blobs/batch"),
                                                   kBlobFrameMediaType, std::string_view(stream)));
  // Counted once the request has succeeded and before decoding, so an unreadable reply does not
  // take the bytes out of the metric.
  for (const InlineBlob& b : blobs) Uploaded().Inc(b.data.size());
  InlineUploadResult out;
  // An empty reply counts as success with a default result; the JSON parser would reject empty
  // text.
  if (reply.empty()) return out;
  auto decoded = DecodeJson<InlineUploadResult>(reply);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decoding batch upload response"));
  return std::move(*decoded);
}

// Returns contents keyed by the oid in each frame. A requested oid for which no frame came back is
// simply absent, so callers must check for it.
base::Result<std::map<std::string, std::string>> RepoClient::GetBlobsInline(
    const base::Context& ctx, const std::vector<std::string>& oids) {
  std::string body = EncodeJson(BatchGetRequest{oids});
  QV_ASSIGN_OR_RETURN(std::string reply, c_->DoRaw(ctx, "POST", FsURL("/blobs/batch-get"),
                                                   "application/json", std::string_view(body)));
  QV_ASSIGN_OR_RETURN(std::vector<BlobFrame> frames, DecodeBlobFrames(reply));
  std::map<std::string, std::string> out;
  for (BlobFrame& f : frames) {
    // Must come before the next line, which moves the bytes away.
    Fetched().Inc(f.bytes.size());
    // If an oid occurs in two frames, the later one wins.
    out.insert_or_assign(std::move(f.oid), std::move(f.bytes));
  }
  return out;
}

}  // namespace quorvel::api
