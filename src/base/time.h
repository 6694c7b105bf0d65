// Wall-clock times as signed 64-bit nanoseconds since the Unix epoch, and
// their RFC 3339 text form with up to nine fraction digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::base {

// Nanoseconds since the epoch, now.
int64_t NowNs();

// UTC, "2006-01-02T15:04:05.999999999Z": fraction digits only as needed,
// trailing zeros dropped, no fraction at all for whole seconds.
std::string FormatRFC3339Nano(int64_t ns);

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" with 1 to 9 fraction
// digits ('t' and 'z' in lower case too). Returns nanoseconds since the epoch;
// times that do not fit (outside 1677-09-21 to 2262-04-11) are an error.
Result<int64_t> ParseRFC3339(std::string_view s);

// Local time "YYYY-MM-DD HH:MM" of an epoch nanosecond count.
std::string FormatLocalMinute(int64_t ns);

}  // namespace quorvel::base
