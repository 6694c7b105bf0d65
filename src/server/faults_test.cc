#include <chrono>
#include <thread>

#include "base/file.h"
#include "server/repo_path.h"
#include "server/test_fixture.h"

namespace quorvel::server {
namespace {

using nlohmann::json;

class FaultsTest : public ServerTest {
 protected:
  Reply Admin(const std::string& what, const json& body, const std::string& token = "") {
    httplib::Headers h = {{"X-Admin-Token", token.empty() ? server_->admin_token() : token}};
    return Wrap(Client()->Post(("/_admin/" + what).c_str(), h, body.dump(), "application/json"));
  }
  void WaitHanging(int64_t n) {
    while (server_->faults().hanging() != n) std::this_thread::yield();
  }
};

TEST_F(FaultsTest, NextRequestsFailExactly) {
  ASSERT_EQ(Admin("fault", {{"prefix", "/api/repos/alice/r/fs/entry"},
                            {"count", 2},
                            {"status", 500},
                            {"code", "EIO"}})
                .status,
            200);
  EXPECT_EQ(Get("/fs/list?path=/").status, 200);  // another route is untouched
  for (int i = 0; i < 2; ++i) {
    Reply r = Entry("/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.code(), "EIO");
  }
  EXPECT_EQ(Entry("/").status, 200);

  ASSERT_EQ(Admin("fault", {{"prefix", "/api/repos/alice/r/fs/"},
                            {"method", "POST"},
                            {"status", 409},
                            {"code", "ECONFLICT"}})
                .status,
            200);
  EXPECT_EQ(Entry("/").status, 200);
  EXPECT_EQ(Snapshot(json::array()).code(), "ECONFLICT");
  EXPECT_EQ(Snapshot(json::array()).status, 200);

  {
    auto t = base::ReadFile(dir_ + "/data/admin.token");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, server_->admin_token());
  }
  EXPECT_EQ(Admin("fault", {{"prefix", "/"}}, "wrong").status, 403);
  EXPECT_EQ(Admin("fault", {{"prefix", "/"}, {"action", "explode"}}).status, 400);
}

// Every third request of the route fails, twice; then all pass.
TEST_F(FaultsTest, EveryKthRequestFails) {
  ASSERT_EQ(Admin("fault", {{"prefix", "/api/repos/alice/r/fs/entry"},
                            {"count", 2},
                            {"every", 3},
                            {"status", 503},
                            {"code", "EAGAIN"}})
                .status,
            200);
  std::string seen;
  for (int i = 0; i < 9; ++i) seen += Entry("/").status == 200 ? '.' : 'x';
  EXPECT_EQ(seen, "..x..x...");
}

TEST_F(FaultsTest, UnavailableSwitch) {
  ASSERT_EQ(Admin("unavailable", {{"on", true}}).status, 200);
  EXPECT_EQ(Entry("/").status, 503);
  EXPECT_EQ(Wrap(Client()->Post("/api/cli/auth/start", "{}", "application/json")).status, 503);
  ASSERT_EQ(Admin("unavailable", {{"on", false}}).status, 200);
  EXPECT_EQ(Entry("/").status, 200);
}

// A request answered before its body was read leaves the connection in
// step: the next request on it gets its own answer. Unread, the body would
// be parsed as requests of its own, and the next real one answered behind
// their errors.
TEST_F(FaultsTest, EarlyAnswersKeepTheConnectionInStep) {
  struct Case {
    const char* name;
    json admin_body;
    std::string admin;
    int status;
  };
  const Case cases[] = {
      {"a fault rule",
       {{"prefix", "/api/repos/alice/r/fs/snapshot"},
        {"count", 1},
        {"status", 500},
        {"code", "EIO"}},
       "fault",
       500},
      {"the service unavailable", {{"on", true}}, "unavailable", 503},
  };
  // A body of several reads, each of which parses as a bad request.
  const std::string body =
      json{{"entries", json::array()}, {"pad", std::string(2 << 20, 'x')}}.dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Admin(c.admin, c.admin_body).status, 200);
    httplib::Client one("127.0.0.1", server_->port());
    one.set_keep_alive(true);
    one.set_read_timeout(60, 0);
    EXPECT_EQ(
        Wrap(one.Post("/api/repos/alice/r/fs/snapshot", Auth(alice_), body, "application/json"))
            .status,
        c.status);
    if (c.admin == "unavailable") {
      ASSERT_EQ(Admin("unavailable", {{"on", false}}).status, 200);
    }
    Reply next = Wrap(one.Get("/api/repos/alice/r/fs/entry?path=/", Auth(alice_)));
    EXPECT_EQ(next.status, 200) << next.raw;
    EXPECT_EQ(next.body["entry"].value("path", ""), "/") << next.raw;
  }
}

TEST_F(FaultsTest, HangUntilReleased) {
  ASSERT_EQ(Admin("fault", {{"prefix", "/api/repos/alice/r/fs/entry"}, {"action", "hang"}}).status,
            200);
  Reply hung;
  std::thread t([&] { hung = Entry("/"); });
  WaitHanging(1);
  EXPECT_EQ(Get("/fs/statfs").status, 200);  // others still served
  ASSERT_EQ(Admin("release", json::object()).status, 200);
  t.join();
  EXPECT_EQ(hung.status, 200);

  // Stopping the server ends a hanging request too: with a 503, or with the
  // connection when the stop closes it first.
  ASSERT_EQ(Admin("fault", {{"prefix", "/api/repos/alice/r/fs/entry"}, {"action", "hang"}}).status,
            200);
  std::thread t2([&] { hung = Entry("/"); });
  WaitHanging(1);
  server_->Stop();
  t2.join();
  EXPECT_TRUE(hung.status == 503 || hung.status == -1) << hung.status;
}

TEST_F(FaultsTest, DropConnection) {
  ASSERT_EQ(Admin("fault", {{"prefix", "/api/repos/alice/r/fs/tree"}, {"action", "drop"}}).status,
            200);
  auto cli = Client();
  auto r = cli->Get("/api/repos/alice/r/fs/tree", Auth(alice_));
  EXPECT_FALSE(r);  // no reply at all
  EXPECT_EQ(Get("/fs/tree").status, 200);
}

// The change is applied, only its answer is lost; the next request on the
// same route is answered again.
TEST_F(FaultsTest, DropReplyAppliesTheChange) {
  ASSERT_EQ(Admin("fault", {{"prefix", "/api/repos/alice/r/fs/snapshot"}, {"action", "drop-reply"}})
                .status,
            200);
  EXPECT_EQ(Snapshot(json::array({{{"path", "/d"}, {"kind", "dir"}}})).status, -1);
  EXPECT_EQ(Entry("/d").status, 200);
  EXPECT_EQ(server_->faults().hits(), 1);
  EXPECT_EQ(Snapshot(json::array({{{"path", "/e"}, {"kind", "dir"}}})).status, 200);
  EXPECT_EQ(Entry("/e").status, 200);
}

// A change held longer than its sender allows (X-Quorvel-Apply-Within) is
// never applied: the sender has given up on it and may have sent changes
// since. A change handled in time is applied as usual.
TEST_F(FaultsTest, ChangeHeldPastItsApplyWindowIsNotApplied) {
  auto snapshot = [&](const std::string& dir, const std::string& within) {
    httplib::Headers h = Auth(alice_);
    h.emplace("X-Quorvel-Apply-Within", within);
    json body = {{"entries", json::array({{{"path", dir}, {"kind", "dir"}}})}};
    return Wrap(
        Client()->Post("/api/repos/alice/r/fs/snapshot", h, body.dump(), "application/json"));
  };
  EXPECT_EQ(snapshot("/now", "60000").status, 200);
  EXPECT_EQ(Entry("/now").status, 200);
  EXPECT_EQ(snapshot("/bad", "soon").status, 400);

  ASSERT_EQ(
      Admin("fault", {{"prefix", "/api/repos/alice/r/fs/snapshot"}, {"action", "hang"}}).status,
      200);
  Reply late;
  std::thread t([&] { late = snapshot("/late", "0"); });
  WaitHanging(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the 0 ms it allows
  ASSERT_EQ(Admin("release", json::object()).status, 200);
  t.join();
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(late.code(), "ETIMEDOUT");
  EXPECT_EQ(Entry("/late").status, 404);
}

// bytes_in counts every request body a route reads, also one refused as
// too large or sent to no route, and never the admin requests themselves.
TEST_F(FaultsTest, StatusCountsRequestBodies) {
  auto bytes_in = [&] {
    httplib::Headers h = {{"X-Admin-Token", server_->admin_token()}};
    Reply r = Wrap(Client()->Get("/_admin/status", h));
    EXPECT_EQ(r.status, 200);
    return r.body.value("bytes_in", int64_t{-1});
  };
  const int64_t before = bytes_in();
  ASSERT_GE(before, 0);

  const std::string blob(100000, 'x');
  const std::string frames = api::EncodeBlobFrames({{base::Sha256Hex(blob), blob}});
  auto put = Client()->Post("/api/repos/alice/r/fs/blobs/batch", Auth(alice_), frames,
                            std::string(api::kBlobFrameMediaType).c_str());
  ASSERT_TRUE(put && put->status == 200);
  const std::string snap = json{{"entries", json::array()}, {"message", "m"}}.dump();
  ASSERT_EQ(Post("/fs/snapshot", json::parse(snap)).status, 200);
  // Over the move route's limit: two of the longest paths and room for the
  // rest.
  const std::string too_big(4 * kMaxPathLen + (64 << 10) + 1, '{');
  EXPECT_EQ(
      Wrap(Client()->Post("/api/repos/alice/r/fs/move", Auth(alice_), too_big, "application/json"))
          .status,
      413);
  EXPECT_EQ(Wrap(Client()->Put("/nowhere", std::string(10, 'z'), "text/plain")).status, 404);
  EXPECT_EQ(Entry("/").status, 200);  // no body
  ASSERT_EQ(Admin("clear", json::object()).status, 200);

  EXPECT_EQ(bytes_in() - before,
            static_cast<int64_t>(frames.size() + snap.size() + too_big.size() + 10));
}

}  // namespace
}  // namespace quorvel::server
