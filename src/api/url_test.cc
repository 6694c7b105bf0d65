/*
 * Checks the escapers and query encoder against exact strings, then the URLs that a client and its
 * repository clients build and resolve. The cases sit in tables of input and expected output, so a
 * new rule is usually one more row.
 */
#include "api/url.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/repo_client.h"

namespace quorvel::api {
namespace {

TEST(UrlTest, Escaping) {
  struct Case {
    std::string in, path, query;
  };
  // The last row gives its length explicitly, because a plain literal would end at its zero byte.
  // The row before it ends in 0xFF, which is not valid UTF-8 and is still escaped like other
  // bytes.
  const Case cases[] = {
      {"", "", ""},
      {"a b", "a%20b", "a+b"},
      {"x/y", "x%2Fy", "x%2Fy"},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {";,?#%", "%3B%2C%3F%23%25", "%3B%2C%3F%23%25"},
      {"\xC3\xA9\xFF", "%C3%A9%FF", "%C3%A9%FF"},
      {std::string("\0\n", 2), "%00%0A", "%00%0A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeQueryComponent(c.in), c.query) << c.in;
  }
}

TEST(UrlTest, QueryKeysSortedByByte) {
  EXPECT_EQ(EncodeQuery({}), "");
  // Z is 0x5A and sorts before the lower-case letters, while the two limit values keep their given
  // order.
  EXPECT_EQ(EncodeQuery({{"path", {"/a b"}}, {"Z", {"1"}}, {"limit", {"5", "6"}}}),
            "Z=1&limit=5&limit=6&path=%2Fa+b");
}

TEST(RepoURLTest, BuildsRepositoryAndFsURLs) {
  auto c = Client::New("http://h:1//");
  EXPECT_EQ(c->base(), "http://h:1");
  RepoClient plain = c->Repo("a b", "x/y");
  // The snapshot shows up in FsURL results; RepoURL gives the same string with or without it.
  RepoClient snap = plain.WithSnapshot("s1");

  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {plain.RepoURL(""), "http://h:1/api/repos/a%20b/x%2Fy"},
      {snap.RepoURL(""), "http://h:1/api/repos/a%20b/x%2Fy"},
      {plain.FsURL("/statfs"), "http://h:1/api/repos/a%20b/x%2Fy/fs/statfs"},
      {snap.FsURL("/statfs"), "http://h:1/api/repos/a%20b/x%2Fy/fs/statfs?snapshot=s1"},
      {snap.FsURL("/list", {{"path", {"/a b"}}}),
       "http://h:1/api/repos/a%20b/x%2Fy/fs/list?path=%2Fa+b&snapshot=s1"},
      // A non-empty snapshot already in the query wins; an empty one does not.
      {snap.FsURL("/tree", {{"snapshot", {"other"}}}),
       "http://h:1/api/repos/a%20b/x%2Fy/fs/tree?snapshot=other"},
      {snap.FsURL("/tree", {{"snapshot", {""}}}),
       "http://h:1/api/repos/a%20b/x%2Fy/fs/tree?snapshot=s1"},
      {c->Repo("o+=", "r").RepoURL("/x"), "http://h:1/api/repos/o+=/r/x"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want);
}

TEST(ResolveURLTest, ResolvesReferencesAgainstTheBase) {
  auto c = Client::New("http://127.0.0.1:8080/");
  struct Case {
    std::string in, want;
  };
  // An absolute reference passes unchanged, one starting with // takes just its scheme from the
  // base, and /a/b/../c folds to /a/c. The %2F inside a query has to survive undecoded.
  const Case cases[] = {
      {"https://blobs.example/x?sig=1", "https://blobs.example/x?sig=1"},
      {"/blob/abc?sig=a%2Fb", "http://127.0.0.1:8080/blob/abc?sig=a%2Fb"},
      {"blob/abc", "http://127.0.0.1:8080/blob/abc"},
      {"//other:9/p", "http://other:9/p"},
      {"/a/b/../c", "http://127.0.0.1:8080/a/c"},
  };
  for (const Case& k : cases) {
    auto got = c->ResolveURL(k.in);
    ASSERT_TRUE(got.has_value()) << k.in << ": " << got.error().message();
    EXPECT_EQ(*got, k.want) << k.in;
  }
  // Refused in turn: an empty scheme, a control character, and a port above 65535.
  for (std::string bad :
       {std::string(":nope"), std::string("/a\nb"), std::string("http://h:99999999/")}) {
    auto got = c->ResolveURL(bad);
    ASSERT_FALSE(got.has_value()) << bad << " gave " << *got;
    EXPECT_TRUE(got.error().message().starts_with("parse ")) << got.error().message();
  }
}

}  // namespace
}  // namespace quorvel::api
