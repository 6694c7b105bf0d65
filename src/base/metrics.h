// Metrics: the process's counters, gauges and latency histograms, shown by
// the profiling listener at /metrics in the Prometheus text exposition
// format (version 0.0.4).
//
// A metric family is a name, a help text and a type; its series differ by
// their labels (op="lookup"). A subsystem looks a series up once, keeps the
// reference and updates it with a relaxed atomic operation: the hot path
// takes no lock. Series live as long as the registry (for Metrics::Global,
// the process), so a kept reference never dangles.
//
// Gauges whose value is computed at scrape time (the changes a cache still
// queues) are registered with GaugeFn; the returned registration removes the
// series when it goes, and waits for a scrape that is running the callback,
// so an owner that drops the registration before it closes is never called
// afterwards.
//
// Naming a family again with another type, help text or bucket list is a
// programming error: the process stops with a message.
//
// Thread-safe. mu_ guards the families and the callback bookkeeping; it is
// never held while a callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvel::base {

// Label names and values of one series, in the order they are shown.
using Labels = std::vector<std::pair<std::string, std::string>>;

// The bounds (seconds) of latency histograms: 100 µs to 10 s, plus +Inf.
inline constexpr double kLatencyBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                             0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                             1,      2.5,     5,      10};

// A value that only grows.
class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Observations counted into fixed buckets, with their sum.
class Histogram {
 public:
  // `bounds` ascending; the +Inf bucket is implied.
  explicit Histogram(std::span<const double> bounds);

  void Observe(double v);

  // One reading: the cumulative count of each bound and of +Inf last; the
  // count is the +Inf bucket's, read once with the others.
  struct Reading {
    std::vector<uint64_t> cumulative;
    double sum = 0;
  };
  Reading Read() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  // Per bucket, not cumulative; the last one counts what exceeds every bound.
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

class Metrics;

// A gauge series computed by a callback; removes it on destruction (see the
// file comment). Move-only.
class GaugeFnRegistration {
 public:
  GaugeFnRegistration() = default;
  GaugeFnRegistration(Metrics* m, uint64_t id) : m_(m), id_(id) {}
  GaugeFnRegistration(GaugeFnRegistration&& o) noexcept
      : m_(std::exchange(o.m_, nullptr)), id_(o.id_) {}
  GaugeFnRegistration& operator=(GaugeFnRegistration&& o) noexcept;
  ~GaugeFnRegistration() { Reset(); }

  // Removes the series now (waiting for a running callback). Harmless twice.
  void Reset();

 private:
  Metrics* m_ = nullptr;
  uint64_t id_ = 0;
};

class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The process's registry, shown by the profiling listener.
  static Metrics& Global();

  // The series of family `name` with `labels`, created on first use.
  Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {})
      EXCLUDES(mu_);
  Gauge& GetGauge(std::string_view name, std::string_view help, const Labels& labels = {})
      EXCLUDES(mu_);
  Histogram& GetHistogram(std::string_view name, std::string_view help, const Labels& labels = {},
                          std::span<const double> bounds = kLatencyBuckets) EXCLUDES(mu_);

  // A gauge series whose value `fn` gives at each scrape, from the scraping
  // thread with no lock of the registry held. A later registration of the
  // same series replaces this one (the older registration then removes
  // nothing).
  [[nodiscard]] GaugeFnRegistration GaugeFn(std::string_view name, std::string_view help,
                                            const Labels& labels, std::function<double()> fn)
      EXCLUDES(mu_);

  // Every family in the text exposition format, sorted by name, each with
  // its HELP and TYPE lines once.
  std::string Render() const EXCLUDES(mu_);

  // The content type of Render's text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  friend class GaugeFnRegistration;
  enum class Type { kCounter, kGauge, kHistogram };
  struct Callback {
    uint64_t id = 0;
    std::function<double()> fn;
    int running = 0;    // scrapes calling fn now; guarded by mu_
    bool gone = false;  // removed: never called again; guarded by mu_
  };
  struct Series {
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::shared_ptr<Callback> callback;  // a GaugeFn series
  };
  struct Family {
    Type type;
    std::string help;
    std::vector<double> bounds;  // histograms
    // By the label text ("{op=\"lookup\"}", "" without labels).
    std::map<std::string, Series> series;
  };

  Series& SeriesOf(std::string_view name, std::string_view help, Type type, const Labels& labels,
                   std::span<const double> bounds) REQUIRES(mu_);
  void Remove(uint64_t id) EXCLUDES(mu_);

  mutable Mutex mu_;
  mutable CondVar done_;  // signalled when a callback's `running` drops
  std::map<std::string, Family, std::less<>> families_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

// The label text of a series: {name="value",...} with the value's
// backslashes, double quotes and line feeds escaped; "" without labels.
std::string LabelText(const Labels& labels);

}  // namespace quorvel::base
