/*
 * Checks AtOrBelow against a table of path and root pairs.
 */
#include "cache/mirror/path.h"

#include <gtest/gtest.h>

namespace quorvel::cache {
namespace {

TEST(AtOrBelowTest, Cases) {
  struct Case {
    std::string_view path, root;
    bool want;
  };
  // "/dx" and "/d0/x" begin with the text "/d" but lack the "/" after it, so a plain prefix test
  // would wrongly accept them.
  for (Case c : {Case{"/d", "/d", true}, Case{"/d/x", "/d", true}, Case{"/d/x/y", "/d", true},
                 Case{"/dx", "/d", false}, Case{"/d0/x", "/d", false}, Case{"/", "/d", false},
                 Case{"/e", "/", true}, Case{"/", "/", true}}) {
    EXPECT_EQ(AtOrBelow(c.path, c.root), c.want) << c.path << " under " << c.root;
  }
}

}  // namespace
}  // namespace quorvel::cache
