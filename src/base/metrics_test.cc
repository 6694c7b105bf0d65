/*
 * Exercises the metrics registry through its rendered text, and the strict exposition reader that
 * those tests lean on. Each test builds its own local Metrics rather than using the global one, so
 * exact comparisons of the whole output see only the series it registered. Fixed strings pin down
 * the format, and ParseExposition then re-reads the output as a second opinion. The last test
 * feeds that reader broken input, since its verdicts elsewhere mean little unless it really
 * refuses.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/metrics_test_util.h"

namespace quorvel::base {
namespace {

// The families are created out of name order on purpose, because the expected text is sorted by
// name.
TEST(MetricsTest, RendersEachFamilyOnceWithEscapedLabels) {
  Metrics m;
  m.GetCounter("t_requests_total", "Requests.", {{"op", "lookup"}}).Inc(3);
  m.GetCounter("t_requests_total", "Requests.", {{"op", "read"}}).Inc();
  // Equal labels must find the existing series, so lookup shows 3 + 1 = 4 on one line, not two
  // lines.
  m.GetCounter("t_requests_total", "Requests.", {{"op", "lookup"}}).Inc();  // the same series
  m.GetGauge("t_bytes", "Bytes held,\nin total; a \\ too.").Set(1.5);
  m.GetCounter("t_odd_total", "Odd labels.", {{"v", "a\\b\"c\nd"}}).Inc();

  EXPECT_EQ(m.Render(),
            "# HELP t_bytes Bytes held,\\nin total; a \\\\ too.\n"
            "# TYPE t_bytes gauge\n"
            "t_bytes 1.5\n"
            "# HELP t_odd_total Odd labels.\n"
            "# TYPE t_odd_total counter\n"
            "t_odd_total{v=\"a\\\\b\\\"c\\nd\"} 1\n"
            "# HELP t_requests_total Requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{op=\"lookup\"} 4\n"
            "t_requests_total{op=\"read\"} 1\n");
  // Reading the text back proves the escaping reversible: the label value returns with its real
  // backslash, quote and line feed.
  auto parsed = ParseExposition(m.Render());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Sum("t_odd_total", {{"v", "a\\b\"c\nd"}}), 1);
  // Without labels to match, Sum adds the whole family: 4 for lookup and 1 for read.
  EXPECT_EQ(parsed->Sum("t_requests_total"), 5);
}

TEST(MetricsTest, HistogramBucketsAreCumulativeAndEndWithTheCount) {
  Metrics m;
  // Bounds and observations are binary fractions, so the sum 0.125 + 0.25 + 2 + 2 + 8 is exactly
  // 12.375 and can be compared as text.
  const double bounds[] = {0.25, 1, 4};
  Histogram& h = m.GetHistogram("t_seconds", "Latency.", {{"op", "x"}}, bounds);
  // On a bound counts into that bucket; beyond every bound only into +Inf.
  for (double v : {0.125, 0.25, 2.0, 2.0, 8.0}) h.Observe(v);
  EXPECT_EQ(m.Render(),
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{op=\"x\",le=\"0.25\"} 2\n"
            "t_seconds_bucket{op=\"x\",le=\"1\"} 2\n"
            "t_seconds_bucket{op=\"x\",le=\"4\"} 4\n"
            "t_seconds_bucket{op=\"x\",le=\"+Inf\"} 5\n"
            "t_seconds_sum{op=\"x\"} 12.375\n"
            "t_seconds_count{op=\"x\"} 5\n");
  EXPECT_TRUE(ParseExposition(m.Render()));
}

TEST(MetricsTest, CallbackGaugesAreReadAtScrapeTimeUntilTheirRegistrationGoes) {
  Metrics m;
  double queued = 2;
  {
    GaugeFnRegistration r = m.GaugeFn("t_queued", "Queued.", {}, [&] { return queued; });
    // Changed after registration: rendering 7 rather than 2 shows that the callback runs during
    // the scrape.
    queued = 7;
    EXPECT_EQ(m.Render(), "# HELP t_queued Queued.\n# TYPE t_queued gauge\nt_queued 7\n");
    // A later registration of the series replaces it; dropping the older
    // one then leaves the newer in place.
    GaugeFnRegistration newer = m.GaugeFn("t_queued", "Queued.", {}, [] { return 9.0; });
    r.Reset();
    EXPECT_NE(m.Render().find("t_queued 9\n"), std::string::npos) << m.Render();
  }
  // Both registrations are gone by now. The family itself stays, so its HELP and TYPE lines are
  // still rendered with no sample below them.
  EXPECT_EQ(m.Render(), "# HELP t_queued Queued.\n# TYPE t_queued gauge\n");
}

TEST(MetricsTest, ConcurrentScrapesUpdatesAndRegistrations) {
  Metrics m;
  Counter& c = m.GetCounter("t_total", "Total.");
  Histogram& h = m.GetHistogram("t_seconds", "Latency.");
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    for (int i = 0; !stop.load(); i++) {
      c.Inc();
      // Cycles through 0 to 0.099 seconds, so several buckets change while scrapes read them.
      h.Observe(i % 100 * 0.001);
    }
  });
  // An owner registers its gauge and drops it before what it reads goes:
  // a scrape never calls into a dropped owner.
  std::thread owners([&] {
    for (int i = 0; i < 200; i++) {
      auto value = std::make_unique<std::atomic<int>>(i);
      // The callback keeps a raw pointer into value, so the registration must be reset before
      // value is freed. Reset waits for a running callback, which makes that order sufficient.
      GaugeFnRegistration r = m.GaugeFn(
          "t_owner", "Owner.", {}, [v = value.get()] { return static_cast<double>(v->load()); });
      std::this_thread::yield();
      r.Reset();
      value.reset();
    }
  });
  for (int i = 0; i < 200; i++) {
    // The reader insists that the +Inf bucket equals _count, so this also checks that a histogram
    // is rendered from one reading while Observe runs.
    auto parsed = ParseExposition(m.Render());
    ASSERT_TRUE(parsed) << parsed.error().message();
  }
  owners.join();
  // Must precede the join, as the updater loops until it sees the flag.
  stop = true;
  updater.join();
}

TEST(MetricsTest, StrictReaderRefusesMalformedExpositions) {
  const std::string ok_type = "# TYPE a counter\n";
  // Deliberately incomplete: one finite bucket, to which each histogram case appends its own
  // ending.
  const std::string hist =
      "# TYPE h histogram\n"
      "h_bucket{le=\"1\"} 1\n";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"sample without TYPE", "a 1\n"},
      {"TYPE twice", ok_type + ok_type + "a 1\n"},
      {"HELP after samples", ok_type + "a 1\n# HELP a late\n"},
      {"duplicate series", ok_type + "a{x=\"1\"} 1\na{x=\"1\"} 2\n"},
      {"family lines apart", ok_type + "a 1\n# TYPE b gauge\nb 1\na{x=\"2\"} 1\n"},
      {"bad metric name", "# TYPE 1a counter\n1a 1\n"},
      {"bad value", ok_type + "a one\n"},
      {"no value", ok_type + "a\n"},
      {"unterminated label", ok_type + "a{x=\"1} 1\n"},
      {"bad escape", ok_type + "a{x=\"\\t\"} 1\n"},
      {"label without quotes", ok_type + "a{x=1} 1\n"},
      {"bad timestamp", ok_type + "a 1 soon\n"},
      {"no final line feed", ok_type + "a 1"},
      {"unknown type", "# TYPE a meter\na 1\n"},
      {"counter sample of another name", ok_type + "a_total 1\n"},
      {"non-cumulative buckets",
       hist + "h_bucket{le=\"2\"} 0\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"+Inf differs from count", hist + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n"},
      {"no +Inf bucket", hist + "h_sum 1\nh_count 1\n"},
      {"no _count", hist + "h_bucket{le=\"+Inf\"} 1\nh_sum 1\n"},
  };
  // Only the refusal is checked, not its reason, so a new case should be well formed apart from
  // the defect it names.
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseExposition(c.text)) << c.what << ":\n" << c.text;
  }
  // The counterpart to the refusals: both kinds of escape, a timestamp and a completed histogram
  // must be accepted together.
  auto good = ParseExposition("# HELP a A \\\\ help.\n" + ok_type + "a{x=\"\\\"\"} 1 1700000000\n" +
                              hist + "h_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->Sum("a", {{"x", "\""}}), 1);
}

}  // namespace
}  // namespace quorvel::base
