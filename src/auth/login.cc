#include "auth/login.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <variant>

#include "auth/browser.h"
#include "auth/pkce.h"
#include "base/mutex.h"
#include "base/time.h"

namespace quorvel::auth {

using base::Fail;
using json = nlohmann::json;

namespace {

// Text from the loopback callback, which any local page can call: control
// characters become '?' so they cannot act on the terminal that shows the
// error.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Text from the service shown on the terminal (the authorize URL, the
// verification address, the user code): control characters, C1 controls
// included, are dropped so that a reply cannot act on the terminal.
std::string StripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7f) continue;
    if (u == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F
        i++;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

constexpr base::Duration kDefaultTimeout = 5 * base::kMinute;

std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number field as a double (0 when absent or not a number), so that no
// value the service sends can overflow a conversion.
double Num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

std::string FirstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

base::Error StartError(long status, const json& resp) {
  std::string why = FirstNonEmpty(Str(resp, "error_description"), Str(resp, "error"));
  if (!why.empty()) return base::Errorf("authorization start failed: {}", why);
  return base::Errorf("authorization start failed (HTTP {})", status);
}

base::Error TokenError(long status, const json& resp) {
  std::string why = FirstNonEmpty(Str(resp, "error_description"), Str(resp, "error"));
  if (!why.empty()) return base::Errorf("token request failed: {}", why);
  return base::Errorf("token request failed (HTTP {})", status);
}

// The credential of a token reply, or nullopt without "accessToken".
std::optional<Credential> CredentialOf(const json& resp) {
  Credential c;
  c.token = Str(resp, "accessToken");
  if (c.token.empty()) return std::nullopt;
  c.token_type = Str(resp, "tokenType");
  if (c.token_type.empty()) c.token_type = "Bearer";  // orBearer
  if (auto it = resp.find("scopes"); it != resp.end() && it->is_array()) {
    std::vector<std::string> scopes;
    for (const auto& s : *it) {
      if (s.is_string()) scopes.push_back(s.get<std::string>());
    }
    c.scopes = std::move(scopes);
  }
  return c;
}

json StartRequest(const std::string& flow, const std::vector<std::string>& scopes) {
  json j;
  j["flow"] = flow;
  j["clientName"] = DefaultClientName();
  j["scopes"] = scopes;
  return j;
}

void Print(FILE* out, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

std::string WriteHTML(const std::string& title, const std::string& text) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body style=\"font:16px system-ui;margin:4rem auto;max-width:32rem;"
         "text-align:center\"><h1>" +
         title + "</h1><p>" + text + "</p></body></html>\n";
}

base::Result<Credential> ExchangeCode(const base::Context& ctx, const std::string& api_base,
                                      const LoginOptions& opts, const json& req) {
  json resp = json::object();
  QV_ASSIGN_OR_RETURN(long status,
                      PostJSON(ctx, opts.client, api_base + "/api/cli/auth/token", req, &resp));
  if (auto cred = CredentialOf(resp); cred && status < 400) return *cred;
  return Fail(TokenError(status, resp));
}

// The single outcome of the loopback callback: a code or an error. Only the
// first one counts.
class CallbackResult {
 public:
  void Set(std::variant<std::string, base::Error> v) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (value_) return;
    value_ = std::move(v);
    cv_.SignalAll();
  }
  void Wake() EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    cv_.SignalAll();
  }
  // Waits for the outcome until `deadline` or until ctx ends.
  std::optional<std::variant<std::string, base::Error>> Wait(
      const base::Context& ctx, std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    while (!value_ && !ctx.Done()) {
      if (!cv_.WaitUntil(&mu_, deadline)) break;
    }
    return value_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<std::variant<std::string, base::Error>> value_ GUARDED_BY(mu_);
};

// The loopback listener's thread. The server ignores stop() until its
// accept loop runs, so Stop first waits for that (or for the thread to have
// given up); the server reports entering the loop when it takes its task
// queue, after it counts as running.
class ListenerThread {
 public:
  // `srv` must be bound already and outlive Stop.
  ListenerThread(httplib::Server* srv, CallbackResult* result) : srv_(srv) {
    srv_->new_task_queue = [this] {
      {
        base::MutexLock l(&mu_);
        serving_ = true;
        cv_.SignalAll();
      }
      return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    };
    thread_ = std::thread([this, result] {
      if (!srv_->listen_after_bind()) result->Set(base::Error("loopback listener failed"));
      base::MutexLock l(&mu_);
      ended_ = true;
      cv_.SignalAll();
    });
  }
  ~ListenerThread() { Stop(); }
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  // Closes the listener and joins its thread. Harmless when called again.
  void Stop() EXCLUDES(mu_) {
    if (!thread_.joinable()) return;
    {
      base::MutexLock l(&mu_);
      while (!serving_ && !ended_) cv_.Wait(&mu_);
    }
    srv_->stop();
    thread_.join();
  }

 private:
  httplib::Server* const srv_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool serving_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

base::Result<Credential> LoginLoopback(const base::Context& ctx, const std::string& api_base,
                                       const LoginOptions& opts) {
  httplib::Server srv;
  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return Fail(base::Error("could not open loopback listener (try --device): bind failed"));
  }
  std::string redirect = fmt::format("http://127.0.0.1:{}/callback", port);
  std::string verifier = NewVerifier();
  std::string state = NewState();

  json req = StartRequest("loopback", opts.scopes);
  req["codeChallenge"] = ChallengeS256(verifier);
  req["codeChallengeMethod"] = "S256";
  req["redirectUri"] = redirect;
  req["state"] = state;
  json resp = json::object();
  QV_ASSIGN_OR_RETURN(long status,
                      PostJSON(ctx, opts.client, api_base + "/api/cli/auth/start", req, &resp));
  std::string authorize = StripControl(Str(resp, "authorizeUrl"));
  if (status >= 400 || authorize.empty()) return Fail(StartError(status, resp));

  CallbackResult result;
  // One request is all the listener serves: the connection is closed after
  // the answer, so a browser keeping it open cannot hold up the stop, and a
  // connection that never sends a request is given up after a second.
  srv.set_keep_alive_max_count(1);
  srv.set_keep_alive_timeout(1);
  srv.Get("/callback", [&](const httplib::Request& r, httplib::Response& res) {
    auto page = [&](const std::string& title, const std::string& text) {
      res.status = 200;
      res.set_header("Connection", "close");
      res.set_content(WriteHTML(title, text), "text/html; charset=utf-8");
    };
    std::string err = r.get_param_value("error");
    std::string code = r.get_param_value("code");
    if (!err.empty()) {
      page("Authorization failed", "You can close this tab and return to the terminal.");
      result.Set(base::Errorf("authorization error: {}", Printable(err)));
    } else if (!ConstantTimeEqual(r.get_param_value("state"), state)) {
      page("Authorization failed", "State mismatch \xe2\x80\x94 please try again.");
      result.Set(base::Error("loopback state mismatch (possible CSRF); aborting"));
    } else if (code.empty()) {
      page("Authorization failed", "No code was returned \xe2\x80\x94 please try again.");
      result.Set(base::Error("no authorization code in callback"));
    } else {
      page("Quorvel \xe2\x80\x94 authorized",
           "You're signed in. You can close this tab and return to the terminal.");
      result.Set(code);
    }
  });
  // The listener is closed as soon as the outcome is known, and on every way
  // out.
  ListenerThread listener(&srv, &result);

  Print(opts.out,
        fmt::format("Opening your browser to authorize Quorvel\xe2\x80\xa6\nIf it doesn't "
                    "open automatically, visit:\n\n  {}\n\n",
                    authorize));
  if (!IsWebURL(authorize)) {
    Print(opts.out, "(not opening a browser: the address is not an http or https URL)\n");
  } else if (!opts.open_url(authorize)) {
    Print(opts.out,
          "(couldn't launch a browser automatically \xe2\x80\x94 open the URL above, or re-run "
          "with --device)\n");
  }
  auto wake = ctx.OnDone([&] { result.Wake(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(opts.timeout);
  auto outcome = result.Wait(ctx, deadline);
  listener.Stop();
  if (!outcome) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(base::Error("timed out waiting for browser authorization"));
  }
  if (auto* err = std::get_if<base::Error>(&*outcome)) return Fail(*err);
  json token;
  token["grant"] = "authorization_code";
  token["code"] = std::get<std::string>(*outcome);
  token["codeVerifier"] = verifier;
  return ExchangeCode(ctx, api_base, opts, token);
}

base::Result<Credential> LoginDevice(const base::Context& ctx, const std::string& api_base,
                                     const LoginOptions& opts) {
  json resp = json::object();
  QV_ASSIGN_OR_RETURN(long status, PostJSON(ctx, opts.client, api_base + "/api/cli/auth/start",
                                            StartRequest("device", opts.scopes), &resp));
  std::string device_code = Str(resp, "deviceCode");
  if (status >= 400 || device_code.empty()) return Fail(StartError(status, resp));
  std::string uri = StripControl(
      FirstNonEmpty(Str(resp, "verificationUriComplete"), Str(resp, "verificationUri")));
  Print(opts.out, fmt::format("To authorize, visit:\n\n  {}\n\nand enter the code:  {}\n\nWaiting "
                              "for approval\xe2\x80\xa6\n",
                              uri, StripControl(Str(resp, "userCode"))));
  // Whole seconds between polls, kept within reason whatever the service asks.
  constexpr int64_t kMaxIntervalSeconds = 3600;
  double asked = Num(resp, "interval");
  base::Duration interval = 5 * base::kSecond;
  if (asked >= 1) {
    interval = static_cast<int64_t>(std::min(asked, double{kMaxIntervalSeconds})) * base::kSecond;
  }
  json req;
  req["grant"] = "device_code";
  req["deviceCode"] = device_code;
  for (;;) {
    if (opts.sleep(ctx, interval)) return Fail(*ctx.Err());
    json tok = json::object();
    QV_ASSIGN_OR_RETURN(long st,
                        PostJSON(ctx, opts.client, api_base + "/api/cli/auth/token", req, &tok));
    if (auto cred = CredentialOf(tok)) return *cred;
    std::string err = Str(tok, "error");
    if (err == "slow_down") {
      interval = std::min(interval + 5 * base::kSecond, kMaxIntervalSeconds * base::kSecond);
    } else if (err == "access_denied") {
      return Fail(base::Error("authorization was denied"));
    } else if (err == "expired_token") {
      return Fail(base::Error("the authorization request expired; run `quorvel login` again"));
    } else if (err != "authorization_pending" && st >= 400) {
      return Fail(TokenError(st, tok));
    }
  }
}

}  // namespace

base::Result<Credential> Login(const base::Context& ctx, const std::string& api_base,
                               LoginOptions opts) {
  if (opts.scopes.empty()) opts.scopes = {"repo:read", "repo:write"};
  if (!opts.out) opts.out = stderr;
  if (!opts.client) opts.client = DefaultHTTPClient();
  if (opts.timeout <= 0) opts.timeout = kDefaultTimeout;
  if (!opts.open_url) opts.open_url = OpenBrowser;
  if (!opts.sleep) {
    opts.sleep = [](const base::Context& c, base::Duration d) {
      return c.WaitFor(std::chrono::nanoseconds(d));
    };
  }
  auto cred = opts.device ? LoginDevice(ctx, api_base, opts) : LoginLoopback(ctx, api_base, opts);
  if (!cred) return Fail(cred.error());
  cred->api_base = api_base;
  cred->created_at = base::NowNs();
  auto saved =
      SaveCredential(api_base, cred->token, cred->token_type, cred->scopes, cred->created_at);
  if (!saved) {
    return Fail(base::Wrap(saved.error(), "login succeeded but saving the credential failed"));
  }
  return cred;
}

}  // namespace quorvel::auth
