/*
 * Checks the two directions of the mount's option list without mounting anything: building it from
 * a MountConfig and taking the host's cache timeouts back out of it. The number formatting and the
 * ns-to-seconds conversion are tested first, since the built texts rest on both. The list tests
 * compare whole vectors, so order and the "-o" before each text count too. The last test ends by
 * feeding MountOpts' result to ParseHostOptions, which ties the escaping on one side to the
 * splitting on the other.
 */
#include "fusefs/mount_opts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::fusefs {
namespace {

constexpr int64_t kSec = 1'000'000'000;

TEST(MountOptsTest, FormatsLikePercentG) {
  struct Case {
    double v;
    const char* want;
  };
  // The layout changes with the decimal exponent: 999999 (5) and 0.0001 (-4) stay in fixed form,
  // while 1e6 (6) and 0.00001 (-5) switch. 1234567 keeps all its digits, where printf's %g would
  // round to six.
  const Case cases[] = {
      {300, "300"},
      {90, "90"},
      {1.5, "1.5"},
      {2e6, "2e+06"},
      {1e6, "1e+06"},
      {999999, "999999"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.25, "0.25"},
      {0, "0"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {123.456789012, "123.456789012"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatG(c.v), c.want) << c.v;
}

TEST(MountOptsTest, SecondsOfDurations) {
  EXPECT_EQ(Seconds(0, 30), 30);
  EXPECT_EQ(Seconds(-kSec, 5), 5);
  EXPECT_EQ(Seconds(90 * kSec, 30), 90);
  EXPECT_EQ(Seconds(1'500'000'000, 30), 1.5);
  // Whole seconds and the remainder are converted apart: 1 ns gives 0 + 1 / 1e9, which equals the
  // literal exactly.
  EXPECT_EQ(Seconds(1, 30), 1e-9);
}

TEST(MountOptsTest, OptionLists) {
  MountConfig cfg{.mountpoint = "/mnt",
                  .fsname = "quorvel:owner/repo",
                  .attr_timeout = 300 * kSec,
                  .entry_timeout = 300 * kSec,
                  .negative_timeout = 5 * kSec};
  EXPECT_THAT(MountOpts(cfg),
              testing::ElementsAre("-o", "subtype=quorvel", "-o", "fsname=quorvel:owner/repo", "-o",
                                   "attr_timeout=300", "-o", "entry_timeout=300", "-o",
                                   "negative_timeout=5"));

  // An empty fsname drops its option, and the zero negative_timeout becomes the 5 s default
  // instead of turning that cache off.
  MountConfig all{.mountpoint = "/mnt",
                  .fsname = "",
                  .attr_timeout = 1'500'000'000,
                  .entry_timeout = 2'000'000 * kSec,
                  .negative_timeout = 0,
                  .allow_other = true,
                  .read_only = true};
  EXPECT_THAT(MountOpts(all),
              testing::ElementsAre("-o", "ro", "-o", "subtype=quorvel", "-o", "attr_timeout=1.5",
                                   "-o", "entry_timeout=2e+06", "-o", "negative_timeout=5", "-o",
                                   "allow_other", "-o", "default_permissions"));

  MountConfig defaults;
  EXPECT_THAT(MountOpts(defaults),
              testing::ElementsAre("-o", "subtype=quorvel", "-o", "attr_timeout=30", "-o",
                                   "entry_timeout=30", "-o", "negative_timeout=5"));
}

TEST(MountOptsTest, FsnameCannotAddOptions) {
  // The option parser splits at commas: a repository name must not be able
  // to slip in allow_other or the like.
  MountConfig cfg;
  cfg.fsname = "quorvel:o/r,allow_other\\x";
  std::vector<std::string> opts = MountOpts(cfg);
  // Stops the test before opts[3], the text after the second "-o", could be read out of range.
  ASSERT_GE(opts.size(), 4u);
  EXPECT_EQ(opts[3], "fsname=quorvel:o/r\\,allow_other\\\\x");
  // Contains compares whole elements, so the same words inside the escaped fsname text do not
  // match.
  EXPECT_THAT(opts, testing::Not(testing::Contains("allow_other")));
}

// The host's reading of an option list: the timeouts taken out, the rest
// passed on, split only at the commas the option parser splits at.
TEST(MountOptsTest, HostOptions) {
  struct Case {
    std::vector<std::string> in;
    double attr, entry, negative;
    std::vector<std::string> rest;
  };
  // In the second case the empty piece between the two commas vanishes and what is left is joined
  // again with single commas. A value that is not a number gives 0, not the default of 30.
  const Case cases[] = {
      {{}, 30, 30, 5, {}},
      {{"-o", "ro,attr_timeout=1.5,fsname=a\\,b,,entry_timeout=2", "-f"},
       1.5,
       2,
       5,
       {"-o", "ro,fsname=a\\,b", "-f"}},
      // A text of timeouts only leaves no "-o" behind; the last one counts.
      {{"-o", "negative_timeout=0.5", "-o", "negative_timeout=7"}, 30, 30, 7, {}},
      // An escaped comma does not start an option.
      {{"-o", "fsname=x\\,attr_timeout=9"}, 30, 30, 5, {"-o", "fsname=x\\,attr_timeout=9"}},
      {{"-o", "attr_timeout=x"}, 0, 30, 5, {}},
      {{"-d", "-o"}, 30, 30, 5, {"-d", "-o"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    HostOptions got = ParseHostOptions(c.in);
    EXPECT_EQ(got.attr_ttl, c.attr);
    EXPECT_EQ(got.entry_ttl, c.entry);
    EXPECT_EQ(got.negative_ttl, c.negative);
    EXPECT_EQ(got.session_args, c.rest);
  }

  // What the mount command builds reads back as it was meant.
  MountConfig cfg{.mountpoint = "/mnt",
                  .fsname = "quorvel:o/r,x",
                  .attr_timeout = 300 * kSec,
                  .entry_timeout = 1'500'000'000,
                  .negative_timeout = 0,
                  .allow_other = true,
                  .read_only = true};
  HostOptions got = ParseHostOptions(MountOpts(cfg));
  EXPECT_EQ(got.attr_ttl, 300);
  EXPECT_EQ(got.entry_ttl, 1.5);
  EXPECT_EQ(got.negative_ttl, 5);
  // The backslash stays in the fsname text, because the session's own parser still has to split
  // it.
  EXPECT_THAT(got.session_args, testing::ElementsAre("-o", "ro", "-o", "subtype=quorvel", "-o",
                                                     "fsname=quorvel:o/r\\,x", "-o", "allow_other",
                                                     "-o", "default_permissions"));
}

}  // namespace
}  // namespace quorvel::fusefs
