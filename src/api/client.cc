/*
 * Sends HTTP requests to the service and turns the replies into bytes or errors. DoJSONBytes and
 * DoRaw prepare headers and body, then go through SendWithAuth, which adds the token and repeats a
 * request once after a 401; SendPlain skips all that for presigned targets. Both routes meet in
 * Exchange, which performs the request and records its metrics. ResolveURL makes the absolute URLs
 * from what the service hands out.
 */
#include "api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "api/repo_client.h"
#include "base/metrics.h"
#include "base/quote.h"

namespace quorvel::api {

ClientOption WithTokenFunc(TokenFunc fn) {
  // The function is copied into the settings, not moved, so the same option can be applied more
  // than once.
  return [fn = std::move(fn)](ClientSettings& s) { s.token = fn; };
}

ClientOption WithReauth(ReauthFunc fn) {
  return [fn = std::move(fn)](ClientSettings& s) { s.reauth = fn; };
}

// The limit serves twice: as the transport's own, and as the basis of the X-Quorvel-Apply-Within
// header on changes.
ClientOption WithTimeLimit(std::chrono::milliseconds limit) {
  return [limit](ClientSettings& s) { s.time_limit = limit; };
}

std::unique_ptr<Client> Client::New(std::string_view base, std::vector<ClientOption> options) {
  while (base.ends_with('/')) base.remove_suffix(1);
  ClientSettings settings;
  // Options run in order, so a later one overrides an earlier one for the same setting. Empty ones
  // are skipped.
  for (const ClientOption& opt : options) {
    if (opt) opt(settings);
  }
  return std::unique_ptr<Client>(new Client(std::string(base), std::move(settings)));
}

// Members are initialised in the order they are declared, so settings_ must stay declared ahead of
// transport_, which reads the time limit from it.
Client::Client(std::string base, ClientSettings settings)
    : base_(std::move(base)), settings_(std::move(settings)), transport_(settings_.time_limit) {}

RepoClient Client::Repo(std::string owner, std::string repo) const {
  return RepoClient(this, std::move(owner), std::move(repo));
}

namespace {

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
// Returns true when `u` begins with one; fails on a URL beginning with ":".
base::Result<bool> HasScheme(std::string_view u) {
  for (size_t i = 0; i < u.size(); i++) {
    char c = u[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return false;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(base::Error("missing protocol scheme"));
      return true;
    }
    return false;
  }
  return false;
}

// Lets a unique_ptr release the handle on every return path of ResolveURL.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string UrlErrorText(CURLUcode rc) {
  std::string s = curl_url_strerror(rc);
  // The text follows a prefix, so it starts in lower case. The cast matters because tolower is
  // undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The name an exchange is counted under: the part of the repository
// interface a service URL names ("list", "blobs/presign"), "repo" for the
// repository itself, "other" for anything else of the service; a presigned
// target is "blob_download" or "blob_upload". The names stay few, so the
// series do.
std::string CallName(std::string_view base, const HttpRequest& req) {
  // SendPlain sets this flag, so here it stands for a presigned target.
  if (req.redact_query) return req.method == "GET" ? "blob_download" : "blob_upload";
  std::string_view u = req.url;
  if (!u.starts_with(base)) return "other";
  u.remove_prefix(base.size());
  u = u.substr(0, u.find('?'));
  constexpr std::string_view kRepos = "/api/repos/";
  if (!u.starts_with(kRepos)) return "other";
  u.remove_prefix(kRepos.size());
  // Drops owner and repository but keeps the slash after the second: "bench/r/fs/tree" becomes
  // "r/fs/tree", then "/fs/tree". For "bench/r" nothing is left, which means the repository
  // itself.
  for (int segment = 0; segment < 2; segment++) {
    size_t slash = u.find('/');
    u = slash == std::string_view::npos ? std::string_view() : u.substr(slash + (segment == 0));
  }
  if (u.empty()) return "repo";
  if (!u.starts_with("/fs/")) return "other";
  u.remove_prefix(4);
  // Digits, capitals and escapes send the name to "other", which keeps ids and file names out of
  // the metric labels.
  bool plain = !u.empty() && std::all_of(u.begin(), u.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '/' || c == '-';
  });
  return plain ? std::string(u) : "other";
}

std::string StatusClass(const base::Result<HttpOutcome>& r) {
  if (!r || r->status < 100 || r->status > 599) return "error";
  return fmt::format("{}xx", r->status / 100);
}

}  // namespace

// Failed exchanges are counted and timed too. A request repeated after a 401 passes through here
// twice and counts as two.
base::Result<HttpOutcome> Client::Exchange(const base::Context& ctx, const HttpRequest& req,
                                           const ReplyReceiver& receiver) const {
  const auto start = std::chrono::steady_clock::now();
  base::Result<HttpOutcome> r = transport_.Perform(ctx, req, receiver);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string call = CallName(base_, req);
  base::Metrics& m = base::Metrics::Global();
  m.GetCounter("quorvel_api_requests_total",
               "Exchanges with the service, by call and status class (error: no reply).",
               {{"call", call}, {"status", StatusClass(r)}})
      .Inc();
  m.GetHistogram("quorvel_api_request_duration_seconds",
                 "Time of an exchange with the service, by call.", {{"call", call}})
      .Observe(seconds);
  return r;
}

// Sends no token of its own and never re-authenticates; a 401 goes back to the caller like other
// statuses.
base::Result<HttpOutcome> Client::SendPlain(const base::Context& ctx, HttpRequest req,
                                            const ReplyReceiver& receiver) const {
  req.redact_query = true;
  return Exchange(ctx, req, receiver);
}

base::Result<std::string> Client::ResolveURL(std::string_view u) const {
  // The URLs resolved here are presigned: their query is a credential and
  // stays out of error texts.
  auto parse_error = [&](std::string_view why) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(WithoutQuery(u)), why));
  };
  // Runs before any c_str() call, where a zero byte would silently cut the URL short.
  for (char c : u) {
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7f) return parse_error("invalid control character in URL");
  }
  auto scheme = HasScheme(u);
  if (!scheme) return parse_error(scheme.error().message());
  std::unique_ptr<CURLU, UrlFree> h(curl_url());
  if (!h) return base::Fail(base::Error("api: out of memory parsing a URL"));
  std::string s(u);
  if (*scheme) {
    // The handle only checks the syntax here. An absolute URL is returned exactly as given, not as
    // curl would rewrite it.
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return parse_error(UrlErrorText(rc));
    return s;
  }
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base_.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(base_), UrlErrorText(rc)));
  }
  if (!s.empty()) {
    rc = curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return parse_error(UrlErrorText(rc));
  }
  char* out = nullptr;
  rc = curl_url_get(h.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return parse_error(UrlErrorText(rc));
  // curl allocated `out`, so it is copied and then released with curl_free.
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// `body` is only a view and may be sent twice, so its buffer must live until this returns. At most
// `limit` bytes of the reply are kept.
base::Result<Client::Reply> Client::SendWithAuth(const base::Context& ctx, std::string_view method,
                                                 std::string_view url, const HeaderList& headers,
                                                 std::optional<std::string_view> body,
                                                 size_t limit) const {
  for (int attempt = 1;; attempt++) {
    // False on the second pass, so a second 401 is returned as an ordinary reply and the loop
    // ends.
    const bool may_retry = attempt == 1 && settings_.reauth != nullptr;
    HttpRequest req;
    req.method = std::string(method);
    req.url = std::string(url);
    req.headers = headers;
    req.body = body;
    // Asked for again on each attempt, so that the repeat picks up the token the re-authentication
    // produced.
    std::string token = settings_.token ? settings_.token() : std::string();
    if (!token.empty()) SetHeader(req.headers, "Authorization", "Bearer " + token);

    Reply reply;
    auto receive = [&](int status, std::string_view piece) -> base::Result<bool> {
      if (status == 401 && may_retry) return false;  // left unread; the request is repeated
      // Cannot wrap, since the body never grows past the limit. With a limit of 10 and 8 bytes
      // held, room is 2: a piece of 5 adds two bytes and ends the reading.
      size_t room = limit - reply.body.size();
      if (piece.size() >= room) {
        reply.body.append(piece.substr(0, room));
        return false;  // the limit is reached: the rest is not read
      }
      reply.body.append(piece);
      return true;
    };
    auto performed = Exchange(ctx, req, receive);
    if (!performed) return base::Fail(performed.error());
    const HttpOutcome& outcome = *performed;
    if (outcome.status == 401 && may_retry) {
      auto st = settings_.reauth();
      if (!st) return base::Fail(base::Wrap(st.error(), "re-authentication failed"));
      continue;
    }
    reply.status = outcome.status;
    // A failure partway through the body is passed on rather than returned as an error, because
    // the two callers treat it differently.
    reply.read_error = outcome.body_error;
    return reply;
  }
}

base::Result<std::string> Client::DoJSONBytes(const base::Context& ctx, std::string_view method,
                                              std::string_view url, const HeaderList& headers,
                                              const OrderedJson* in) const {
  std::optional<std::string> body;
  // A null `in` sends neither a body nor a Content-Type.
  if (in != nullptr) body = DumpJson(*in);
  HeaderList h;
  SetHeader(h, "Accept", "application/json");
  if (body) SetHeader(h, "Content-Type", "application/json");
  for (const auto& [name, value] : headers) SetHeader(h, name, value);
  // A change is applied only within three quarters of the time this client
  // waits for its answer. So once the client has given up, the change has
  // been applied or never will be: a change it sends later, or a look at
  // what the service holds, cannot be overtaken by the first one applied
  // late.
  if (method != "GET") {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.time_limit);
    // The nearer of time limit and deadline counts. With a limit of 60 s and a deadline 20 s away,
    // wait is 20000 and the header says 15000; a deadline already past gives 0.
    if (std::optional<base::Context::Clock::time_point> d = ctx.Deadline()) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                *d - base::Context::Clock::now()));
    }
    SetHeader(h, "X-Quorvel-Apply-Within",
              std::to_string(std::max<int64_t>(wait.count() * 3 / 4, 0)));
  }
  std::optional<std::string_view> body_view;
  // Points into `body`, which therefore has to outlive the call below.
  if (body) body_view = *body;
  QV_ASSIGN_OR_RETURN(Reply reply, SendWithAuth(ctx, method, url, h, body_view, kMaxJSONReply));
  // A failure while reading the body is not reported: what was read is
  // decoded, and a cut reply fails to decode.
  if (reply.status >= 400) return base::Fail(ParseAPIError(reply.status, reply.body));
  return std::move(reply.body);
}

base::Result<std::string> Client::DoRaw(const base::Context& ctx, std::string_view method,
                                        std::string_view url, std::string_view content_type,
                                        std::optional<std::string_view> body) const {
  HeaderList h;
  if (!content_type.empty()) SetHeader(h, "Content-Type", std::string(content_type));
  QV_ASSIGN_OR_RETURN(Reply reply, SendWithAuth(ctx, method, url, h, body, kMaxRawReply));
  // Checked before the read error, so an error reply whose body broke off is still reported by its
  // status.
  if (reply.status >= 400) return base::Fail(ParseAPIError(reply.status, reply.body));
  // Raw bytes have no decoding step that would expose a cut reply, so the failure must be reported
  // here.
  if (reply.read_error) return base::Fail(base::Wrap(*reply.read_error, "reading response body"));
  return std::move(reply.body);
}

}  // namespace quorvel::api
