// HttpTransport: single HTTP exchanges over libcurl, with connection reuse,
// an overall time limit per exchange and prompt cancellation.
//
// Connection reuse: the transport keeps a pool of idle libcurl handle pairs
// (one easy handle driven by its own multi handle). The multi handle owns
// the connection cache, so a pair taken from the pool reuses the
// connections its earlier exchanges left open; the pool hands out the most
// recently returned pair first, so sequential requests to one origin travel
// over one connection. Concurrent exchanges each take their own pair.
//
// Cancellation: the exchange is driven with curl_multi_poll; a callback
// registered on the caller's Context calls curl_multi_wakeup, the loop sees
// the context done and removes the easy handle, which aborts the transfer
// and drops its connection. The context's own error comes back unchanged.
//
// The time limit (CURLOPT_TIMEOUT_MS) covers connecting, sending, waiting
// and receiving the whole reply body, including a body handed to the caller
// piece by piece.
//
// Thread-safe: Perform may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quorvel::api {

// Header fields in the order they are sent; names are sent as given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// `url` with its query (a presigned signature) replaced by "?…", for error
// texts and logs.
std::string WithoutQuery(std::string_view url);

// Canonical form of a header name ("x-amz-date" -> "X-Amz-Date"). A name
// that is not a valid token is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// Sets `name` (canonicalised) to `value`, replacing an earlier value of the
// same name in place or appending.
void SetHeader(HeaderList& headers, std::string_view name, std::string value);

// A failed exchange: the libcurl result code. Carried as the detail of
// transport errors.
struct TransportError : base::ErrorDetail {
  int curl_code = 0;
  bool timed_out = false;  // the overall time limit ran out
};

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  // The body; none sends no body. The bytes must stay valid during Perform.
  std::optional<std::string_view> body;
  // Leave the query out of error texts: the URL of a presigned target
  // carries its signature there.
  bool redact_query = false;
};

// Called with each piece of the final reply's body and its status. Returns
// true to go on reading, false to end the exchange quietly without reading
// the rest, or an error to end it with that error.
using ReplyReceiver = std::function<base::Result<bool>(int status, std::string_view piece)>;

struct HttpOutcome {
  int status = 0;
  // Set when the exchange failed after the reply's header had arrived (a
  // body read failure); the receiver has seen the bytes up to that point.
  std::optional<base::Error> body_error;
};

class HttpTransport {
 public:
  explicit HttpTransport(std::chrono::milliseconds limit);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Performs one exchange. Errors: the context's error when it ends first; a
  // transport error (TransportError detail) when no reply header arrived; the
  // receiver's error; "api: invalid header ..." for a header that cannot be
  // sent safely. Only http and https URLs are fetched.
  base::Result<HttpOutcome> Perform(const base::Context& ctx, const HttpRequest& req,
                                    const ReplyReceiver& receiver) const;

 private:
  struct Handle;
  struct HandleReturner {
    const HttpTransport* t;
    void operator()(Handle* h) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleReturner>;

  HandlePtr Acquire() const EXCLUDES(mu_);
  void Release(Handle* h) const EXCLUDES(mu_);

  // Enough for the flusher's 32 concurrent uploads to find a warm handle.
  static constexpr size_t kMaxIdle = 32;

  const std::chrono::milliseconds limit_;
  mutable base::Mutex mu_;
  // Most recently returned last.
  mutable std::vector<Handle*> idle_ GUARDED_BY(mu_);
};

}  // namespace quorvel::api
