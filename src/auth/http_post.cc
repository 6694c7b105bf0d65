/*
 * Posts JSON and returns the HTTP status with the parsed reply. PostJSON works with whichever
 * client function it is handed, and CurlPost is the default. While a transfer runs, libcurl calls
 * back into OnData and OnProgress, which share one Transfer on CurlPost's stack. A status such as
 * 404 is returned as a reply, not as an error.
 */
#include <curl/curl.h>

#include <memory>

#include "auth/login.h"
#include "base/quote.h"

namespace quorvel::auth {

namespace {

constexpr size_t kMaxReply = 1 << 20;  // 1 MiB

struct Transfer {
  const base::Context* ctx;
  std::string body;
  bool full = false;  // the limit was reached and the transfer stopped
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body never grows past the limit, so this cannot wrap. With 1048000 bytes held and 1000
  // arriving, room is 576: that much is kept and the transfer stops.
  size_t room = kMaxReply - t->body.size();
  t->body.append(data, std::min(len, room));
  if (len < room) return len;
  // Nothing beyond the limit is read: the transfer ends here with what it
  // has.
  t->full = true;
  return 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

base::Result<HTTPReply> CurlPost(const base::Context& ctx, const std::string& url,
                                 const std::string& body) {
  // A function-local static is initialised once even when threads race here, and before the first
  // handle is created.
  static const bool kInit = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)kInit;
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Fail(base::Error("curl: cannot create a handle"));
  Transfer t{&ctx, {}};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hold(headers, curl_slist_free_all);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  // libcurl does not copy this buffer; body must stay alive until the transfer is over.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  // Without this, libcurl would not call OnProgress and a cancelled context would go unnoticed.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(h.get());
  // Tested before rc, so that a cancellation is reported as the context's error and not as curl's
  // aborted callback.
  if (auto err = ctx.Err()) return base::Fail(*err);
  // Stopping at the limit looks like a write error to libcurl; full marks it as a success with a
  // cut body.
  if (rc == CURLE_WRITE_ERROR && t.full) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    return base::Fail(base::Errorf("Post {}: {}", base::Quote(url), curl_easy_strerror(rc)));
  }
  HTTPReply reply;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace

HTTPClient DefaultHTTPClient() { return CurlPost; }

base::Result<long> PostJSON(const base::Context& ctx, const HTTPClient& client,
                            const std::string& url, const nlohmann::json& in, nlohmann::json* out) {
  QV_ASSIGN_OR_RETURN(HTTPReply reply, client(ctx, url, in.dump()));
  if (!reply.body.empty()) {
    // Malformed text yields a discarded value, which is not an object: *out stays unchanged and
    // the caller still gets the status.
    auto parsed = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) *out = std::move(parsed);
  }
  return reply.status;
}

}  // namespace quorvel::auth
