// Sign-in endpoints: /api/cli/auth/start and /api/cli/auth/token, the
// authorization page of the loopback flow and the device page. Requests are
// approved by the local administrator ("auth approve") or at once with the
// serve option --auto-approve.
#include "base/encoding.h"
#include "server/http_error.h"
#include "server/server.h"

namespace quorvel::server {

using base::Fail;
using nlohmann::json;

namespace {

// Makes text fit for element content and for quoted attribute values. Characters are replaced one
// at a time from the input, so the "&" of an inserted entity is not escaped again: "a<b" becomes
// "a&lt;b".
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Keeps letters, digits and "-._~" and writes every other byte as a percent sign and two hex
// digits: "st 1" becomes "st%201". The unsigned loop variable keeps bytes from 0x80 up within the
// range isalnum accepts and within two digits.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Escapes the title but inserts body_html as it is, so callers must escape any request data they
// put there. It also sets status 200; a caller that wants another status has to set it afterwards.
// With `refresh`, the browser reloads the page every two seconds.
void Page(httplib::Response& res, const std::string& title, const std::string& body_html,
          bool refresh) {
  res.status = 200;
  res.set_content(fmt::format("<!DOCTYPE html><html><head><meta charset=\"utf-8\">{}"
                              "<title>{}</title></head><body style=\"font:16px system-ui;"
                              "margin:4rem auto;max-width:36rem;text-align:center\"><h1>{}</h1>"
                              "{}</body></html>",
                              refresh ? "<meta http-equiv=\"refresh\" content=\"2\">" : "",
                              HtmlEscape(title), HtmlEscape(title), body_html),
                  "text/html; charset=utf-8");
}

// Longest accepted sign-in fields, bytes.
constexpr size_t kMaxClientName = 256;
constexpr size_t kMaxState = 1024;
constexpr size_t kMaxRedirectUri = 2048;
constexpr size_t kMaxCode = 512;  // codes, verifiers and device codes
constexpr size_t kMaxScopes = 8;

// Finds bytes below 0x20 and DEL. The unsigned type matters: where char is signed, the bytes of
// non-ASCII UTF-8 text would be negative and count as control characters.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A loopback redirect target: http on 127.0.0.1, [::1] or localhost with a
// port, without control characters. Codes are never sent anywhere else.
bool IsLoopbackRedirect(const std::string& uri) {
  // The URI is later sent in a Location header, where a CR LF pair would start a header of the
  // sender's choosing.
  if (HasControl(uri)) return false;
  // Each prefix ends with the colon before the port, so a longer host name such as
  // "127.0.0.1.evil" does not match.
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (uri.starts_with(prefix)) {
      std::string_view rest = std::string_view(uri).substr(prefix.size());
      size_t digits = 0;
      while (digits < rest.size() && isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
      // After the port only the end or a slash may follow. "5555/callback" has four digits and
      // then "/", so it passes; "80@host/" stops at "@" and fails, since there the text before "@"
      // would be user information and the real host would come after it.
      return digits > 0 && (digits == rest.size() || rest[digits] == '/');
    }
  }
  return false;
}

// Writes the error in the form OAuth clients read: a fixed word for programs and a text for
// people. The handlers return an ok Status afterwards, because the reply is already complete.
void OAuthReply(httplib::Response& res, int status, const std::string& word,
                const std::string& text) {
  ReplyJson(res, status, json{{"error", word}, {"error_description", text}});
}

// The body as a JSON object, or an invalid_request reply (false).
bool SigninBody(const httplib::Request& req, httplib::Response& res, json& out) {
  auto body = ParseObject(req.body);
  if (!body) {
    OAuthReply(res, 400, "invalid_request", body.error().message());
    return false;
  }
  out = std::move(*body);
  return true;
}

// The string field `key` ("" when absent); false with an invalid_request
// reply when it is not a string or longer than `max` bytes.
bool Field(const json& body, const char* key, size_t max, httplib::Response& res,
           std::string& out) {
  auto it = body.find(key);
  // Absent and null are treated alike, so a field that must be present has to be checked for
  // emptiness by the caller.
  if (it == body.end() || it->is_null()) {
    out.clear();
    return true;
  }
  if (!it->is_string()) {
    OAuthReply(res, 400, "invalid_request", fmt::format("{} must be a string", key));
    return false;
  }
  // The length is taken from a reference, before the value is copied. On failure `out` keeps its
  // old content.
  if (it->get_ref<const std::string&>().size() > max) {
    OAuthReply(res, 400, "invalid_request", fmt::format("{} is longer than {} bytes", key, max));
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Opens a sign-in request for either flow. All fields are checked before StartSignin, so a refused
// request is not stored and cannot push out an older open one. The caller has no token yet, hence
// the limits on each field.
base::Status Server::HandleSigninStart(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!SigninBody(req, res, body)) return {};
  SigninRequest r;
  if (!Field(body, "flow", 16, res, r.flow)) return {};
  if (!Field(body, "clientName", kMaxClientName, res, r.client_name)) return {};
  std::vector<std::string> scopes;
  if (auto it = body.find("scopes"); it != body.end() && it->is_array()) {
    // Checked before the loop, so the work per request stays bounded; more than eight entries are
    // refused even if they repeat.
    if (it->size() > kMaxScopes) {
      OAuthReply(res, 400, "invalid_scope", fmt::format("at most {} scopes", kMaxScopes));
      return {};
    }
    for (const auto& s : *it) {
      if (!s.is_string()) continue;
      std::string v = s.get<std::string>();
      if (v != "repo:read" && v != "repo:write") {
        OAuthReply(res, 400, "invalid_scope", "unknown scope " + v);
        return {};
      }
      scopes.push_back(v);
    }
  }
  // With no scope collected, the request asks for both.
  if (scopes.empty()) scopes = {"repo:read", "repo:write"};
  // Joins the scopes with single spaces, as in "repo:read repo:write".
  for (const auto& s : scopes) r.scopes += (r.scopes.empty() ? "" : " ") + s;
  r.interval_s = opts_.device_interval_s;
  // The request starts out approved, so the first poll or page visit succeeds without an
  // administrator. The client still has to exchange its code for the token as usual.
  if (!opts_.auto_approve.empty()) {
    r.status = "approved";
    r.user = opts_.auto_approve;
  }
  if (r.flow == "loopback") {
    std::string method;
    if (!Field(body, "codeChallenge", kMaxCode, res, r.code_challenge) ||
        !Field(body, "codeChallengeMethod", 16, res, method) ||
        !Field(body, "redirectUri", kMaxRedirectUri, res, r.redirect_uri) ||
        !Field(body, "state", kMaxState, res, r.state)) {
      return {};
    }
    // A SHA-256 digest has 32 bytes, which is 43 characters in base64url without padding. Checking
    // both the length and the alphabet here refuses a challenge that no verifier could ever match.
    if (method != "S256" || r.code_challenge.size() != 43 ||
        !base::Base64URLDecode(r.code_challenge)) {
      OAuthReply(res, 400, "invalid_request", "an S256 code challenge is required");
      return {};
    }
    if (!IsLoopbackRedirect(r.redirect_uri)) {
      OAuthReply(res, 400, "invalid_request",
                 "the redirect URI must be a loopback http address without control characters");
      return {};
    }
    // The state goes back to the client in the redirect, where it can tell the answer to its own
    // request from a forged one.
    if (r.state.empty()) {
      OAuthReply(res, 400, "invalid_request", "a state value is required");
      return {};
    }
  } else if (r.flow != "device") {
    // A missing flow field arrives here as an empty string.
    OAuthReply(res, 400, "invalid_request", "flow must be loopback or device");
    return {};
  }
  QV_ASSIGN_OR_RETURN(SigninStarted s,
                      store_->StartSignin(r, opts_.signin_ttl_ns, opts_.max_open_signins));
  // Nanoseconds to whole seconds: the default lifetime of 600,000,000,000 ns is reported as 600.
  int64_t expires_in = opts_.signin_ttl_ns / 1'000'000'000;
  if (r.flow == "loopback") {
    ReplyJson(res, 200,
              json{{"requestId", s.request.id},
                   {"authorizeUrl", origin() + "/auth/authorize/" + s.request.id},
                   {"userCode", s.request.user_code},
                   {"expiresIn", expires_in}});
  } else {
    // The device code is what the client polls with; the user code is the one a person reads out
    // or types. Only this flow returns a device code and a polling interval.
    ReplyJson(res, 200,
              json{{"requestId", s.request.id},
                   {"deviceCode", s.device_code},
                   {"userCode", s.request.user_code},
                   {"verificationUri", origin() + "/device"},
                   {"verificationUriComplete", origin() + "/device?code=" + s.request.user_code},
                   {"expiresIn", expires_in},
                   {"interval", r.interval_s}});
  }
  return {};
}

// Trades an authorization code with its verifier, or a device code, for an access token. The
// fields of both grants are read as optional; one that is missing reaches the store as an empty
// string.
base::Status Server::HandleSigninToken(const httplib::Request& req, httplib::Response& res) {
  json body;
  if (!SigninBody(req, res, body)) return {};
  std::string grant, code, verifier, device_code;
  if (!Field(body, "grant", 64, res, grant) || !Field(body, "code", kMaxCode, res, code) ||
      !Field(body, "codeVerifier", kMaxCode, res, verifier) ||
      !Field(body, "deviceCode", kMaxCode, res, device_code)) {
    return {};
  }
  // Starts as an error only because a Result needs a value; the two valid grants overwrite it and
  // the third branch returns before it is read.
  base::Result<TokenGrant> g = base::Fail(base::Error(""));
  if (grant == "authorization_code") {
    g = store_->ExchangeCode(code, verifier);
  } else if (grant == "device_code") {
    g = store_->PollDevice(device_code);
  } else {
    OAuthReply(res, 400, "unsupported_grant_type",
               "grant must be authorization_code or device_code");
    return {};
  }
  if (!g) {
    // Store errors that carry an HTTP detail become OAuth replies, so polling clients see words
    // such as "authorization_pending" and "slow_down". Other errors go back to the request
    // pipeline.
    if (const auto* d = g.error().As<HttpErrorDetail>()) {
      OAuthReply(res, d->status, d->code, g.error().message());
      return {};
    }
    return Fail(g.error());
  }
  ReplyJson(res, 200,
            json{{"accessToken", g->token}, {"tokenType", "Bearer"}, {"scopes", g->scopes}});
  return {};
}

// The page the user's browser opens in the loopback flow. While the request is undecided it keeps
// reloading; the first reload after a decision redirects to the client with a code or an error.
base::Status Server::HandleAuthorizePage(const httplib::Request& req, httplib::Response& res) {
  auto r = store_->SigninById(req.matches[1]);
  // A device request has no redirect target, so its id is treated as unknown here.
  if (!r || r->flow != "loopback") {
    Page(res, "Unknown sign-in request", "<p>This sign-in link is not valid.</p>", false);
    // Must follow Page, which sets 200.
    res.status = 404;
    return {};
  }
  // Expiry is tested before the status, so a request that was approved but visited too late yields
  // no code.
  if (store_->Now() >= r->expires_ns) {
    Page(res, "Sign-in request expired", "<p>Run the login command again.</p>", false);
    return {};
  }
  // A redirect URI may bring its own query: "/cb" continues with "?code=", "/cb?x=1" with
  // "&code=".
  std::string sep = r->redirect_uri.find('?') == std::string::npos ? "?" : "&";
  if (r->status == "denied") {
    res.set_redirect(r->redirect_uri + sep + "error=access_denied&state=" + QueryEscape(r->state));
    return {};
  }
  if (r->status == "approved") {
    // The code is requested at the visit, not at approval, just as the browser is about to carry
    // it to the client.
    auto code = store_->IssueAuthCode(r->id);
    if (!code) {
      Page(res, "Sign-in request already used", "<p>Run the login command again.</p>", false);
      return {};
    }
    res.set_redirect(r->redirect_uri + sep + "code=" + QueryEscape(*code) +
                     "&state=" + QueryEscape(r->state));
    return {};
  }
  // The client name was sent by whoever started the request, so it is escaped before it enters the
  // page.
  Page(res, "Waiting for approval",
       fmt::format("<p>Request code <b>{}</b> from {}.</p><p>An administrator approves it with "
                   "<code>quorvel-server auth approve {} --user NAME</code>. This page reloads "
                   "until then.</p>",
                   HtmlEscape(r->user_code), HtmlEscape(r->client_name), HtmlEscape(r->user_code)),
       true);
  return {};
}

// Only shows text. The code from the query is echoed back escaped and never looked up, so the page
// looks the same whether or not such a request exists.
base::Status Server::HandleDevicePage(const httplib::Request& req, httplib::Response& res) {
  std::string code = req.get_param_value("code");
  Page(res, "Device sign-in",
       fmt::format("<p>{}</p><p>An administrator approves a request with "
                   "<code>quorvel-server auth approve CODE --user NAME</code>.</p>",
                   code.empty() ? std::string("Enter the code shown by your terminal.")
                                : "Request code <b>" + HtmlEscape(code) + "</b>."),
       false);
  return {};
}

}  // namespace quorvel::server
