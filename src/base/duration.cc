/*
 * Converts between signed nanosecond counts and text such as "1h30m". Parsing takes off the sign,
 * sums number-and-unit pairs as an unsigned magnitude and applies the sign last; formatting
 * likewise splits off the sign and works on the magnitude. Both do so because the most negative
 * count, -2^63, has no positive int64_t counterpart.
 */
#include "base/duration.h"

#include <fmt/format.h>

#include <limits>

#include "base/quote.h"

namespace quorvel::base {

namespace {

Error InvalidDuration(std::string_view orig) {
  return Errorf("time: invalid duration {}", Quote(orig));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return Fail(InvalidDuration(orig));
  // Accumulate in unsigned to detect overflow past 1<<63.
  const uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before multiplying: v is then at most 922337203685477580, so v * 10 + 9 still fits
      // in 64 bits and the exact test below can be trusted to see the real value.
      if (v > (kMax - 1) / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return Fail(InvalidDuration(orig));
      i++;
      pre = true;
    }
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool overflow = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!overflow) {
          // Once digits are dropped, scale stops growing too, so f / scale remains the fraction,
          // merely cut short.
          if (f > (std::numeric_limits<uint64_t>::max() / 10) - 10) {
            overflow = true;  // drop further digits
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        i++;
        post = true;
      }
      s.remove_prefix(i);
    }
    // One side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    // The unit runs to the next digit or point, so "1h30m" splits after "h", while "1.2.3s" fails
    // here at the second point.
    if (i == 0) return Fail(Errorf("time: missing unit in duration {}", Quote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = kMicrosecond;
    else if (u == "ms")
      unit = kMillisecond;
    else if (u == "s")
      unit = kSecond;
    else if (u == "m")
      unit = kMinute;
    else if (u == "h")
      unit = kHour;
    else
      return Fail(Errorf("time: unknown unit {} in duration {}", Quote(u), Quote(orig)));
    if (v > kMax / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding half an hour to v. The cast truncates, so "0.5ns"
      // adds nothing.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kMax) return Fail(InvalidDuration(orig));
  }
  // Negating total - 1 and then subtracting 1 reaches -2^63 without overflow; a total of 0 still
  // gives 0.
  if (neg) return static_cast<Duration>(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return Fail(InvalidDuration(orig));
  return static_cast<Duration>(total);
}

std::string FormatDuration(Duration d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Adding 1 before negating keeps -2^63 in range.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  // Padding to prec + 1 digits guarantees an integer digit: 1500 with prec 3 gives "1.5", and 0
  // gives "0".
  auto frac = [](uint64_t v, int prec) {
    // v has `prec` fractional digits; trailing zeros dropped.
    std::string digits = fmt::format("{:0{}}", v, prec + 1);
    std::string ip = digits.substr(0, digits.size() - prec);
    std::string fp = digits.substr(digits.size() - prec);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  std::string out;
  if (u < static_cast<uint64_t>(kSecond)) {
    if (u < static_cast<uint64_t>(kMicrosecond))
      out = std::to_string(u) + "ns";
    else if (u < static_cast<uint64_t>(kMillisecond))
      out = frac(u, 3) + "\xC2\xB5s";
    else
      out = frac(u, 6) + "ms";
  } else {
    uint64_t h = u / kHour;
    uint64_t m = (u % kHour) / kMinute;
    uint64_t rest = u % kMinute;
    if (h > 0) out += std::to_string(h) + "h";
    // Zero minutes are kept after hours, so one hour prints as "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += frac(rest, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace quorvel::base
