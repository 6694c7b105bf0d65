// Client: the service's HTTP transport shared by every request of a mount.
//
// It holds the API origin, the token provider, the re-authentication hook
// and the HTTP transport (connection pool, 30-second limit per exchange).
// Requests to the service go through DoJSON/DoJSONH (JSON in, JSON out) and
// DoRaw (bytes in, bytes out); both send the bearer token from the provider
// when it is non-empty, and on a 401 reply call the re-authentication hook
// once and repeat the request once with the same body bytes.
//
// Every exchange is counted in the process's metrics (base/metrics.h): by
// call, with its status class, and its latency.
//
// Thread-safe: immutable after New returns; the token provider and the hook
// must themselves be safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "api/http_transport.h"
#include "api/json_codec.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvel::api {

class RepoClient;

// Reply size limits: JSON replies are cut at 8 MiB, raw replies at 32 MiB,
// error replies of blob transfers at 64 KiB.
inline constexpr size_t kMaxJSONReply = 8 << 20;
inline constexpr size_t kMaxRawReply = 32 << 20;
inline constexpr size_t kMaxTransferErrorReply = 64 << 10;
inline constexpr std::chrono::milliseconds kRequestTimeLimit{30000};

using TokenFunc = std::function<std::string()>;
using ReauthFunc = std::function<base::Status()>;

// What the options of New adjust.
struct ClientSettings {
  TokenFunc token;    // asked once per request attempt; empty: no header
  ReauthFunc reauth;  // called on a 401 reply; none: no retry
  std::chrono::milliseconds time_limit = kRequestTimeLimit;  // per exchange
};
using ClientOption = std::function<void(ClientSettings&)>;

ClientOption WithTokenFunc(TokenFunc fn);
ClientOption WithReauth(ReauthFunc fn);
// Replaces the 30-second limit of each exchange (tests use a short one).
ClientOption WithTimeLimit(std::chrono::milliseconds limit);

class Client {
 public:
  // `base` is the API origin; every trailing "/" is removed. Options are
  // applied in order.
  static std::unique_ptr<Client> New(std::string_view base, std::vector<ClientOption> options = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base() const { return base_; }

  // A client for one repository (the active snapshot). The RepoClient keeps
  // a pointer to this Client, which must outlive it.
  RepoClient Repo(std::string owner, std::string repo) const;

  // Resolves a URL handed out by the service: one with a scheme is returned
  // unchanged (after checking that it parses), any other is resolved as a
  // reference relative to the base. Errors: "parse \"<u>\": <reason>".
  base::Result<std::string> ResolveURL(std::string_view u) const;

  // JSON exchange. `in` (when given) is sent as a compact JSON body; a reply
  // below status 400 with at least one byte is decoded into `out` (when
  // given) with FromJson; an empty reply leaves `out` as it was. Errors: the
  // transport's, the context's, "re-authentication failed: <cause>", an
  // APIError for status 400 and above, "decoding <METHOD> response: <cause>".
  template <class Out>
  base::Status DoJSONH(const base::Context& ctx, std::string_view method, std::string_view url,
                       const HeaderList& headers, const OrderedJson* in, Out* out) const {
    QV_ASSIGN_OR_RETURN(std::string reply, DoJSONBytes(ctx, method, url, headers, in));
    if (out == nullptr || reply.empty()) return {};
    return DecodeReply(method, reply, out);
  }
  template <class Out>
  base::Status DoJSON(const base::Context& ctx, std::string_view method, std::string_view url,
                      const OrderedJson* in, Out* out) const {
    return DoJSONH(ctx, method, url, HeaderList{}, in, out);
  }

  // The reply bytes of a JSON exchange (status below 400), before decoding.
  base::Result<std::string> DoJSONBytes(const base::Context& ctx, std::string_view method,
                                        std::string_view url, const HeaderList& headers,
                                        const OrderedJson* in) const;

  // Raw exchange: no Accept header, Content-Type only when `content_type`
  // is non-empty, reply read up to 32 MiB and returned. Errors as DoJSON,
  // plus "reading response body: <cause>".
  base::Result<std::string> DoRaw(const base::Context& ctx, std::string_view method,
                                  std::string_view url, std::string_view content_type,
                                  std::optional<std::string_view> body) const;

  // A plain exchange without any header of the program's (no token, no
  // Accept) and without the re-authentication retry: for presigned targets.
  // Error texts leave out the target's query (its signature).
  base::Result<HttpOutcome> SendPlain(const base::Context& ctx, HttpRequest req,
                                      const ReplyReceiver& receiver) const;

 private:
  Client(std::string base, ClientSettings settings);

  struct Reply {
    int status = 0;
    std::string body;
    std::optional<base::Error> read_error;
  };
  // Sends `headers` plus Authorization, reading at most `limit` body bytes,
  // with the one re-authentication retry.
  base::Result<Reply> SendWithAuth(const base::Context& ctx, std::string_view method,
                                   std::string_view url, const HeaderList& headers,
                                   std::optional<std::string_view> body, size_t limit) const;

  // One exchange through the transport, counted in the process's metrics
  // under the call's name (client.cc: CallName).
  base::Result<HttpOutcome> Exchange(const base::Context& ctx, const HttpRequest& req,
                                     const ReplyReceiver& receiver) const;

  template <class Out>
  static base::Status DecodeReply(std::string_view method, const std::string& reply, Out* out) {
    auto j = ParseJson(reply);
    if (!j) return base::Fail(base::Wrapf(j.error(), "decoding {} response", method));
    auto st = FromJson(*j, out);
    if (!st) return base::Fail(base::Wrapf(st.error(), "decoding {} response", method));
    return {};
  }

  const std::string base_;
  const ClientSettings settings_;
  const HttpTransport transport_;
};

}  // namespace quorvel::api
