// The transport against a real HTTP server on 127.0.0.1.
#include "api/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "api/recording_server.h"
#include "api/repo_client.h"
#include "testing/latch.h"

namespace quorvel::api {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingServer;
using namespace std::chrono_literals;
using testkit::Latch;

// Each field has its own value, so a test that reads bytes_free as 6 also shows that no
// neighbouring field was decoded into it.
const std::string kStatfs = R"({"bytesUsed":1,"inodeCount":2,"entryCount":3,"fileCount":4,)"
                            R"("capacityBytes":5,"bytesFree":6})";

// Streams `piece` every 20 ms until the client goes away, `stop` opens or
// ten seconds pass; opens `started` after the first piece.
void StreamSlowly(httplib::Response& res, std::shared_ptr<Latch> started,
                  std::shared_ptr<Latch> stop, std::string piece = std::string(1024, 'x')) {
  auto begin = std::chrono::steady_clock::now();
  // The provider runs after the request handler has returned, so [=] copies the latches, the piece
  // and the start time into it; references to the handler's locals would dangle.
  res.set_chunked_content_provider("application/octet-stream",
                                   [=](size_t, httplib::DataSink& sink) {
                                     if (!sink.write(piece.data(), piece.size())) return false;
                                     started->CountDown();
                                     // The wait is also the pause between pieces: a timeout means
                                     // send the next one, an opened latch ends the stream.
                                     if (stop->Wait(20ms)) return false;
                                     return std::chrono::steady_clock::now() - begin < 10s;
                                   });
}

// GoogleTest builds a new fixture for each test, so the recording starts empty and tests can index
// requests from 0 and compare exact counts.
class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> NewClient(std::vector<ClientOption> opts = {}) {
    return Client::New(server_.origin(), std::move(opts));
  }

  RecordingServer server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ClientTest, TrailingSlashesAndRequestLine) {
  server_.OnRequest([](const RecordedRequest&) { return CannedReply{200, kStatfs}; });
  // Three slashes, because stripping just one would still leave extra slashes in front of /api in
  // the request line.
  auto c = Client::New(server_.origin() + "///");
  auto st = c->Repo("o", "r").Statfs(ctx_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->bytes_free, 6);
  ASSERT_EQ(server_.count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/api/repos/o/r/fs/statfs");
  EXPECT_EQ(server_.requests()[0].method, "GET");
}

// Path segments and query values are escaped differently: a space becomes %20 in the repository's
// path but + in the query, while a slash inside a value is %2F in both. An empty cursor and a
// limit of 0 are left out of the query altogether.
TEST_F(ClientTest, EscapedPathsAndQueriesReachTheServerAsBuilt) {
  auto c = NewClient();
  RepoClient snap = c->Repo("a b", "x/y").WithSnapshot("s1");
  ASSERT_TRUE(snap.List(ctx_, "/a b").has_value());
  ASSERT_TRUE(snap.Tree(ctx_, "", 0).has_value());
  ASSERT_TRUE(c->Repo("o", "r").Tree(ctx_, "", 0).has_value());
  ASSERT_TRUE(c->Repo("o", "r").Tree(ctx_, "c/1", 100).has_value());
  ASSERT_TRUE(snap.Permission(ctx_).has_value());
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/api/repos/a%20b/x%2Fy/fs/list?path=%2Fa+b&snapshot=s1");
  EXPECT_EQ(reqs[1].target, "/api/repos/a%20b/x%2Fy/fs/tree?snapshot=s1");
  EXPECT_EQ(reqs[2].target, "/api/repos/o/r/fs/tree");
  EXPECT_EQ(reqs[3].target, "/api/repos/o/r/fs/tree?cursor=c%2F1&limit=100");
  // Permission asks about the repository itself, so the snapshot of `snap` does not appear in the
  // target.
  EXPECT_EQ(reqs[4].target, "/api/repos/a%20b/x%2Fy");
}

TEST_F(ClientTest, HeaderSets) {
  std::string token;
  // The provider captures `token` by reference, so the assignment further down reaches the next
  // request without building a new client.
  auto c = NewClient({WithTokenFunc([&] { return token; })});
  RepoClient r = c->Repo("o", "r");

  ASSERT_TRUE(r.Statfs(ctx_).has_value());
  token = "t";
  ASSERT_TRUE(r.Move(ctx_, "/a", "/b", "", false).has_value());
  ASSERT_TRUE(c->DoRaw(ctx_, "POST", r.FsURL("/raw"), "", std::string_view("abc")).has_value());
  // The mode travels in decimal: 420 is octal 0644.
  ASSERT_TRUE(r.CreateExclusive(ctx_, "/a b", 420, "").has_value());

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // GET without a body: Accept only; no token.
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  // JSON body: Content-Type, and the token once the provider has one.
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t");
  EXPECT_FALSE(reqs[1].HasHeader("Expect"));
  // The empty message and the false flag are not sent at all; the comparison is by bytes, so it
  // also fixes the key order.
  EXPECT_EQ(reqs[1].body, R"({"dst":"/b","src":"/a"})");
  // Raw without a content type: neither Accept nor Content-Type.
  EXPECT_FALSE(reqs[2].HasHeader("Accept"));
  EXPECT_FALSE(reqs[2].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[2].body, "abc");
  // Exclusive create: headers, no body, no Content-Type.
  // (The server decodes header values; the wire form is checked below.)
  EXPECT_EQ(reqs[3].Header("X-Exclusive"), "1");
  EXPECT_EQ(reqs[3].Header("X-Mode"), "420");
  EXPECT_FALSE(reqs[3].HasHeader("X-Message"));
  EXPECT_FALSE(reqs[3].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[3].body, "");
}

// Accepts one connection on 127.0.0.1 and keeps the request's bytes as they
// arrived, answering 200 with `reply`.
class RawCapture {
 public:
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
  // reads it back for origin(). The socket is listening before the constructor returns, so a
  // client may connect at once, even before the thread has reached accept.
  explicit RawCapture(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawCapture() {
    // Joined before the socket is closed, so that Serve never works on a closed descriptor. Serve
    // returns only after accept does, so each RawCapture needs a client that connects.
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head; valid after the exchange.
  std::string head() {
    // The join orders Serve's writes to head_ before the read below, which is why no lock is
    // needed.
    thread_.join();
    // An empty thread takes the place of the joined one, because the destructor joins again and
    // joining a std::thread that is not joinable throws.
    thread_ = std::thread([] {});
    return head_;
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // The head may arrive in several reads. The search runs over everything gathered so far, so a
    // blank line split between two reads is still found.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head_.append(buf, static_cast<size_t>(n));
    }
    // Connection: close tells the client not to reuse a connection on which just this one exchange
    // is served.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_;
    (void)!::write(c, out.data(), out.size());
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

TEST_F(ClientTest, ExclusiveCreateHeadersOnTheWire) {
  RawCapture raw(R"({"entry":{"path":"/a b"},"blob":{"oid":"o","size":0}})");
  auto c = Client::New(raw.origin());
  auto res = c->Repo("o", "r").CreateExclusive(ctx_, "/a b", 420, "fix it");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->entry.path, "/a b");
  std::string head = raw.head();
  EXPECT_TRUE(head.starts_with("POST /api/repos/o/r/fs/upload HTTP/1.1\r\n")) << head;
  // The path is percent-encoded, slash included, while the message uses the query form with + for
  // a space. The raw bytes are needed to tell these apart, as RecordingServer hands out decoded
  // values.
  for (std::string want : {"X-Exclusive: 1\r\n", "X-Path: %2Fa%20b\r\n", "X-Mode: 420\r\n",
                           "X-Message: fix+it\r\n", "Accept: application/json\r\n"}) {
    EXPECT_NE(head.find(want), std::string::npos) << want << " in " << head;
  }
  for (std::string absent : {"Content-Type", "Authorization", "Expect"}) {
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in " << head;
  }
}

TEST_F(ClientTest, ReauthenticationFlows) {
  struct Case {
    std::string name;
    bool hook;
    bool hook_fails;
    // 0 stands in the cases where no second request may arrive; want_requests checks that.
    int second_status;
    size_t want_requests;
    std::string want_error;  // prefix; empty: success
  };
  const Case cases[] = {
      {"no hook", false, false, 0, 1, "api: 401: Unauthorized"},
      {"hook, then still 401", true, false, 401, 2, "api: 401: Unauthorized"},
      {"hook, then accepted", true, false, 200, 2, ""},
      {"hook fails", true, true, 0, 1, "re-authentication failed: no browser"},
  };
  for (const Case& c : cases) {
    // A server of its own for each case keeps the request counts of the cases apart.
    RecordingServer server;
    std::atomic<int> seen{0};
    int second = c.second_status;
    server.OnRequest([&](const RecordedRequest&) {
      // The first request is refused in every case; a second one gets another 401 or the case's
      // own status.
      if (++seen == 1 || second == 401) return CannedReply{401, ""};
      return CannedReply{second, R"({"entry":{"path":"/b"}})"};
    });
    // Stands for the login state: the token reads "tok1" until a successful hook raises this to 2,
    // so the header shows whether the token was asked for again before the retry.
    std::atomic<int> generation{1};
    std::vector<ClientOption> opts = {
        WithTokenFunc([&] { return "tok" + std::to_string(generation.load()); })};
    std::atomic<int> hook_calls{0};
    if (c.hook) {
      opts.push_back(WithReauth([&, fails = c.hook_fails]() -> base::Status {
        ++hook_calls;
        if (fails) return base::Fail(base::Error("no browser"));
        ++generation;
        return {};
      }));
    }
    auto client = Client::New(server.origin(), opts);
    auto moved = client->Repo("o", "r").Move(ctx_, "/a", "/b", "m", true);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.want_requests) << c.name;
    // One call even when the retry is refused again: a second 401 goes to the caller instead of
    // starting another round.
    EXPECT_EQ(hook_calls.load(), c.hook ? 1 : 0) << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(moved.has_value()) << c.name << ": " << moved.error().message();
      EXPECT_EQ(moved->path, "/b");
    } else {
      ASSERT_FALSE(moved.has_value()) << c.name;
      EXPECT_TRUE(moved.error().message().starts_with(c.want_error))
          << c.name << ": " << moved.error().message();
      // When the hook fails, the caller gets the hook's error rather than the 401, so
      // IsUnauthorized does not hold; the other failing cases keep the 401 as their detail.
      EXPECT_EQ(IsUnauthorized(moved.error()), !c.hook_fails) << c.name;
    }
    if (reqs.size() == 2) {
      // The retry carries the same body and the token renewed by the hook.
      EXPECT_EQ(reqs[1].body, reqs[0].body) << c.name;
      EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok1") << c.name;
      EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok2") << c.name;
    }
  }
}

TEST_F(ClientTest, ErrorRepliesAndDecoding) {
  struct Case {
    int status;
    std::string body, content_type, want;
  };
  // The wanted texts are prefixes, which leaves the JSON parser free in how it words the rest. The
  // two 200 rows fail in different steps: one body does not parse, the other parses but has a
  // string where an integer belongs.
  const Case cases[] = {
      {404, R"({"error":"gone","code":"ENOENT"})", "application/json", "api: 404 ENOENT: gone"},
      {503, "", "text/plain", "api: 503: Service Unavailable"},
      {500, " busy \n", "text/plain", "api: 500: busy"},
      {200, "not json", "text/plain", "decoding GET response: json: "},
      {200, R"({"bytesUsed":"many"})", "application/json",
       R"(decoding GET response: json: field "bytesUsed": json: expected integer, got string)"},
  };
  for (const Case& c : cases) {
    server_.OnRequest([&](const RecordedRequest&) {
      return CannedReply{c.status, c.body, c.content_type};
    });
    // The temporary client lives until the end of this full expression, long enough for the
    // RepoClient, which keeps just a pointer to it.
    auto got = NewClient()->Repo("o", "r").Statfs(ctx_);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
  // A 200 reply with an empty body leaves the target as it was.
  server_.OnRequest([](const RecordedRequest&) { return CannedReply{200, "", "text/plain"}; });
  Statfs target;
  // A value that no reply here contains, so finding it afterwards proves that nothing was written.
  target.bytes_free = 77;
  auto c = NewClient();
  ASSERT_TRUE(
      c->DoJSON(ctx_, "GET", c->Repo("o", "r").FsURL("/statfs"), nullptr, &target).has_value());
  EXPECT_EQ(target.bytes_free, 77);
}

TEST_F(ClientTest, OverLongRepliesAreCut) {
  // A JSON reply over 8 MiB is cut there and fails to decode, however valid
  // it was; a raw reply over 32 MiB is handed over cut at 32 MiB.
  std::string big_json = R"({"path":")" + std::string(kMaxJSONReply, 'p') + R"("})";
  std::string big_raw(kMaxRawReply + 1000, 'r');
  server_.OnRequest([&](const RecordedRequest& r) {
    return r.method == "GET" ? CannedReply{200, big_json}
                             : CannedReply{200, big_raw, "application/octet-stream"};
  });
  auto c = NewClient();
  // The body is 9 + 8,388,608 + 2 bytes long. The cut at 8 MiB drops the last 11, among them the
  // closing quote and brace, so what is left no longer parses.
  auto listed = c->Repo("o", "r").List(ctx_, "/");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with("decoding GET response: "))
      << listed.error().message();
  auto raw = c->DoRaw(ctx_, "POST", c->Repo("o", "r").FsURL("/x"), "", std::nullopt);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->size(), kMaxRawReply);
}

TEST_F(ClientTest, SequentialRequestsShareOneConnection) {
  server_.OnRequest([](const RecordedRequest& r) {
    if (r.RawQuery().find("missing") != std::string::npos)
      return CannedReply{404, R"({"code":"ENOENT"})"};
    return CannedReply{200, kStatfs};
  });
  auto c = NewClient();
  RepoClient r = c->Repo("o", "r");
  for (int i = 0; i < 100; i++) {
    // Ten of the hundred requests (i = 3, 13, ... 93) get a 404, so the test also covers reusing
    // the connection after an error reply.
    if (i % 10 == 3) {
      auto e = r.Entry(ctx_, "/missing");
      // A missing entry is not an error: the outer result holds a value, and the optional inside
      // it is empty.
      ASSERT_TRUE(e.has_value() && !e->has_value()) << i;
    } else {
      ASSERT_TRUE(r.Statfs(ctx_).has_value()) << i;
    }
  }
  std::set<int> ports;
  // The client's port identifies its TCP connection, so a set of size 1 means that all requests
  // shared one.
  for (const auto& req : server_.requests()) ports.insert(req.remote_port);
  EXPECT_EQ(server_.count(), 100u);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ClientTest, CancellationEndsASlowReplyAtOnce) {
  auto started = std::make_shared<Latch>();
  auto stop = std::make_shared<Latch>();
  server_.OnRequestRaw([started, stop](const RecordedRequest&, httplib::Response& res) {
    StreamSlowly(res, started, stop);
  });
  auto c = NewClient();
  base::Context ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    // Waiting for the first piece makes the cancellation hit a reply in progress, not a request
    // that is yet to be sent.
    EXPECT_TRUE(started->Wait(10s));  // the reply has begun
    ctx.Cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  auto got = c->Repo("o", "r").Statfs(ctx);
  auto took = std::chrono::steady_clock::now() - begin;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would end the process.
  canceller.join();
  stop->CountDown();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error() == base::ErrCanceled) << got.error().message();
  // The reply would have gone on for ten seconds.
  EXPECT_LT(took, 5s);

  // An expired deadline while waiting for the reply header.
  auto release = std::make_shared<Latch>();
  // The handler owns a reference: it may still be returning from the wait
  // when this test ends.
  server_.OnRequestRaw([release](const RecordedRequest&, httplib::Response& res) {
    (void)release->Wait(10s);
    res.set_content("{}", "application/json");
  });
  // The deadline belongs to the caller's context, so the error is ErrDeadlineExceeded, unlike the
  // client's own time limit, which is reported as a TransportError. `ctx_` itself was not
  // cancelled above, only the context derived from it.
  auto timed = c->Repo("o", "r").Statfs(ctx_.WithTimeout(100ms));
  release->CountDown();
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error() == base::ErrDeadlineExceeded) << timed.error().message();

  // A context that has already ended sends nothing.
  size_t before = server_.count();
  base::Context done = ctx_.WithCancel();
  done.Cancel();
  auto none = c->Repo("o", "r").Statfs(done);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error() == base::ErrCanceled);
  EXPECT_EQ(server_.count(), before);
}

TEST_F(ClientTest, TimeLimitCoversAStreamedBody) {
  auto started = std::make_shared<Latch>();
  auto stop = std::make_shared<Latch>();
  server_.OnRequestRaw([started, stop](const RecordedRequest& r, httplib::Response& res) {
    if (r.method == "POST") {
      // ReadBlob first asks for a URL by POST and then fetches it. The relative URL is resolved
      // against the client's base, so the GET comes back to this same server and gets the slow
      // stream.
      res.set_content(R"({"url":"/blob/slow?sig=secret"})", "application/json");
      return;
    }
    StreamSlowly(res, started, stop);
  });
  // Pieces arrive every 20 ms, so the transfer is never idle for long; only a limit on the whole
  // exchange, body included, can end it after 300 ms.
  auto c = NewClient({WithTimeLimit(300ms)});
  size_t received = 0;
  auto st = c->Repo("o", "r").ReadBlob(ctx_, std::string(64, 'a'), [&](std::string_view piece) {
    received += piece.size();
    return base::Status();
  });
  stop->CountDown();
  ASSERT_FALSE(st.has_value());
  // Some bytes must have arrived, otherwise the limit could have struck before the body began.
  EXPECT_GT(received, 0u);
  const TransportError* te = st.error().As<TransportError>();
  ASSERT_NE(te, nullptr) << st.error().message();
  EXPECT_TRUE(te->timed_out) << st.error().message();
  // The target's signature stays out of the error text.
  EXPECT_EQ(st.error().message().find("secret"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("/blob/slow"), std::string::npos) << st.error().message();
}

TEST_F(ClientTest, ConcurrentRequestsFromManyThreads) {
  server_.OnRequest([](const RecordedRequest& r) {
    if (r.path.ends_with("/entry")) {
      // Echo the asked path so each thread can check its own answer.
      std::string q = r.RawQuery();
      // The query is echoed still escaped: for /t3-7 it holds path=%2Ft3-7, and the entry's path
      // becomes %2Ft3-7.
      return CannedReply{200, R"({"entry":{"path":")" + q.substr(q.find('=') + 1) + R"("}})"};
    }
    return CannedReply{200, kStatfs};
  });
  auto c = NewClient({WithTokenFunc([] { return std::string("t"); })});
  RepoClient r = c->Repo("o", "r");
  constexpr int kThreads = 8, kEach = 25;
  // The threads only count failures, and the main thread checks the total after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
        auto e = r.Entry(ctx_, path);
        // substr(3) drops the escaped slash "%2F" and the "/" in front restores it, so %2Ft3-7
        // compares equal to /t3-7. A reply delivered to the wrong thread would carry another
        // thread's path and count as a failure.
        if (!e || !e->has_value() || "/" + (*e)->path.substr(3) != path) ++failures;
        if (!r.Statfs(ctx_)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Two requests per round: 8 * 25 * 2 = 400, so a lost or repeated request would show.
  EXPECT_EQ(server_.count(), size_t{kThreads * kEach * 2});
}

}  // namespace
}  // namespace quorvel::api
