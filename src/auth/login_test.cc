/*
 * Drives Login end to end against a scripted HTTP service on a loopback port, covering the device
 * flow and the browser flow. A test queues the replies for the start and token endpoints, runs
 * Login, then checks the credential or error, the text written to the output stream and the JSON
 * bodies the service recorded. The waits between polls and the opening of a browser are replaced
 * through LoginOptions, so no test sleeps through a poll interval or launches a real browser. In
 * the browser flow the replacement opener reads the state and redirect address from the recorded
 * start request and plays the browser's part from there.
 */
#include "auth/login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "auth/pkce.h"
#include "base/file.h"
#include "testing/latch.h"
#include "testing/temp_dir.h"

namespace quorvel::auth {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A scripted service: each endpoint answers from a queue of (status, body)
// and records the request bodies it received.
class FakeService {
 public:
  FakeService() {
    srv_.Post("/api/cli/auth/start", [this](const httplib::Request& r, httplib::Response& res) {
      Answer(start_, &starts_, r, res);
    });
    srv_.Post("/api/cli/auth/token", [this](const httplib::Request& r, httplib::Response& res) {
      Answer(token_, &tokens_, r, res);
    });
    // Binding comes before the thread starts, so port_ is set and base() is usable as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeService() {
    // listen_after_bind returns only after stop(), so the join has to come second or it would wait
    // forever.
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Start(int status, json body) { start_.push_back({status, body.dump()}); }
  void Token(int status, json body) { token_.push_back({status, body.dump()}); }
  // Returns a copy taken under the lock, so a test can index the result while the server thread
  // goes on recording.
  std::vector<json> starts() {
    std::lock_guard<std::mutex> l(mu_);
    return starts_;
  }
  std::vector<json> tokens() {
    std::lock_guard<std::mutex> l(mu_);
    return tokens_;
  }

 private:
  struct Reply {
    int status;
    std::string body;
  };
  // Runs on the server's threads for both endpoints. One lock covers the reply queue and the
  // record, so a request is recorded and answered as one step.
  void Answer(std::vector<Reply>& q, std::vector<json>* seen, const httplib::Request& r,
              httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(r.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r.get_header_value("Accept"), "application/json");
    EXPECT_FALSE(r.has_header("Authorization"));
    seen->push_back(json::parse(r.body));
    // An unscripted request gets a 500, which makes the login fail visibly. The reply is copied
    // because the erase below would invalidate a reference into the queue.
    Reply rep = q.empty() ? Reply{500, "{}"} : q.front();
    // The last reply stays queued and repeats. With slow_down then a token, the first poll removes
    // slow_down and later polls keep getting the token; tests that log in several times script the
    // start reply just once.
    if (q.size() > 1) q.erase(q.begin());
    res.status = rep.status;
    res.set_content(rep.body, "application/json");
  }
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Reply> start_, token_;   // guarded by mu_
  std::vector<json> starts_, tokens_;  // guarded by mu_
};

// Gives each test its own service, a temporary directory named in QUORVEL_CONFIG_DIR, and a
// temporary file that stands in for standard error.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUORVEL_CONFIG_DIR", dir_.c_str(), 1);
    out_ = tmpfile();
  }
  void TearDown() override {
    fclose(out_);
    unsetenv("QUORVEL_CONFIG_DIR");
  }
  // Returns everything written since the file was created, not just what is new since the last
  // call. Reading up to end of file leaves the position at the end, and C then allows the same
  // stream to be written again, as a second Login in one test does.
  std::string Out() {
    fflush(out_);
    rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  LoginOptions DeviceOptions() {
    LoginOptions o;
    o.device = true;
    o.out = out_;
    // Records the requested wait in whole seconds and returns at once. False means the context has
    // not ended, so the flow goes on to its next poll.
    o.sleep = [this](const base::Context&, base::Duration d) {
      waits_.push_back(d / base::kSecond);
      return false;
    };
    return o;
  }
  // A browser that follows the authorize URL's redirect to the callback.
  // `query` builds the callback's query from the state of the login.
  LoginOptions BrowserOptions(FakeService& svc,
                              std::function<std::string(const std::string& state)> query) {
    LoginOptions o;
    o.out = out_;
    o.timeout = 5 * base::kSecond;
    // Called from inside Login after the start request, so the newest recorded start belongs to
    // this login. svc is held by reference and must outlive the call; query is copied because the
    // parameter is gone by the time this runs.
    o.open_url = [this, &svc, query](const std::string&) -> base::Status {
      json start = svc.starts().back();
      std::string redirect = start["redirectUri"];
      std::string q = query(start["state"]);
      // The fetch gets its own thread so that the opener returns without waiting for the page.
      // Call JoinBrowser before reading page_ and before another login uses the opener, since
      // assigning to a std::thread that is still joinable ends the process.
      browser_ = std::thread([this, redirect, q] {
        // httplib::Client takes only scheme, host and port, so the redirect address is cut before
        // its path.
        httplib::Client c(redirect.substr(0, redirect.find("/callback")));
        auto res = c.Get(("/callback" + q).c_str());
        if (res) page_ = res->body;
      });
      return {};
    };
    return o;
  }
  void JoinBrowser() {
    // The check covers a login that ended before the opener ran, when there is no thread to join.
    if (browser_.joinable()) browser_.join();
  }

  FakeService svc_;
  testkit::TempDir tmp_{"quorvel-login"};
  // Must be declared after tmp_, as members are initialised in declaration order and this one
  // reads tmp_.path().
  std::string dir_ = tmp_.path();
  FILE* out_ = nullptr;
  std::vector<int64_t> waits_;
  std::thread browser_;
  std::string page_;
};

TEST_F(LoginTest, DeviceFlowIntervalsAndSuccess) {
  svc_.Start(200, {{"deviceCode", "dc"},
                   {"userCode", "ABCD-EFGH"},
                   {"verificationUri", "http://v/"},
                   {"interval", 5}});
  svc_.Token(400, {{"error", "slow_down"}});
  svc_.Token(400, {{"error", "slow_down"}});
  svc_.Token(400, {{"error", "authorization_pending"}});
  svc_.Token(200, json::object());  // neither token nor error: keep polling
  svc_.Token(200, {{"accessToken", "tok"}, {"scopes", {"repo:read"}}});
  auto cred = Login(base::Context::Background(), svc_.base(), DeviceOptions());
  ASSERT_TRUE(cred.has_value()) << cred.error().message();
  // Each poll is preceded by a wait. The first is the service's 5, each slow_down adds 5 (10, then
  // 15), and authorization_pending or an empty reply leaves it at 15.
  EXPECT_EQ(waits_, (std::vector<int64_t>{5, 10, 15, 15, 15}));
  EXPECT_EQ(cred->token, "tok");
  // The reply named no token type, so this is the default.
  EXPECT_EQ(cred->token_type, "Bearer");
  EXPECT_EQ(cred->api_base, svc_.base());
  EXPECT_EQ(Out(),
            "To authorize, visit:\n\n  http://v/\n\nand enter the code:  ABCD-EFGH\n\n"
            "Waiting for approval\xe2\x80\xa6\n");
  json start = svc_.starts()[0];
  EXPECT_EQ(start["flow"], "device");
  EXPECT_EQ(start["scopes"], json({"repo:read", "repo:write"}));
  EXPECT_FALSE(start.contains("state"));
  EXPECT_EQ(svc_.tokens()[0], json({{"grant", "device_code"}, {"deviceCode", "dc"}}));
  auto stored = LookupCredential(svc_.base());
  ASSERT_TRUE(stored.has_value() && stored->found);
  EXPECT_EQ(stored->cred.token, "tok");
}

TEST_F(LoginTest, DeviceFlowIntervalKeptWithinReason) {
  // The starting interval is cut to whole seconds (7.9 gives 7), is 5 when negative, and is capped
  // at 3600. The second wait follows a slow_down: 7 becomes 12, while 3598 + 5 stops at 3600. The
  // huge values check that neither the conversion nor the addition overflows.
  struct Case {
    json interval;
    std::vector<int64_t> waits;  // seconds before each poll
  } cases[] = {
      {1e300, {3600, 3600}}, {-1e300, {5, 10}}, {INT64_MAX, {3600, 3600}},
      {-7, {5, 10}},         {7.9, {7, 12}},    {3598, {3598, 3600}},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.Start(200, {{"deviceCode", "dc"}, {"interval", c.interval}});
    svc.Token(400, {{"error", "slow_down"}});
    svc.Token(200, {{"accessToken", "tok"}});
    // waits_ gathers across logins, so it is emptied to compare one case at a time.
    waits_.clear();
    auto cred = Login(base::Context::Background(), svc.base(), DeviceOptions());
    ASSERT_TRUE(cred.has_value()) << cred.error().message();
    EXPECT_EQ(waits_, c.waits) << "interval " << c.interval.dump();
  }
}

TEST_F(LoginTest, DeviceFlowFailures) {
  // An error code the flow knows gets its own message. Otherwise error_description is preferred
  // over error ("boom", not "x"), and the HTTP status is used when the reply has neither.
  struct Case {
    int status;
    json reply;
    std::string want;
  } cases[] = {
      {400, {{"error", "access_denied"}}, "authorization was denied"},
      {400,
       {{"error", "expired_token"}},
       "the authorization request expired; run `quorvel login` again"},
      {500, {{"error", "x"}, {"error_description", "boom"}}, "token request failed: boom"},
      {502, json::object(), "token request failed (HTTP 502)"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.Start(200, {{"deviceCode", "dc"}, {"interval", 0}});
    svc.Token(c.status, c.reply);
    auto o = DeviceOptions();
    auto cred = Login(base::Context::Background(), svc.base(), o);
    ASSERT_FALSE(cred.has_value());
    EXPECT_EQ(cred.error().message(), c.want);
  }
  // waits_ is not cleared in the loop, so its front is the first wait of the first case.
  EXPECT_EQ(waits_.front(), 5);  // interval 0 means 5 seconds
  FakeService svc;
  svc.Start(403, {{"error", "forbidden"}});
  EXPECT_EQ(Login(base::Context::Background(), svc.base(), DeviceOptions()).error().message(),
            "authorization start failed: forbidden");
  EXPECT_FALSE(LookupCredential(svc.base())->found);
}

TEST_F(LoginTest, BrowserFlowExchangesCodeWithVerifier) {
  svc_.Start(200, {{"authorizeUrl", "http://auth/page"}});
  svc_.Token(200, {{"accessToken", "tok"}, {"tokenType", "Token"}, {"scopes", {"repo:read"}}});
  auto opts =
      BrowserOptions(svc_, [](const std::string& state) { return "?code=c0de&state=" + state; });
  auto cred = Login(base::Context::Background(), svc_.base(), opts);
  JoinBrowser();
  ASSERT_TRUE(cred.has_value()) << cred.error().message();
  EXPECT_EQ(cred->token_type, "Token");
  EXPECT_NE(page_.find("<title>Quorvel \xe2\x80\x94 authorized</title>"), std::string::npos);
  EXPECT_NE(page_.find("font:16px system-ui;margin:4rem auto;max-width:32rem;text-align:center"),
            std::string::npos);
  json start = svc_.starts()[0];
  json token = svc_.tokens()[0];
  EXPECT_EQ(start["codeChallengeMethod"], "S256");
  EXPECT_EQ(token["grant"], "authorization_code");
  EXPECT_EQ(token["code"], "c0de");
  // Recomputing the challenge from the verifier sent in the exchange proves that it belongs to the
  // challenge sent at the start.
  EXPECT_EQ(start["codeChallenge"], ChallengeS256(token["codeVerifier"]));
  // Unpadded base64url carries 6 bits a character: 32 bytes (256 bits) need 43 characters, and the
  // state's 16 bytes (128 bits) need 22.
  EXPECT_EQ(std::string(token["codeVerifier"]).size(), 43u);
  EXPECT_EQ(std::string(start["state"]).size(), 22u);
  // rfind with position 0 can match only at the beginning, so this is a "starts with" test.
  EXPECT_EQ(Out().rfind("Opening your browser to authorize Quorvel\xe2\x80\xa6\n", 0), 0u);
}

TEST_F(LoginTest, BrowserFlowCallbackErrors) {
  // The cases also fix the order of the checks. An error is reported even when a code comes with
  // it, or when the state is absent as in the last case; then the state is compared, and only then
  // is a missing code noticed. In the last case the decoded ESC and BEL bytes each become "?".
  struct Case {
    std::string query;  // "$S" stands for the right state
    std::string want, page;
  } cases[] = {
      {"?error=access_denied&state=$S&code=x", "authorization error: access_denied",
       "You can close this tab"},
      {"?state=wrong&code=x", "loopback state mismatch (possible CSRF); aborting",
       "State mismatch"},
      {"?state=$S", "no authorization code in callback", "No code was returned"},
      // Terminal control sequences from a page never reach the terminal.
      {"?error=x%1B%5B2J%07y", "authorization error: x?[2J?y", "You can close this tab"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.Start(200, {{"authorizeUrl", "http://auth/page"}});
    auto opts = BrowserOptions(svc, [&](const std::string& state) {
      std::string q = c.query;
      if (auto p = q.find("$S"); p != std::string::npos) q.replace(p, 2, state);
      return q;
    });
    auto cred = Login(base::Context::Background(), svc.base(), opts);
    JoinBrowser();
    ASSERT_FALSE(cred.has_value());
    EXPECT_EQ(cred.error().message(), c.want);
    EXPECT_NE(page_.find(c.page), std::string::npos) << page_;
    EXPECT_NE(page_.find("<h1>Authorization failed</h1>"), std::string::npos);
    // A failed callback must end the login before any token request is sent.
    EXPECT_TRUE(svc.tokens().empty());
  }
}

TEST_F(LoginTest, BrowserFlowTimeoutNoBrowserAndCancel) {
  svc_.Start(200, {{"authorizeUrl", "http://auth/page"}});
  LoginOptions o;
  o.out = out_;
  o.timeout = 50 * base::kMillisecond;
  // A failing opener does not end the login: the address and a hint are printed, and the wait runs
  // on until the timeout.
  o.open_url = [](const std::string&) -> base::Status { return base::Fail(base::Error("none")); };
  auto cred = Login(base::Context::Background(), svc_.base(), o);
  EXPECT_EQ(cred.error().message(), "timed out waiting for browser authorization");
  EXPECT_NE(Out().find("  http://auth/page\n\n(couldn't launch a browser automatically"),
            std::string::npos);

  o.timeout = 0;  // the default 5 minutes; cancellation ends it first
  base::Context ctx = base::Context::Background().WithCancel();
  // Cancelled once the login has shown the address and goes to wait for
  // the browser.
  testkit::Latch shown;
  o.open_url = [&](const std::string&) -> base::Status {
    shown.CountDown();
    return base::Fail(base::Error("none"));
  };
  std::thread t([&] {
    EXPECT_TRUE(shown.Wait());
    ctx.Cancel();
  });
  cred = Login(ctx, svc_.base(), o);
  t.join();
  EXPECT_TRUE(cred.error().Is(base::ErrCanceled));

  FakeService svc;
  svc.Start(200, json::object());
  // A 200 reply without an authorizeUrl still counts as a failed start, and the message falls back
  // to the status.
  EXPECT_EQ(Login(base::Context::Background(), svc.base(), o).error().message(),
            "authorization start failed (HTTP 200)");
}

// What the service sends is shown without control characters, and only a
// web address is handed to the browser opener.
TEST_F(LoginTest, ServiceTextIsSanitisedBeforeItIsShownOrOpened) {
  // Control characters are dropped here, not replaced: ESC, BEL, CR, DEL and the two-byte UTF-8
  // form of U+009B. The printable rest of a sequence, such as "[2J", stays. The user code's
  // literal is split because "1" would otherwise be read as part of the hex escape.
  svc_.Start(200, {{"deviceCode", "dc"},
                   {"userCode",
                    "AB\x1b[2JCD\xc2\x9b"
                    "1m"},
                   {"verificationUri", "http://v/\x07\r\x7fok"},
                   {"interval", 5}});
  svc_.Token(200, {{"accessToken", "tok"}});
  ASSERT_TRUE(Login(base::Context::Background(), svc_.base(), DeviceOptions()).has_value());
  EXPECT_EQ(Out(),
            "To authorize, visit:\n\n  http://v/ok\n\nand enter the code:  AB[2JCD1m\n\n"
            "Waiting for approval\xe2\x80\xa6\n");

  // The address is judged after its control characters are removed. The last case becomes
  // "--help", which a launcher could take for an option, and is refused because it is not http or
  // https.
  struct Case {
    std::string authorize;
    std::string opened;  // empty: the opener is not called
  } cases[] = {
      {"https://auth/\x1b]8;;x\x07page", "https://auth/]8;;xpage"},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"-\x01-help", ""},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.Start(200, {{"authorizeUrl", c.authorize}});
    // Out() returns the whole file, so each case needs a new one. TearDown closes the last.
    fclose(out_);
    out_ = tmpfile();
    std::vector<std::string> opened;
    LoginOptions o;
    o.out = out_;
    // Nothing answers the callback here, so a short timeout ends each login, which is why failure
    // is expected below.
    o.timeout = base::kMillisecond;
    o.open_url = [&opened](const std::string& url) -> base::Status {
      opened.push_back(url);
      return {};
    };
    EXPECT_FALSE(Login(base::Context::Background(), svc.base(), o).has_value());
    std::string out = Out();
    EXPECT_EQ(out.find_first_of("\x01\x07\x1b"), std::string::npos) << out;
    if (c.opened.empty()) {
      EXPECT_TRUE(opened.empty()) << c.authorize;
      EXPECT_NE(out.find("(not opening a browser: the address is not an http or https URL)"),
                std::string::npos)
          << out;
    } else {
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    }
  }
}

// A browser that keeps its connection to the callback open after the answer.
// By the time the code is exchanged, the listener must be gone and the
// connection closed by it.
TEST_F(LoginTest, BrowserFlowClosesCallbackListenerBeforeExchange) {
  svc_.Start(200, {{"authorizeUrl", "http://auth/page"}});
  svc_.Token(200, {{"accessToken", "tok"}});
  int port = 0;
  int fd = -1;
  LoginOptions o;
  o.out = out_;
  o.timeout = 5 * base::kSecond;
  o.open_url = [&](const std::string&) -> base::Status {
    json start = svc_.starts().back();
    std::string redirect = start["redirectUri"];
    // stoi stops at the first character that is not a digit, so "4321/callback" gives 4321.
    port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection is made inside the opener, so the callback port must already accept
    // connections when the opener is called.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /callback?code=c0de&state=" + std::string(start["state"]) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    return {};
  };
  std::string answer;
  // Both start at the failing value, so the checks at the end pass only if the token exchange
  // really observed the change.
  bool closed = false, listening = true;
  HTTPClient real = DefaultHTTPClient();
  o.client = [&](const base::Context& ctx, const std::string& url,
                 const std::string& body) -> base::Result<HTTPReply> {
    // The start request goes through this client too, before the opener has set fd and port, so
    // only the exchange is examined.
    if (url.ends_with("/token")) {
      // Whatever is left arrives at once; the 2 s bound only stops a wait
      // for a connection left open.
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 2000) == 1) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          // recv returns 0 when the peer closed in an orderly way; a negative result is an error
          // and does not count as closed.
          closed = n == 0;
          break;
        }
        answer.append(buf, static_cast<size_t>(n));
      }
      httplib::Client probe("127.0.0.1", port);
      // The result converts to false when no response came back, which is what a port without a
      // listener gives.
      listening = static_cast<bool>(probe.Get("/callback"));
    }
    return real(ctx, url, body);
  };
  auto cred = Login(base::Context::Background(), svc_.base(), o);
  ::close(fd);
  ASSERT_TRUE(cred.has_value()) << cred.error().message();
  // The request asked for keep-alive, so this header shows that the listener itself chose to end
  // the connection.
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("authorized"), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(listening);
}

// A flow cancelled the moment the browser is asked to open ends at once, even
// when the listener's thread has not started listening yet.
TEST_F(LoginTest, BrowserFlowCancelledBeforeListenerRuns) {
  svc_.Start(200, {{"authorizeUrl", "http://auth/page"}});
  // How the listener's thread and the cancel interleave varies from run to run, so the login is
  // repeated to meet more orders. The timeout is left at its default of 5 minutes, so a missed
  // cancel would show as a long stall.
  for (int i = 0; i < 20; i++) {
    base::Context ctx = base::Context::Background().WithCancel();
    LoginOptions o;
    o.out = out_;
    o.open_url = [&](const std::string&) -> base::Status {
      ctx.Cancel();
      return {};
    };
    auto cred = Login(ctx, svc_.base(), o);
    ASSERT_FALSE(cred.has_value());
    EXPECT_TRUE(cred.error().Is(base::ErrCanceled)) << cred.error().message();
  }
}

}  // namespace
}  // namespace quorvel::auth
