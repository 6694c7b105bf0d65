// quorvel-server's administration commands as a new user meets them:
// create a repository, import a tree, make a token, serve, read the tree
// over HTTP, revoke the token, export and compare.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

using nlohmann::json;

TEST(ServerCliTest, ImportServeExportRoundTrip) {
  TempDir dir;
  ASSERT_EQ(Sh("set -e; cd '" + dir.path() +
               "'; mkdir -p src/docs/deep src/bin; "
               "printf 'hello\\n' > src/docs/readme.txt; : > src/empty; "
               "head -c 300000 /dev/urandom > src/bin/blob; chmod 0751 src/bin/blob; "
               "chmod 0700 src/docs/deep; ln src/docs/readme.txt src/hard; "
               "ln -s docs/readme.txt src/link; ln -s /nowhere src/dangling; "
               "touch -d '2001-02-03 04:05:06' src/docs/readme.txt src/docs")
                .status,
            0);
  Server server(dir);
  server.Import(dir / "src");
  CmdResult grant = server.Admin("repo grant demo/sample reader read");
  ASSERT_EQ(grant.status, 0) << grant.err;
  CmdResult rt = server.Admin("token create --user reader --scopes repo:read");
  ASSERT_EQ(rt.status, 0) << rt.err;
  std::string reader = rt.out.substr(0, rt.out.find('\n'));

  // Requests go through curl, as in the quick start.
  auto curl = [&](const std::string& token, const std::string& path,
                  const std::string& extra = "") {
    return Sh("curl -sS -w '\\n%{http_code}' -H 'Authorization: Bearer " + token + "' " + extra +
              " '" + server.origin() + path + "'");
  };
  auto body = [](const CmdResult& r) { return r.out.substr(0, r.out.rfind('\n')); };
  auto code = [](const CmdResult& r) { return r.out.substr(r.out.rfind('\n') + 1); };

  CmdResult tree = curl(server.token(), "/api/repos/demo/sample/fs/tree");
  ASSERT_EQ(code(tree), "200") << tree.out << tree.err;
  json page = json::parse(body(tree));
  EXPECT_EQ(page["entries"].size(), 10u);  // root and nine paths
  EXPECT_TRUE(page["nextCursor"].is_null());
  CmdResult perm = curl(reader, "/api/repos/demo/sample");
  EXPECT_EQ(json::parse(body(perm))["permission"], "read");

  ASSERT_EQ(server.Admin("token revoke " + reader).status, 0);
  EXPECT_EQ(code(curl(reader, "/api/repos/demo/sample")), "401");
  EXPECT_NE(server.Admin("token revoke " + reader).status, 0);

  // Snapshots: a frozen copy keeps the state it was taken in.
  ASSERT_EQ(server.Admin("snapshot create demo/sample frozen").status, 0);
  CmdResult del = curl(server.token(), "/api/repos/demo/sample/fs/snapshot",
                       "-X POST -H 'Content-Type: application/json' "
                       "-d '{\"entries\":[{\"path\":\"/docs\",\"kind\":\"delete\"}]}'");
  ASSERT_EQ(code(del), "200") << del.out;

  server.Stop();
  CmdResult ex = server.Admin("export demo/sample '" + (dir / "out") + "' --snapshot frozen");
  ASSERT_EQ(ex.status, 0) << ex.err;
  CmdResult diff =
      Sh("cd '" + dir.path() +
         "' && diff -r --no-dereference src out && "
         "stat -c '%a %Y %h' src/bin/blob src/docs/readme.txt src/docs src/docs/deep > a && "
         "stat -c '%a %Y %h' out/bin/blob out/docs/readme.txt out/docs out/docs/deep > b && "
         "diff a b && readlink out/dangling");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  EXPECT_EQ(diff.out, "/nowhere\n");
  CmdResult live = server.Admin("export demo/sample '" + (dir / "live") + "'");
  ASSERT_EQ(live.status, 0) << live.err;
  EXPECT_NE(Sh("test -e '" + (dir / "live/docs") + "'").status, 0);

  // Usage errors exit with 2, failures with 1.
  EXPECT_EQ(server.Admin("repo frobnicate demo/sample").status, 2);
  EXPECT_EQ(server.Admin("repo create demo/sample").status, 1);
  EXPECT_EQ(server.Admin("export demo/sample '" + (dir / "out") + "'").status, 1);  // not empty
}

}  // namespace
}  // namespace quorvel::e2e
