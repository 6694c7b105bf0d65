/*
 * Pins the two ends of the gear table and checks the lengths NextCut returns at the edges of its
 * size limits, using input in which the hash finds no cut.
 */
#include "chunk/cutter.h"

#include <gtest/gtest.h>

#include <string>

#include "chunk/gear.h"

namespace quorvel::chunk {
namespace {

TEST(GearTest, TableIsFixed) {
  EXPECT_EQ(kGear[0], 0xC0E16B163A85A4DCULL);
  EXPECT_EQ(kGear[255], 0xFD4CBB1B3007D376ULL);
}

TEST(CutterTest, NeedsMoreOrTakesTheRest) {
  // The table value for a zero byte ends in hex DC, so after k bytes the hash is that value times
  // the odd number 2^k - 1. Bit 2 stays set and neither mask can match.
  const std::string zeros(kMaxChunk + 10, '\0');
  const std::string_view z(zeros);
  struct Case {
    std::string name;
    size_t len;
    bool final;
    std::optional<size_t> want;
  } cases[] = {
      {"empty and final", 0, true, std::nullopt},
      {"empty", 0, false, std::nullopt},
      {"short and final", 100, true, 100},
      {"short", 100, false, std::nullopt},
      {"one byte under the maximum", kMaxChunk - 1, false, std::nullopt},
      {"one byte under the minimum, final", kMinChunk - 1, true, kMinChunk - 1},
      {"exactly the minimum, final", kMinChunk, true, kMinChunk},
      // Equal bytes never make the low bits of the hash all zero.
      {"zeros, final rest", 3 * kNormalChunk, true, 3 * kNormalChunk},
      {"zeros, maximum", kMaxChunk, false, kMaxChunk},
      {"zeros past the maximum", kMaxChunk + 10, false, kMaxChunk},
      {"zeros past the maximum, final", kMaxChunk + 10, true, kMaxChunk},
  };
  Cutter cutter;
  for (const auto& c : cases) {
    EXPECT_EQ(cutter.NextCut(z.substr(0, c.len), c.final), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::chunk
