#include "fusefs/set_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::fusefs {
namespace {

TEST(SetIdTest, EffectiveFsetidIsReadFromTheCapEffLine) {
  const std::string before = "Name:\tsh\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n";
  const struct {
    std::string status;
    std::optional<bool> want;
  } cases[] = {
      {before + "CapEff:\t000001ffffffffff\nCapBnd:\t000001ffffffffff\n", true},
      {before + "CapEff:\t0000000000000010\n", true},   // CAP_FSETID alone
      {before + "CapEff:\t00000000000000ef\n", false},  // the bits around it, not it
      {before + "CapEff:\t0000000000000000", false},    // the last line, unterminated
      {before, std::nullopt},
      {"CapEff:\tzz\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectiveFsetid(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace quorvel::fusefs
