/*
 * Checks the parsing, validation and file naming helpers through tables of accepted and refused
 * inputs. The naming tests first pin exact file names, then run names through both directions, so
 * a change to the escaping on one side alone fails. The lifetime test changes the process
 * environment and clears it at the end.
 */
#include "cli/mount_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/quote.h"
#include "cli/commands.h"

namespace quorvel::cli {
namespace {

TEST(MountSupportTest, SplitRepo) {
  auto r = SplitRepo("a/b");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "a");
  EXPECT_EQ(r->second, "b");
  // In turn: no slash, empty repository, empty owner, a second slash, empty text, and both parts
  // empty.
  for (const char* bad : {"a", "a/", "/b", "a/b/c", "", "/"}) {
    EXPECT_FALSE(SplitRepo(bad).has_value()) << bad;
  }
}

TEST(MountSupportTest, RepoPartsThatWouldLeaveTheCacheFolderAreRefused) {
  // The name is a string_view with an explicit length where needed, because a plain literal "a\0b"
  // would end at the NUL and be accepted as "a".
  struct Case {
    std::string_view name;
    const char* why;  // empty: accepted
  } cases[] = {
      {"alice", ""},
      {"my.repo-2_x", ""},
      {"..x", ""},
      {"", "empty"},
      {".", "not a name"},
      {"..", "not a name"},
      {"a/b", "contains \"/\""},
      {std::string_view("a\0b", 3), "contains a control character"},
      {"a\nb", "contains a control character"},
      {"a\x7f", "contains a control character"},
  };
  for (const auto& c : cases) {
    base::Status st = CheckRepoPart("owner", c.name);
    if (*c.why == '\0') {
      EXPECT_TRUE(st.has_value()) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below read the error, which exists only when
    // the check failed.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(ErrUsage)) << c.name;
    EXPECT_EQ(st.error().message(), "invalid owner " + base::Quote(c.name) + ": " + c.why);
  }
}

TEST(MountSupportTest, AttrTTL) {
  struct Case {
    const char* value;
    base::Duration want;
  } cases[] = {
      {"90s", 90 * base::kSecond},         {"1m30s", 90 * base::kSecond},
      {"250ms", 250 * base::kMillisecond}, {"-5s", 300 * base::kSecond},
      {"abc", 300 * base::kSecond},        {"0", 300 * base::kSecond},
      {"", 300 * base::kSecond},
  };
  for (const auto& c : cases) {
    setenv("QUORVEL_ATTR_TTL", c.value, 1);
    EXPECT_EQ(EffAttrTTL(), c.want) << c.value;
  }
  // Covers a variable that is absent, not just empty, and keeps the last value from reaching later
  // tests.
  unsetenv("QUORVEL_ATTR_TTL");
  EXPECT_EQ(EffAttrTTL(), 300 * base::kSecond);
}

TEST(MountSupportTest, MirrorFileNamePerSnapshot) {
  EXPECT_EQ(MirrorFileName(""), "meta.db");
  EXPECT_EQ(MirrorFileName("nightly-2.1_x"), "meta@nightly-2.1_x.db");
  EXPECT_EQ(MirrorFileName("../x/y"), "meta@..%2Fx%2Fy.db");  // never leaves the folder
  // Replacing odd bytes with "_" would make these two snapshots share one database; escaping gives
  // "a%20b" and "a_b".
  EXPECT_NE(MirrorFileName("a b"), MirrorFileName("a_b"));
}

TEST(MountSupportTest, SnapshotOfMirrorFileReversesTheName) {
  for (std::string snap : {"", "nightly-2.1_x", "../x/y", "a b", "100%", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_EQ(SnapshotOfMirrorFile(MirrorFileName(snap)), snap) << snap;
  }
  // In turn: a foreign name, an empty snapshot name, a cut-off escape, digits that are not
  // hexadecimal, and a longer suffix.
  for (std::string other : {"other.db", "meta@.db", "meta@x%2.db", "meta@x%zz.db", "meta.db-wal"}) {
    EXPECT_EQ(SnapshotOfMirrorFile(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace quorvel::cli
