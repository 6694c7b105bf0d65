/*
 * Checks with two tables that status text parses into the right capability and groups, and that a
 * change, mode and caller yield the expected bits. The texts and callers are made up in the tests,
 * so no real process or file is involved. Each row adds its text or name to a failure message,
 * which tells the failing row apart.
 */
#include "fusefs/set_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace quorvel::fusefs {
namespace {

// The masks probe bit 4 from both sides: 0x10 sets it alone and must read as true, while 0xef sets
// bits 0 to 3 and 5 to 7 and must read as false.
TEST(SetIdTest, RightsAreReadFromTheProcessStatus) {
  const std::string before = "Name:\tsh\nUid:\t65534\t65534\t65534\t65534\n";
  const struct {
    std::string status;
    std::optional<bool> fsetid;  // none: no rights could be read
    std::vector<uint32_t> groups;
  } cases[] = {
      {before + "Groups:\t4 24 27 \nCapEff:\t000001ffffffffff\nCapBnd:\t000001ffffffffff\n",
       true,
       {4, 24, 27}},
      {before + "Groups:\t\nCapEff:\t0000000000000010\n", true, {}},       // CAP_FSETID alone
      {before + "CapEff:\t00000000000000ef\n", false, {}},                 // the bits around it
      {before + "Groups:\t100\nCapEff:\t0000000000000000", false, {100}},  // unterminated
      {before + "Groups:\t100\n", std::nullopt, {}},
      {"CapEff:\tzz\n", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::optional<CallerRights> r = ParseRights(c.status);
    ASSERT_EQ(r.has_value(), c.fsetid.has_value()) << c.status;
    // Rows that expect no rights end here. Past this point the assertion above has shown that both
    // optionals hold a value, so both may be dereferenced.
    if (!r) continue;
    EXPECT_EQ(r->fsetid, *c.fsetid) << c.status;
    EXPECT_EQ(r->groups, c.groups) << c.status;
  }
}

// The kernel's rules for a local disk, for a file of group 50.
TEST(SetIdTest, BitsClearedByWritesAndChangesOfOwner) {
  const Caller in_group{1000, 50, 0};
  const Caller outside{1000, 60, 0};
  const CallerRights plain;
  // Holds group 50 only as a supplementary group; paired with `outside`, it exercises the search
  // of the list rather than the comparison of the caller's own gid.
  const CallerRights member{false, {50}};
  const CallerRights fsetid{true, {}};
  const auto kWrite = SetIdChange::kWrite;
  const auto kChown = SetIdChange::kChown;
  const struct {
    const char* name;
    SetIdChange change;
    // In octal the leading digit 4 is set-user-ID, 2 is set-group-ID and 6 is both. The group
    // digit decides the branch: 02775 has group-execute, 02765 does not.
    uint32_t mode;
    Caller caller;
    CallerRights rights;
    uint32_t want;
  } cases[] = {
      {"nothing to clear", kWrite, 0777, outside, plain, 0},
      {"suid by a write", kWrite, 04777, in_group, plain, S_ISUID},
      {"suid kept by CAP_FSETID", kWrite, 04777, outside, fsetid, 0},
      {"sgid with group-execute", kWrite, 02775, in_group, plain, S_ISGID},
      {"both", kWrite, 06775, in_group, plain, S_ISUID | S_ISGID},
      {"sgid without group-execute, member", kWrite, 02765, in_group, plain, 0},
      {"sgid without group-execute, supplementary member", kWrite, 02765, outside, member, 0},
      {"sgid without group-execute, outsider", kWrite, 02765, outside, plain, S_ISGID},
      {"sgid without group-execute, CAP_FSETID", kWrite, 02765, outside, fsetid, 0},
      {"chown by root", kChown, 06775, outside, fsetid, S_ISUID | S_ISGID},
      {"chown by root, sgid without group-execute", kChown, 06765, outside, fsetid, S_ISUID},
      {"chown by a member, sgid without group-execute", kChown, 02765, in_group, plain, 0},
      {"chown by an outsider, sgid without group-execute", kChown, 02765, outside, plain, S_ISGID},
  };
  for (const auto& c : cases) {
    // Equality also catches bits cleared in excess: 06765 changed by a holder of CAP_FSETID must
    // give S_ISUID alone.
    EXPECT_EQ(SetIdBitsCleared(c.change, c.mode, 50, c.caller, c.rights), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::fusefs
