#include <thread>

#include "base/file.h"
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

TEST_F(FaultsTest, UnavailableSwitch) {
  ASSERT_EQ(Admin("unavailable", {{"on", true}}).status, 200);
  EXPECT_EQ(Entry("/").status, 503);
  EXPECT_EQ(Wrap(Client()->Post("/api/cli/auth/start", "{}", "application/json")).status, 503);
  ASSERT_EQ(Admin("unavailable", {{"on", false}}).status, 200);
  EXPECT_EQ(Entry("/").status, 200);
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

}  // namespace
}  // namespace quorvel::server
