// Fault controls for reliability tests, reachable only from loopback and
// only with the admin token of this run (<data>/admin.token):
//   POST /_admin/fault        {"prefix", "count", "action", "status", "code",
//                              "message", "method", "every"}
//                              action "fail" answers status and code,
//                              "hang" waits for /_admin/release, "drop"
//                              ends the connection without handling the
//                              request, "drop-reply" handles it (a change
//                              is applied) and then ends the connection
//                              instead of answering; "every" k > 1
//                              lets k-1 matching requests through before
//                              each one the rule takes
//   POST /_admin/unavailable  {"on": bool}     every request answers 503
//   POST /_admin/release      ends every hanging request
//   POST /_admin/clear        drops all rules and the 503 switch
//   GET  /_admin/status       {"hits", "hanging", "unavailable", "bytes_in"}
//                             (bytes_in: request-body bytes read by every
//                             other route since the start)
#include <openssl/crypto.h>

#include "server/http_error.h"
#include "server/server.h"

namespace quorvel::server {

using base::Fail;
using nlohmann::json;

base::Status Server::HandleAdmin(const httplib::Request& req, httplib::Response& res) {
  if (req.remote_addr != "127.0.0.1" && req.remote_addr != "::1" &&
      req.remote_addr != "::ffff:127.0.0.1") {
    return Fail(HttpError(403, "EPERM", "admin requests are accepted from loopback only"));
  }
  std::string token = req.get_header_value("X-Admin-Token");
  if (token.size() != admin_token_.size() ||
      CRYPTO_memcmp(token.data(), admin_token_.data(), token.size()) != 0) {
    return Fail(HttpError(403, "EPERM", "bad admin token"));
  }
  std::string what = req.matches[1];
  if (req.method == "GET") {
    if (what != "status") return Fail(NotFound("admin action " + what));
    ReplyJson(res, 200,
              json{{"hits", faults_.hits()},
                   {"hanging", faults_.hanging()},
                   {"unavailable", faults_.unavailable()},
                   {"bytes_in", bytes_in()}});
    return {};
  }
  if (what == "fault") {
    QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
    FaultRule r;
    r.prefix = body.value("prefix", "");
    r.method = body.value("method", "");
    r.remaining = body.value("count", int64_t{1});
    r.every = body.value("every", int64_t{1});
    r.action = body.value("action", "fail");
    r.status = body.value("status", 500);
    r.code = body.value("code", "");
    r.message = body.value("message", "injected fault");
    if (r.action != "fail" && r.action != "hang" && r.action != "drop" &&
        r.action != "drop-reply") {
      return Fail(Invalid("action must be fail, hang, drop or drop-reply"));
    }
    if (r.status < 400 || r.status > 599) return Fail(Invalid("status must be 400 to 599"));
    faults_.Add(std::move(r));
  } else if (what == "unavailable") {
    QV_ASSIGN_OR_RETURN(json body, ParseObject(req.body));
    faults_.SetUnavailable(body.value("on", true));
  } else if (what == "release") {
    faults_.Release();
  } else if (what == "clear") {
    faults_.Clear();
  } else {
    return Fail(NotFound("admin action " + what));
  }
  ReplyJson(res, 200, json::object());
  return {};
}

}  // namespace quorvel::server
