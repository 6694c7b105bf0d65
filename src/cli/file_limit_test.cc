/*
 * Lowers the test process's own soft limit to 64, then checks that it returns to the hard limit
 * and that a second call changes nothing.
 */
#include "cli/file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quorvel::cli {
namespace {

TEST(FileLimitTest, SoftLimitRaisedToTheHardLimit) {
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // An unlimited hard limit would be replaced by the kernel's ceiling, failing the equality below;
  // at 64 or less there is nothing to raise.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 64) {
    GTEST_SKIP() << "needs a finite hard limit above 64";
  }
  struct rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(RaiseOpenFileLimit().has_value());
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // Already at the hard limit: nothing changes.
  ASSERT_TRUE(RaiseOpenFileLimit().has_value());
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

}  // namespace
}  // namespace quorvel::cli
