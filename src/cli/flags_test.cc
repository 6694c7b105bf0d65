/*
 * Runs the parser on a small option set modelled on mount and compares outcomes, stored values,
 * summaries and leftover arguments. The tables of cases go through TryParse where errors are
 * expected, because Parse would end the test process.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

// The mount command's option shapes: one text option, two switches.
struct MountFlags {
  std::string server;
  bool squash = false;
  bool no_seed = false;
  // The set holds pointers to the members above, so a copied MountFlags would still write into the
  // original.
  FlagSet set{"mount"};
  MountFlags() {
    set.String(&server, "server", "API server origin");
    set.Bool(&squash, "squash", "squash owners");
    set.Bool(&no_seed, "no-seed", "skip seeding");
  }
};

// Registration order is server, squash, no-seed; the summary follows the name order of the map.
constexpr const char* kSummary =
    "Usage of mount:\n"
    "  -no-seed\n"
    "    \tskip seeding\n"
    "  -server string\n"
    "    \tAPI server origin\n"
    "  -squash\n"
    "    \tsquash owners\n";

TEST(FlagsTest, ParseOutcomes) {
  using O = FlagSet::Outcome;
  // `rest` is compared for successful cases and `first_line` for errors. In the fourth case "a"
  // stops the parser, so the second "--squash" is returned unparsed.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string first_line;  // of the output, for errors
    std::vector<std::string> rest;
  } cases[] = {
      {{"-server", "x", "a"}, O::kOk, "", {"a"}},
      {{"--server=x", "a"}, O::kOk, "", {"a"}},
      {{"--server", "-squash"}, O::kOk, "", {}},  // a text option takes any next argument
      {{"--squash=false", "a", "--squash"}, O::kOk, "", {"a", "--squash"}},
      {{"-", "x"}, O::kOk, "", {"-", "x"}},
      {{"--", "-squash"}, O::kOk, "", {"-squash"}},
      {{"-h"}, O::kHelp, "", {}},
      {{"--help"}, O::kHelp, "", {}},
      {{"-help"}, O::kHelp, "", {}},
      {{"--h"}, O::kHelp, "", {}},
      {{"--bogus"}, O::kError, "flag provided but not defined: -bogus", {}},
      {{"--server"}, O::kError, "flag needs an argument: -server", {}},
      {{"--squash=maybe"},
       O::kError,
       "invalid boolean value \"maybe\" for -squash: parse error",
       {}},
      {{"---squash"}, O::kError, "bad flag syntax: ---squash", {}},
      {{"-=x"}, O::kError, "bad flag syntax: -=x", {}},
  };
  for (const auto& c : cases) {
    // A new object per case, since values written by one parse would carry over into the next.
    MountFlags f;
    auto r = f.set.TryParse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    if (c.outcome == O::kOk) {
      EXPECT_EQ(r.rest, c.rest) << label;
    } else if (c.outcome == O::kHelp) {
      EXPECT_EQ(r.output, kSummary) << label;
    } else {
      EXPECT_EQ(r.output, c.first_line + "\n" + kSummary) << label;
    }
  }
}

TEST(FlagsTest, ValuesAndOverrides) {
  MountFlags f;
  // Later occurrences win: server goes from "a" to "b", and squash is switched on and then off by
  // "0". "T" is one of the accepted spellings of true.
  auto r = f.set.TryParse({"-server=a", "--server", "b", "-squash", "--squash=0", "--no-seed=T"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(f.server, "b");
  EXPECT_FALSE(f.squash);
  EXPECT_TRUE(f.no_seed);
}

TEST(FlagsTest, Interspersed) {
  // In the second case the first round stops at "owner/repo", the next consumes "--" and takes
  // "-odd" unparsed, and "/mnt" follows in a third. In the last case the first "--" is consumed,
  // which makes the second one a positional.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positionals;
    bool squash;
  } cases[] = {
      {{"--squash", "owner/repo", "/mnt", "--server=URL"}, {"owner/repo", "/mnt"}, true},
      {{"owner/repo", "--", "-odd", "/mnt"}, {"owner/repo", "-odd", "/mnt"}, false},
      {{"owner/repo", "/mnt", "--squash", "false"}, {"owner/repo", "/mnt", "false"}, true},
      {{"--", "--", "x"}, {"--", "x"}, false},
  };
  for (const auto& c : cases) {
    MountFlags f;
    // This path exits on a parse error, so a malformed case would end the whole test program
    // instead of failing one check.
    EXPECT_EQ(ParseInterspersed(f.set, c.args), c.positionals) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.squash, c.squash);
  }
}

TEST(FlagsTest, BackquotedValueName) {
  std::string s;
  FlagSet set("x");
  // The quoted word both names the value and stays in the sentence, which is why the trailing "d"
  // joins it as "NAMEd".
  set.String(&s, "snapshot", "mount the `NAME`d snapshot");
  EXPECT_EQ(set.Summary(), "Usage of x:\n  -snapshot NAME\n    \tmount the NAMEd snapshot\n");
}

}  // namespace
}  // namespace quorvel::cli
