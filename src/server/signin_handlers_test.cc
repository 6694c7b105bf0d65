/*
 * Runs both sign-in flows over HTTP against a live test server, from the start request to a token
 * that is then used. The tests play the client and the browser through the helpers of SigninTest,
 * and play the administrator by calling DecideSignin on the store directly. Time moves only as far
 * as Advance is told, which makes expiry and polling intervals exact. A test that needs other
 * options calls Boot before starting its requests, since codes and URLs belong to the server that
 * issued them.
 */
#include "base/encoding.h"
#include "server/test_fixture.h"

namespace quorvel::server {
namespace {

using nlohmann::json;

constexpr char kVerifier[] = "dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Derives the S256 challenge the way a client does: the raw 32-byte digest, not its hex form, goes
// into base64url and gives the 43 characters the server insists on.
std::string Challenge(const std::string& verifier) {
  auto d = base::Sha256Sum(verifier);
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Request helpers for the sign-in endpoints; the server, the store and the clock controls come
// from ServerTest.
class SigninTest : public ServerTest {
 protected:
  Reply Call(const std::string& path, const json& body) {
    return Wrap(Client()->Post(path.c_str(), body.dump(), "application/json"));
  }
  // Asks for read access only, and uses a state with a space in it so that the redirect has to
  // escape it correctly.
  Reply StartLoopback(const std::string& redirect = "http://127.0.0.1:5555/callback") {
    return Call("/api/cli/auth/start", {{"flow", "loopback"},
                                        {"clientName", "test"},
                                        {"scopes", {"repo:read"}},
                                        {"codeChallenge", Challenge(kVerifier)},
                                        {"codeChallengeMethod", "S256"},
                                        {"redirectUri", redirect},
                                        {"state", "st 1"}});
  }
  // Visits the authorization page the way a browser would, without
  // following the redirect.
  httplib::Result Visit(const std::string& authorize_url) {
    // The client is already bound to the server's address, so only the path is kept: everything
    // from "/auth/" on.
    auto at = authorize_url.find("/auth/");
    return Client()->Get(authorize_url.substr(at).c_str());
  }
  // Parses with httplib's own query parser, which also undoes the percent escapes. A missing key
  // gives an empty string, so tests can check for absence.
  static std::string QueryValue(const std::string& url, const std::string& key) {
    httplib::Params params;
    httplib::detail::parse_query_text(url.substr(url.find('?') + 1), params);
    auto it = params.find(key);
    return it == params.end() ? "" : it->second;
  }
  Reply Token(const json& body) { return Call("/api/cli/auth/token", body); }
  Reply Poll(const std::string& device_code) {
    return Token({{"grant", "device_code"}, {"deviceCode", device_code}});
  }
};

TEST_F(SigninTest, LoopbackFlow) {
  Reply start = StartLoopback();
  ASSERT_EQ(start.status, 200) << start.raw;
  std::string url = start.body["authorizeUrl"];
  EXPECT_TRUE(url.starts_with(server_->origin() + "/auth/authorize/")) << url;

  // Pending: the page waits and shows the code an administrator approves.
  auto page = Visit(url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::string code = start.body["userCode"];
  EXPECT_NE(page->body.find(code), std::string::npos);

  // Stands in for "auth approve": the user code shown on the page is what identifies the request.
  ASSERT_TRUE(store_->DecideSignin(code, "alice", false));
  auto redirect = Visit(url);
  ASSERT_TRUE(redirect);
  ASSERT_EQ(redirect->status, 302);
  std::string location = redirect->get_header_value("Location");
  EXPECT_TRUE(location.starts_with("http://127.0.0.1:5555/callback?code=")) << location;
  // The space has survived the escaping in the redirect and the decoding here.
  EXPECT_EQ(QueryValue(location, "state"), "st 1");
  std::string auth_code = QueryValue(location, "code");

  // Changes only the first character, so the verifier keeps its length and fails on the digest
  // alone. The exchange after it uses the same code and succeeds, which shows that a wrong
  // verifier does not use the code up.
  Reply wrong = Token({{"grant", "authorization_code"},
                       {"code", auth_code},
                       {"codeVerifier", "x" + std::string(kVerifier).substr(1)}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"], "invalid_grant");
  Reply ok =
      Token({{"grant", "authorization_code"}, {"code", auth_code}, {"codeVerifier", kVerifier}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["tokenType"], "Bearer");
  EXPECT_EQ(ok.body["scopes"], json::array({"repo:read"}));
  std::string token = ok.body["accessToken"];
  EXPECT_EQ(Get("", token).body["permission"], "read");  // the token carries only repo:read
  // Repeats the successful exchange unchanged; a code works once.
  Reply reuse =
      Token({{"grant", "authorization_code"}, {"code", auth_code}, {"codeVerifier", kVerifier}});
  EXPECT_EQ(reuse.body["error"], "invalid_grant");
}

TEST_F(SigninTest, LoopbackDeniedAndRefusedStarts) {
  Reply start = StartLoopback();
  // A denial needs no user name.
  ASSERT_TRUE(store_->DecideSignin(start.body["userCode"], "", true));
  auto r = Visit(start.body["authorizeUrl"]);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 302);
  std::string location = r->get_header_value("Location");
  EXPECT_EQ(QueryValue(location, "error"), "access_denied");
  // The redirect of a denied request must not carry a code beside the error.
  EXPECT_EQ(QueryValue(location, "code"), "");

  // In order: a foreign host, https, a host that merely begins like the loopback address, no URI,
  // a header break, a tab and a DEL character.
  for (std::string redirect :
       {"http://evil.example:80/cb", "https://127.0.0.1:5/cb", "http://127.0.0.1.evil:5/cb", "",
        "http://127.0.0.1:5/cb\r\nSet-Cookie: x=1", "http://127.0.0.1:5/c\tb",
        "http://localhost:5/\x7f"}) {
    Reply bad = StartLoopback(redirect);
    EXPECT_EQ(bad.status, 400) << redirect;
    EXPECT_EQ(bad.body["error"], "invalid_request") << redirect;
  }
  // Sends the verifier itself as the challenge. It has 43 valid characters, so the method name is
  // the only thing wrong with the request.
  Reply plain = Call("/api/cli/auth/start", {{"flow", "loopback"},
                                             {"codeChallenge", kVerifier},
                                             {"codeChallengeMethod", "plain"},
                                             {"redirectUri", "http://127.0.0.1:1/c"},
                                             {"state", "s"}});
  EXPECT_EQ(plain.status, 400);
}

// Sign-in requests come from anyone: the body, its nesting, every field and
// the number of open requests are bounded.
TEST_F(SigninTest, HostileStartsAreRefused) {
  auto raw = [&](const std::string& path, const std::string& body) {
    return Wrap(Client()->Post(path.c_str(), body, "application/json"));
  };
  // Trailing spaces are valid after a JSON value, so these bodies are refused for their size and
  // not for their syntax.
  std::string pad(kMaxSigninBody, ' ');
  struct Case {
    const char* name;
    std::string path, body;
    int status;
  };
  // 33 levels, one more than the shape check allows; as a field of an object it lies one level
  // deeper still.
  std::string deep = std::string(33, '[') + std::string(33, ']');
  std::string wide = "{\"flow\":\"device\",\"x\":[";
  // Each round adds two values, so half the limit plus one rounds exceed it whether the limit is
  // even or odd.
  for (size_t i = 0; i < kMaxJsonValues / 2 + 1; ++i) wide += "0,0,";
  wide += "0]}";
  // The overlong fields are each one byte past their limit: 257 for 256, 1025 for 1024 and 513 for
  // 512.
  std::vector<Case> cases = {
      {"body over 64 KiB", "/api/cli/auth/start", "{\"flow\":\"device\"}" + pad, 413},
      {"token body over 64 KiB", "/api/cli/auth/token", "{}" + pad, 413},
      {"nested too deep", "/api/cli/auth/start", "{\"flow\":\"device\",\"x\":" + deep + "}", 400},
      {"long client name", "/api/cli/auth/start",
       json{{"flow", "device"}, {"clientName", std::string(257, 'n')}}.dump(), 400},
      {"long state", "/api/cli/auth/start",
       json{{"flow", "loopback"}, {"state", std::string(1025, 's')}}.dump(), 400},
      {"name of the wrong type", "/api/cli/auth/start",
       json{{"flow", "device"}, {"clientName", 5}}.dump(), 400},
      {"long device code", "/api/cli/auth/token",
       json{{"grant", "device_code"}, {"deviceCode", std::string(513, 'd')}}.dump(), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = raw(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
  }
  // Depth and value counts are checked before the parser runs.
  EXPECT_FALSE(CheckJsonShape(std::string(33, '[') + std::string(33, ']')));
  EXPECT_TRUE(CheckJsonShape(std::string(32, '[') + std::string(32, ']')));
  // Brackets inside a string do not count as nesting, and the escaped quote near the end must not
  // be taken for the end of the string.
  EXPECT_TRUE(CheckJsonShape(R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\""])"));  // in a string
  EXPECT_FALSE(CheckJsonShape(wide));
  // Commas with nothing between them are not valid JSON, yet this passes: the check looks at the
  // shape only and leaves the syntax to the parser.
  EXPECT_TRUE(CheckJsonShape("[" + std::string(kMaxJsonValues - 1, ',') + "]"));

  // Only the newest open requests are kept.
  ServerOptions o;
  o.max_open_signins = 3;
  Boot(o);
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    // Gives each request its own start time, so it is clear which one is the oldest. The fourth
    // start exceeds the limit of three and drops the first, whose page then answers 404.
    Advance(1);
    Reply r = StartLoopback();
    ASSERT_EQ(r.status, 200) << r.raw;
    urls.push_back(r.body["authorizeUrl"]);
  }
  auto first = Visit(urls[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  for (int i = 1; i < 4; ++i) {
    auto page = Visit(urls[i]);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << i;
  }
}

TEST_F(SigninTest, DeviceFlow) {
  ServerOptions o;
  o.device_interval_s = 2;
  Boot(o);
  Reply start =
      Call("/api/cli/auth/start",
           {{"flow", "device"}, {"clientName", "test"}, {"scopes", {"repo:read", "repo:write"}}});
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(start.body["interval"], 2);
  EXPECT_EQ(start.body["verificationUri"], server_->origin() + "/device");
  std::string dc = start.body["deviceCode"];

  // The interval starts at 2 seconds and each early poll adds 5: the second poll makes it 7, the
  // third, only 3 seconds later, makes it 12. A wait of 12 seconds is then long enough.
  EXPECT_EQ(Poll(dc).body["error"], "authorization_pending");
  EXPECT_EQ(Poll(dc).body["error"], "slow_down");  // at once again
  Advance(3);
  EXPECT_EQ(Poll(dc).body["error"], "slow_down");  // 3 s < 7 s; the interval is now 12 s
  Advance(12);
  EXPECT_EQ(Poll(dc).body["error"], "authorization_pending");

  ASSERT_TRUE(store_->DecideSignin(start.body["userCode"].get<std::string>(), "dave", false));
  // No time has passed since the last poll, so an approved request is answered even within the
  // interval.
  Reply ok = Poll(dc);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(Get("", ok.body["accessToken"]).body["permission"], "write");
  EXPECT_EQ(Poll(dc).body["error"], "invalid_grant");  // handed out once
  EXPECT_EQ(Poll("nonsense").body["error"], "invalid_grant");
}

TEST_F(SigninTest, DeviceFlowDeniedExpiredAndAutoApproved) {
  // Names no scopes, so these requests ask for both read and write.
  auto start = [&] {
    return Call("/api/cli/auth/start", {{"flow", "device"}, {"clientName", "t"}});
  };
  Reply denied = start();
  ASSERT_TRUE(store_->DecideSignin(denied.body["userCode"], "", true));
  EXPECT_EQ(Poll(denied.body["deviceCode"]).body["error"], "access_denied");

  Reply late = start();
  // One second past the default lifetime of 600 seconds.
  Advance(601);
  EXPECT_EQ(Poll(late.body["deviceCode"]).body["error"], "expired_token");
  EXPECT_FALSE(store_->DecideSignin(late.body["userCode"], "alice", false));  // too late to approve

  ServerOptions o;
  o.auto_approve = "alice";
  Boot(o);
  Reply quick = start();
  // The first poll already succeeds, with no DecideSignin call before it.
  Reply ok = Poll(quick.body["deviceCode"]);
  ASSERT_EQ(ok.status, 200);
  // The same user got only "read" in LoopbackFlow, where the token was limited to repo:read; here
  // both scopes let the user's full right through.
  EXPECT_EQ(Get("", ok.body["accessToken"]).body["permission"], "admin");
  Reply lb = StartLoopback();
  auto r = Visit(lb.body["authorizeUrl"]);
  ASSERT_TRUE(r);
  // The first visit redirects at once and shows no waiting page.
  EXPECT_EQ(r->status, 302);
}

}  // namespace
}  // namespace quorvel::server
