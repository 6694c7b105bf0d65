/*
 * Checks that wrapping keeps text, detail and identity, that an errno can be read back through a
 * wrap, and that the assign-or-return macro hands on the first failure.
 */
#include "base/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

const Error kSentinel = Error::Sentinel("cache: not found");

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

TEST(ErrorTest, WrapKeepsTextAndChain) {
  Error inner(std::string("api: 404 Not Found"), std::make_shared<StatusDetail>(404));
  // Two wraps put the detail two causes below outer, so As has to walk the chain.
  Error outer = Wrapf(Wrap(inner, "lookup"), "open {}", "/a");
  EXPECT_EQ(outer.message(), "open /a: lookup: api: 404 Not Found");
  ASSERT_NE(outer.As<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.As<StatusDetail>()->status, 404);
  EXPECT_EQ(outer.As<ErrnoDetail>(), nullptr);
}

TEST(ErrorTest, SentinelMatchesByIdentityNotText) {
  Error wrapped = Wrap(kSentinel, "stat");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_FALSE(Error("cache: not found").Is(kSentinel));
  // The search runs from wrapper to cause, never the other way.
  EXPECT_FALSE(kSentinel.Is(wrapped));
}

TEST(ErrorTest, ErrnoErrors) {
  Error e = Wrap(ErrnoError("open", "/x", ENOENT), "read config");
  EXPECT_EQ(e.message(), "read config: open /x: no such file or directory");
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro names its temporary after the source line, so each use needs a line of its own.
  QV_ASSIGN_OR_RETURN(int h, Half(v));
  QV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, Macros) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and the second Half fails on that 3.
  EXPECT_EQ(Quarter(6).error().message(), "odd 3");
}

}  // namespace
}  // namespace quorvel::base
