// The gear table of the rolling hash that picks chunk boundaries: 256 values
// from the SplitMix64 generator. Changing it changes every cut position and
// with that every chunk id, so it is fixed here for good.
#pragma once

#include <array>
#include <cstdint>

namespace quorvel::chunk {

inline constexpr uint64_t kGearSeed = 0x2545F4914F6CDD1DULL;

constexpr std::array<uint64_t, 256> MakeGearTable() {
  std::array<uint64_t, 256> t{};
  uint64_t state = kGearSeed;
  for (auto& v : t) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return t;
}

// Computed at compile time, so it exists before any use.
inline constexpr std::array<uint64_t, 256> kGear = MakeGearTable();

}  // namespace quorvel::chunk
