// Signing in: obtains a bearer token from the service for one API base,
// through the browser (a one-shot loopback listener receives the result,
// with PKCE S256 and a random state) or a device code, and stores it.
#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quorvel::auth {

// Sends one JSON POST and reads the reply (status and body).
struct HTTPReply {
  long status = 0;
  std::string body;
};
using HTTPClient = std::function<base::Result<HTTPReply>(
    const base::Context& ctx, const std::string& url, const std::string& body)>;

struct LoginOptions {
  std::vector<std::string> scopes;  // empty: "repo:read" and "repo:write"
  bool device = false;
  FILE* out = nullptr;         // nullptr: standard error
  HTTPClient client;           // empty: libcurl, 30 seconds per exchange
  base::Duration timeout = 0;  // browser callback wait; 0 or less: 5 minutes
  std::function<base::Status(const std::string&)> open_url;  // empty: OpenBrowser
  // How the device flow waits between polls; empty: ctx.WaitFor. Returns
  // true when ctx ended. Tests replace it to observe the intervals.
  std::function<bool(const base::Context&, base::Duration)> sleep;
};

base::Result<Credential> Login(const base::Context& ctx, const std::string& api_base,
                               LoginOptions opts);

// POSTs `in` as JSON (no Authorization header), reads at most 1 MiB of the
// reply and decodes it into `out` when non-empty; decoding failures leave
// `out` as it was. Returns the status whatever it is.
base::Result<long> PostJSON(const base::Context& ctx, const HTTPClient& client,
                            const std::string& url, const nlohmann::json& in, nlohmann::json* out);

// The default client: libcurl with an overall limit of 30 seconds.
HTTPClient DefaultHTTPClient();

}  // namespace quorvel::auth
