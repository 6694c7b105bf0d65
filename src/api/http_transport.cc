/*
 * Runs single HTTP exchanges on pooled pairs of libcurl easy and multi handles. Perform validates
 * and builds the header list, takes a pair, configures it from a clean state and loops over the
 * multi handle until the transfer or the context ends. During that loop libcurl calls OnHeader and
 * OnWrite on the same thread, and they leave their findings in an Exchange on Perform's stack.
 * Perform then weighs those flags, the libcurl result and the context to pick an outcome or an
 * error. Concurrent calls share the mutex-guarded idle list but each drives its own pair.
 */
#include "api/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/quote.h"

namespace quorvel::api {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also matches the terminating NUL of its string, so a zero byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool IsSafeHeaderValue(std::string_view v) {
  // The explicit length 3 keeps the NUL in the search set. CR or LF would start another header
  // line, and a NUL would cut the line short at c_str().
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many bytes from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-exchange state shared with libcurl's callbacks.
struct Exchange {
  const base::Context* ctx = nullptr;
  const ReplyReceiver* receiver = nullptr;
  int header_status = 0;      // status of the last status line seen
  bool headers_done = false;  // a final (non-1xx) reply header has ended
  bool stopped = false;       // the receiver asked to stop
  bool canceled = false;      // the context ended during a callback
  std::optional<base::Error> receiver_error;
  // Zero-filled, so an empty first byte tells TransportFailure that libcurl wrote no text.
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Runs for each header line, including those of interim replies. With "100" followed by "200", the
// blank line after the first leaves headers_done false and the one after the second sets it.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK"
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      const char* b = line.data() + sp + 1;
      // Parsing stops at the first non-digit, so the reason phrase is ignored; text without a
      // number leaves the code at 0.
      std::from_chars(b, line.data() + line.size(), code);
      ex->header_status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (ex->header_status >= 200) ex->headers_done = true;
  }
  return size * n;
}

// Ends the transfer by returning a count other than len, which libcurl reports as
// CURLE_WRITE_ERROR. The field set beforehand tells Perform whether the context, an error or a
// quiet stop was behind it.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->ctx->Done()) {
    ex->canceled = true;
    // For an empty piece 0 would mean success, so 1 serves as the mismatch.
    return len == 0 ? 1 : 0;
  }
  auto more = (*ex->receiver)(ex->header_status, std::string_view(data, len));
  if (!more) {
    ex->receiver_error = std::move(more).error();
    return len == 0 ? 1 : 0;
  }
  if (!*more) {
    ex->stopped = true;
    return len == 0 ? 1 : 0;
  }
  return len;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

base::Status Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  // A failed append leaves the old list intact and still owned by `list`.
  if (next == nullptr) return base::Fail(base::Error("api: out of memory building headers"));
  // Appending to a non-empty list returns the same head, so reset without this release would free
  // the list just extended.
  list.release();
  list.reset(next);
  return {};
}

bool HasHeader(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// The header lines for libcurl: the request's fields, and removals of the
// fields libcurl would otherwise add on its own, so that exactly the
// request's fields are sent (besides Host and Content-Length).
base::Result<Slist> BuildHeaders(const HeaderList& headers) {
  Slist list;
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) {
      return base::Fail(base::Errorf("api: invalid header name {}", base::Quote(name)));
    }
    if (!IsSafeHeaderValue(value)) {
      return base::Fail(base::Errorf("api: invalid header value for {}", base::Quote(name)));
    }
    // "Name;" sends an empty value; "Name:" would remove the field.
    QV_TRY(Append(list, value.empty() ? name + ";" : name + ": " + value));
  }
  // A name with nothing after the colon makes libcurl drop its own field, such as the form
  // Content-Type it adds to a POST. A field the request sets, in whatever letter case, is left
  // alone.
  for (std::string_view name : {"Accept", "Content-Type", "Expect"}) {
    if (!HasHeader(headers, name)) QV_TRY(Append(list, std::string(name) + ":"));
  }
  return list;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ShownURL(const HttpRequest& req) {
  return req.redact_query ? WithoutQuery(req.url) : req.url;
}

// Prefers the detailed text in errbuf and falls back to libcurl's general text for the code.
base::Error TransportFailure(const HttpRequest& req, CURLcode rc, const char* errbuf) {
  std::string what = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
  auto d = std::make_shared<TransportError>();
  d->curl_code = static_cast<int>(rc);
  d->timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  return base::Error(
      fmt::format("{} {}: {}", req.method, base::Quote(ShownURL(req)), LowerFirst(what)),
      std::move(d));
}

}  // namespace

std::string WithoutQuery(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q)) + "?…";
}

std::string CanonicalHeaderName(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a hyphen starts a new capital: "eTAG-id" becomes "Etag-Id".
    upper = c == '-';
  }
  return out;
}

void SetHeader(HeaderList& headers, std::string_view name, std::string value) {
  std::string canon = CanonicalHeaderName(name);
  for (auto& kv : headers) {
    // The comparison is exact, so it finds entries stored in canonical form, as this function
    // stores valid names.
    if (kv.first == canon) {
      kv.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(canon), std::move(value));
}

struct HttpTransport::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Handle() {
    // Either pointer is null if its creation failed in Acquire. The easy handle goes first, the
    // cleanup order libcurl asks for.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// Lets each return path of Perform give its pair back just by dropping the HandlePtr.
void HttpTransport::HandleReturner::operator()(Handle* h) const { t->Release(h); }

HttpTransport::HttpTransport(std::chrono::milliseconds limit) : limit_(limit) { GlobalInit(); }

HttpTransport::~HttpTransport() {
  // Frees idle pairs only, so all Perform calls must have returned before the transport is
  // destroyed.
  for (Handle* h : idle_) delete h;
}

HttpTransport::HandlePtr HttpTransport::Acquire() const {
  {
    base::MutexLock lock(&mu_);
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return HandlePtr(h, HandleReturner{this});
    }
  }
  // Created outside the lock, so that other threads are not held up by libcurl's setup.
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  // If just one half was created, h's destructor frees it on return.
  if (h->easy == nullptr || h->multi == nullptr) return HandlePtr(nullptr, HandleReturner{this});
  return HandlePtr(h.release(), HandleReturner{this});
}

void HttpTransport::Release(Handle* h) const {
  if (h == nullptr) return;
  {
    base::MutexLock lock(&mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
  }
  // The pool is full. Cleanup may close connections, so it happens after the lock is released.
  delete h;
}

base::Result<HttpOutcome> HttpTransport::Perform(const base::Context& ctx, const HttpRequest& req,
                                                 const ReplyReceiver& receiver) const {
  if (auto err = ctx.Err()) return base::Fail(*err);
  QV_ASSIGN_OR_RETURN(Slist headers, BuildHeaders(req.headers));
  HandlePtr h = Acquire();
  if (!h) return base::Fail(base::Error("api: cannot create an HTTP handle"));
  CURL* e = h->easy;
  CURLM* m = h->multi;
  // Clears the options of the previous exchange, for example a HEAD's CURLOPT_NOBODY, but keeps
  // open connections.
  curl_easy_reset(e);

  Exchange ex;
  ex.ctx = &ctx;
  ex.receiver = &receiver;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is needed in a multi-threaded process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Targets handed out by the service must not reach local files or other
  // protocols.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  // libcurl keeps the pointer without copying the list, so `headers` must outlive the transfer.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (req.body) {
    // With the size given, libcurl does not call strlen, so a body with zero bytes is sent whole.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // An empty view may have a null data pointer, which would make libcurl ask a read callback for
    // the body.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->empty() ? "" : req.body->data());
    // POSTFIELDS has already selected POST; this replaces only the method word, as for a PUT with
    // a body.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Setting just the method word to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A method that carries a body is sent with an empty one.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    return base::Fail(base::Error("api: cannot start an HTTP exchange"));
  }
  bool canceled = false;
  CURLMcode mc = CURLM_OK;
  {
    // Wakes the poll below at once when the context ends (cancel or
    // deadline); destroyed before the handle goes back to the pool.
    auto wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      // OnHeader and OnWrite run inside this call.
      mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK || running == 0) break;
      // Tested after the running count, so a transfer that finished in this pass is not marked
      // canceled.
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      // The wait is capped at 1000 ms, after which the context is tested again even without a
      // wakeup.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  CURLcode rc = CURLE_OK;
  bool finished = false;
  int queued = 0;
  // Must precede curl_multi_remove_handle, which invalidates the messages.
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      rc = msg->data.result;
      finished = true;
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer aborts it and closes its connection.
  curl_multi_remove_handle(m, e);
  // Drop the pointers into this call's stack and header list; the
  // connections stay in the multi handle's cache.
  curl_easy_reset(e);

  // The receiver's own error wins even if the context has ended as well.
  if (ex.receiver_error) return base::Fail(*ex.receiver_error);
  // A failure after the context ended is put down to the context, but a transfer that completed
  // with CURLE_OK still counts as a reply.
  if (canceled || ex.canceled || (!finished && ctx.Done()) || (rc != CURLE_OK && ctx.Done())) {
    if (auto err = ctx.Err()) return base::Fail(*err);
  }
  if (mc != CURLM_OK) {
    return base::Fail(base::Errorf("{} {}: {}", req.method, base::Quote(ShownURL(req)),
                                   LowerFirst(curl_multi_strerror(mc))));
  }
  HttpOutcome out;
  out.status = static_cast<int>(status);
  // Without a completion message rc still holds its initial CURLE_OK, which must not pass for
  // success.
  if (!finished) rc = CURLE_RECV_ERROR;
  // A write error is the expected result of a quiet stop.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.stopped)) return out;
  base::Error err = TransportFailure(req, rc, ex.errbuf);
  // If a 200 reply breaks off halfway through its body, the caller gets status 200 with body_error
  // set; a failure before the final header ended is returned as an error.
  if (ex.headers_done && out.status != 0) {
    out.body_error = std::move(err);
    return out;
  }
  return base::Fail(std::move(err));
}

}  // namespace quorvel::api
