// Quoting, durations, times and encodings: the texts other programs and
// users read, fixed to the byte.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/duration.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/time.h"

namespace quorvel::base {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Mount", R"("Mount")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("x\0y", 3), R"("x\x00y")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\xba", "\"caf\xc3\xa9 \xe2\x98\xba\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// A Duration counts nanoseconds, so "1us" is 1000 and "3ns" is 3. The bytes \xc2\xb5 are the micro
// sign in UTF-8, accepted as another spelling of the u in "us".
TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    Duration want;
  } ok[] = {
      {"0", 0},
      {"90s", 90 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1.5h", 90 * kMinute},
      {"250ms", 250 * kMillisecond},
      {"-2s", -2 * kSecond},
      {"+5m", 5 * kMinute},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"3ns", 3},
      {"2h45m0.5s", 2 * kHour + 45 * kMinute + 500 * kMillisecond},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  // Only zero may go without a unit. The long hour count is well formed but far exceeds 64 bits of
  // nanoseconds, and a space before the unit is refused.
  for (std::string bad : {"", "s", "5", "1x", ".s", "-", "1.5", "99999999999h", "5 s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
}

TEST(DurationTest, Format) {
  EXPECT_EQ(FormatDuration(0), "0s");
  EXPECT_EQ(FormatDuration(90 * kSecond), "1m30s");
  EXPECT_EQ(FormatDuration(250 * kMillisecond), "250ms");
  // Zero minutes are still written between hours and seconds, and the fraction stays with the
  // seconds.
  EXPECT_EQ(FormatDuration(kHour + 500 * kMillisecond), "1h0m0.5s");
  // Below one second the text switches to a smaller unit: -1500 ns is -1.5 microseconds.
  EXPECT_EQ(FormatDuration(-1500), "-1.5\xc2\xb5s");
}

// Parsing and formatting are checked separately because the text need not come back the same:
// "10:05:00.10+01:00" is printed in UTC as "09:05:00.1Z", without the trailing zero.
TEST(TimeTest, RFC3339RoundTrip) {
  struct Case {
    std::string text;
    int64_t ns;
    std::string formatted;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, "1970-01-01T00:00:00Z"},
      {"2025-03-03T09:05:00.123456789Z", 1740992700123456789, "2025-03-03T09:05:00.123456789Z"},
      {"2025-03-03T09:05:00.5Z", 1740992700500000000, "2025-03-03T09:05:00.5Z"},
      {"2025-03-03T10:05:00.10+01:00", 1740992700100000000, "2025-03-03T09:05:00.1Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, "1969-12-31T23:59:59.999999999Z"},
      {"2024-02-29T00:00:00z", 1709164800000000000, "2024-02-29T00:00:00Z"},
      // The ends of the nanosecond range.
      {"2262-04-12T00:47:16.854775807+01:00", INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    auto ns = ParseRFC3339(c.text);
    ASSERT_TRUE(ns.has_value()) << c.text << ": " << ns.error().message();
    EXPECT_EQ(*ns, c.ns) << c.text;
    // Formats the expected count, not the parsed one, so that a parsing error cannot hide a
    // formatting error.
    EXPECT_EQ(FormatRFC3339Nano(c.ns), c.formatted);
  }
  // These cover missing parts, a month and a leap day that do not exist, an empty fraction, a
  // tenth fraction digit and text after the zone.
  for (std::string bad :
       {"", "2025-03-03", "2025-03-03T09:05:00", "2025-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2025-03-03T09:05:00.Z", "2025-03-03T09:05:00.1234567891Z", "2025-03-03T09:05:00Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // Times beyond the range are refused rather than wrapped.
  for (std::string far :
       {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43Z",
        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999-23:59"}) {
    // The first two lie one nanosecond outside the range. The third has no fraction and so falls
    // before the earliest time, which is .145224192 into that same second.
    auto ns = ParseRFC3339(far);
    ASSERT_FALSE(ns.has_value()) << far << " gave " << *ns;
    EXPECT_NE(ns.error().message().find("value out of range"), std::string::npos) << far;
  }
}

TEST(EncodingTest, Base64AndHex) {
  // The last six bits of '?' are all ones, value 63, which the standard alphabet writes as '/'.
  EXPECT_EQ(Base64Encode("ab?"), "YWI/");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  // The bits split into 62, 63 and 60, giving '-', '_' and '8'; the URL form leaves out the
  // padding.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64Decode("YQ=="), "a");
  EXPECT_EQ(*Base64URLDecode("-_8"), "\xfb\xff");
  // One '=' short of a full group of four.
  EXPECT_FALSE(Base64Decode("YQ=").has_value());
  EXPECT_FALSE(Base64Decode("Y!==").has_value());
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  // Decoding accepts upper-case digits, although encoding writes lower case.
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0").has_value());
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(IsObjectId(Sha256Hex("x")));
  EXPECT_FALSE(IsObjectId("E3B0"));
}

TEST(PathTest, CleanAndJoin) {
  EXPECT_EQ(JoinPath({"/x/", "quorvel"}), "/x/quorvel");
  // An empty component adds no separator of its own.
  EXPECT_EQ(JoinPath({"rel", "", "quorvel"}), "rel/quorvel");
  EXPECT_EQ(CleanLexically("/a//b/./c/../"), "/a/b");
  // The inner ".." cancels "a", but the leading one has nothing to cancel and must stay; at the
  // root, as in the next case, it is dropped.
  EXPECT_EQ(CleanLexically("../a/.."), "..");
  EXPECT_EQ(CleanLexically("/.."), "/");
}

}  // namespace
}  // namespace quorvel::base
