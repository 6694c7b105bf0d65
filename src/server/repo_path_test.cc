#include "server/repo_path.h"

#include <gtest/gtest.h>

#include "server/http_error.h"

namespace quorvel::server {
namespace {

TEST(RepoPathTest, Normalize) {
  struct Case {
    std::string in;
    std::string want;  // "" = refused
  };
  std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//a///b/", "/a/b"},
      {"/a b/ü", "/a b/ü"},
      {"/a/../b", ""},
      {"/./a", ""},
      {"..", ""},
      {std::string("/a\0b", 4), ""},
      {"/...", "/..."},
      {"/a/.b", "/a/.b"},
      {"/caf\xe9", ""},  // not UTF-8: could be stored but never named again in JSON
  };
  for (const auto& c : cases) {
    auto got = NormalizePath(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().As<HttpErrorDetail>()->code, "EINVAL");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(RepoPathTest, DescendantRangeHoldsExactlyTheSubtree) {
  // Byte order puts "/a-b" and "/a.b" between "/a" and "/a/x": the range
  // must still leave them out.
  std::vector<std::string> paths = {"/", "/a", "/a-b", "/a.b", "/a/x", "/a/x/y", "/a0", "/b"};
  auto [lo, hi] = DescendantRange("/a");
  std::vector<std::string> in;
  for (const auto& p : paths) {
    if (p > lo && p < hi) in.push_back(p);
  }
  EXPECT_EQ(in, (std::vector<std::string>{"/a/x", "/a/x/y"}));
  auto [rlo, rhi] = DescendantRange("/");
  size_t n = 0;
  for (const auto& p : paths) n += p > rlo && p < rhi;
  EXPECT_EQ(n, paths.size() - 1);  // all but the root
  EXPECT_TRUE(IsWithin("/a/x", "/a"));
  EXPECT_FALSE(IsWithin("/a-b", "/a"));
  EXPECT_TRUE(IsWithin("/anything", "/"));
}

}  // namespace
}  // namespace quorvel::server
