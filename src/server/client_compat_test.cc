// The client's own service layer against this server: every reply must
// decode into the client's records and behave as the client expects.
#include <set>

#include "api/api_error.h"
#include "api/client.h"
#include "api/repo_client.h"
#include "base/context.h"
#include "server/test_fixture.h"

namespace quorvel::server {
namespace {

class ClientCompatTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base SetUp goes first, because alice_ and server_ are used below.
    ServerTest::SetUp();
    std::string token = alice_;
    // The client keeps the token function beyond this method, so it captures the string by value.
    client_ =
        api::Client::New(server_->origin() + "/", {api::WithTokenFunc([token] { return token; })});
  }
  api::RepoClient Repo() const { return client_->Repo("alice", "r"); }
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<api::Client> client_;
};

TEST_F(ClientCompatTest, WriteAndReadBack) {
  api::RepoClient repo = Repo();
  auto perm = repo.Permission(ctx_);
  ASSERT_TRUE(perm) << perm.error().message();
  EXPECT_EQ(*perm, "admin");

  auto created = repo.CreateExclusive(ctx_, "/new file", 0600, "");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->entry.mode, 0600u);
  auto again = repo.CreateExclusive(ctx_, "/new file", 0600, "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(api::IsConflict(again.error()));

  // Small blobs inline, a large one through a presigned URL.
  std::string small = "small content", large(200000, 'L');
  std::string os = base::Sha256Hex(small), ol = base::Sha256Hex(large);
  ASSERT_TRUE(repo.PutBlobsInline(ctx_, {{os, small}}));
  auto pre = repo.PresignBatch(ctx_, "put", {{os, 13, ""}, {ol, 200000, ""}});
  ASSERT_TRUE(pre) << pre.error().message();
  ASSERT_EQ(pre->results.size(), 2u);
  // The inline upload already attached the small blob, so only the large one needs a URL.
  EXPECT_TRUE(pre->results[0].already);
  ASSERT_TRUE(pre->results[1].presigned);
  ASSERT_TRUE(repo.PutBlob(ctx_, *pre->results[1].presigned, large));

  api::SnapshotEntry f;
  f.path = "/d/small";
  f.kind = "file";
  f.oid = os;
  f.size = 13;
  f.mode = 0644;
  // An empty expected id means the file must not exist yet; this is what turns the replay below
  // into a conflict.
  f.expected_oid = "";
  api::SnapshotEntry g = f;
  g.path = "/d/large";
  g.oid = ol;
  g.size = 200000;
  // A second change to a path from the same batch: it needs f before it, and both fold into one
  // reply entry, hence two entries for three changes.
  api::SnapshotEntry m;
  m.path = "/d/small";
  m.kind = "meta";
  // The length is given because the value starts with a zero byte and would otherwise be read as
  // an empty string.
  m.xattrs = api::Xattrs{{"user.x", api::XattrValue(std::string("\0\1", 2))}};
  auto snap = repo.Snapshot(ctx_, {f, g, m}, "quorvel mount");
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_EQ(snap->entries.size(), 2u);
  EXPECT_EQ(snap->entries[0].xattrs.at("user.x").Bytes(), std::string("\0\1", 2));

  // Replaying the same batch is a conflict the client can rebase.
  auto replay = repo.Snapshot(ctx_, {f}, "quorvel mount");
  ASSERT_FALSE(replay);
  EXPECT_TRUE(api::IsConflict(replay.error()));

  std::string got;
  ASSERT_TRUE(repo.ReadBlob(ctx_, ol, [&](std::string_view piece) {
    got.append(piece);
    return base::Status();
  }));
  EXPECT_EQ(got, large);
  auto inl = repo.GetBlobsInline(ctx_, {os, base::Sha256Hex("nope")});
  ASSERT_TRUE(inl);
  EXPECT_EQ(inl->size(), 1u);
  EXPECT_EQ(inl->at(os), small);

  auto moved = repo.Move(ctx_, "/d", "/e", "", true);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->path, "/e");
  auto list = repo.List(ctx_, "/e");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->children.size(), 2u);
  // `small` was sent first but `large` is listed first, so children come in name order.
  EXPECT_EQ(list->children[0].name, "large");
  auto missing = repo.Entry(ctx_, "/d/small");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto st = repo.Statfs(ctx_);
  ASSERT_TRUE(st);
  // The three files are /new file, /e/small and /e/large; directories are not counted.
  EXPECT_EQ(st->file_count, 3);
}

// Names with characters that percent-encoding touches arrive exactly as
// the client named them: each is decoded once.
TEST_F(ClientCompatTest, ExclusiveCreateKeepsEveryName) {
  api::RepoClient repo = Repo();
  // Several of these names change if decoded twice: %41 would turn into A and a%2Fb into a nested
  // path. Reading a plus sign as a space would turn a+b into `a b`, which is in the list too and
  // would then collide.
  const std::vector<std::string> names = {
      "100%", "%41", "a b", "a+b", "caf\u00e9 \u65e5\u672c", "a%2Fb", "%", "sp ace+%25"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto created = repo.CreateExclusive(ctx_, "/" + name, 0644, "made 100% here");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->entry.path, "/" + name);
    EXPECT_EQ(created->entry.last_change_message, "made 100% here");
    auto got = repo.Entry(ctx_, "/" + name);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value());
  }
  auto list = repo.List(ctx_, "/");
  ASSERT_TRUE(list);
  std::set<std::string> listed;
  for (const auto& c : list->children) listed.insert(c.name);
  // Eight creates must give eight names; comparing whole sets also catches a name that was altered
  // on the way.
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
}

TEST_F(ClientCompatTest, TreeSeedingLoop) {
  std::vector<api::SnapshotEntry> batch;
  for (int i = 0; i < 30; ++i) {
    api::SnapshotEntry d;
    d.path = fmt::format("/dir{}", i);
    d.kind = "dir";
    batch.push_back(d);
  }
  ASSERT_TRUE(Repo().Snapshot(ctx_, batch, ""));
  size_t seen = 0;
  std::string cursor;
  for (int page = 0;; ++page) {
    // The 30 directories and the root make 31 entries, which at 7 a page take five pages (7 + 7 +
    // 7 + 7 + 3). The bound stops the loop if the cursor never runs out.
    ASSERT_LT(page, 10);
    auto p = Repo().Tree(ctx_, cursor, 7);
    ASSERT_TRUE(p) << p.error().message();
    seen += p->entries.size();
    if (!p->next_cursor) break;
    cursor = *p->next_cursor;
  }
  EXPECT_EQ(seen, 31u);
  // An unknown snapshot must be reported as not found, not answered from the live tree.
  auto snapshot_bound = Repo().WithSnapshot("missing");
  auto e = snapshot_bound.Tree(ctx_, "", 0);
  ASSERT_FALSE(e);
  EXPECT_TRUE(api::IsNotFound(e.error()));
}

}  // namespace
}  // namespace quorvel::server
