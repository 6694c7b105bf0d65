/*
 * Converts between epoch nanoseconds and calendar text with integer arithmetic, leaving the system
 * library to supply the current time and the local zone. Both directions go through a count of
 * days since 1970-01-01: parsing checks the fields, builds days and seconds and then scales them
 * with overflow checks, while formatting splits the count and turns the days back into a date.
 * Divisions round down so that times before the epoch land in the correct second and day.
 */
#include "base/time.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>

#include "base/quote.h"

namespace quorvel::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and the 153/5 factor reproduces the pattern of 31- and 30-day months.
  // January 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. For 1970-01-01, era 4 and day 135080 sum to 719468, so the
  // result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 /
  // 1000000000 becomes -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

}  // namespace

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatRFC3339Nano(int64_t ns) {
  int64_t secs = FloorDiv(ns, 1000000000);
  int64_t frac = ns % 1000000000;  // no product: secs * 1e9 overflows at the earliest time
  // Matches the floored seconds: for ns = -1, secs is -1 and frac becomes 999999999.
  if (frac < 0) frac += 1000000000;
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros, so 5000000 becomes "005" once trimmed. A nonzero
    // frac guarantees that the trimming stops.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

Result<int64_t> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {} as RFC 3339: bad format", Quote(s))); };
  auto digits = [&](size_t pos, size_t n, int64_t* out) {
    if (pos + n > s.size()) return false;
    int64_t v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length test comes before any direct indexing; 20 is the 19 characters of date and time
  // plus at least one for the zone.
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' ||
      !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &se)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked first because it indexes kDays, whose February entry allows 29 and leaves
  // the rest to the leap test.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59) {
    return Fail(Errorf("parsing time {}: value out of range", Quote(s)));
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Further digits are counted but not accumulated, so a long run cannot overflow frac before
      // it is refused.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      pos++;
    }
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Scales to nanoseconds: ".5" goes from 5 to 500000000.
    for (size_t i = n; i < 9; i++) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    // A numeric offset must end the text exactly, which also keeps the indexing that follows in
    // bounds.
    if (pos + 6 != s.size() || !digits(pos + 1, 2, &oh) || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 10:05+01:00 is 09:05
  // UTC.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // Before the epoch, borrow a second so that the product cannot leave the
  // range while the sum would still be in it (the earliest time itself).
  if (secs < 0 && frac > 0) {
    secs++;
    frac -= 1000000000;
  }
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, frac, &ns)) {
    return Fail(Errorf("parsing time {}: value out of range", Quote(s)));
  }
  return ns;
}

std::string FormatLocalMinute(int64_t ns) {
  // Rounding down keeps a time just before the epoch in the preceding minute.
  time_t t = static_cast<time_t>(FloorDiv(ns, 1000000000));
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace quorvel::base
