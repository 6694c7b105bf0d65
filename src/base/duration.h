// Durations as signed 64-bit nanosecond counts, with the text form users
// write in settings ("90s", "1m30s", "1.5h", "250ms", "0").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::base {

using Duration = int64_t;  // nanoseconds
constexpr Duration kNanosecond = 1;
constexpr Duration kMicrosecond = 1000;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

// An optional sign, then one or more decimal numbers each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"); a bare "0".
Result<Duration> ParseDuration(std::string_view s);

// The text form: "1h2m3.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace quorvel::base
