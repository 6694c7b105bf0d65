/*
 * Keeps counters, gauges and histograms in named families and renders them in the Prometheus text
 * format. The getters find or create a series under mu_ and return a reference to its metric.
 * Gauge callbacks are tracked by id: GaugeFn stores one, Render runs it outside the lock, and
 * Remove takes it away and waits for runs in progress. The running count, the gone flag and done_
 * tie those three together, and mu_ guards them.
 */
#include "base/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvel::base {

namespace {

// A sample value as the format writes it: shortest round-trip text, +Inf,
// -Inf, NaN.
std::string FormatValue(double v) {
  // Handled apart because fmt writes "nan" and "inf" in lower case and gives infinity no plus
  // sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Help text: backslashes and line feeds escaped.
std::string EscapeHelp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The label text with one more label appended ("le" of a bucket).
std::string WithLabel(const std::string& text, std::string_view name, std::string_view value) {
  std::string pair = fmt::format("{}=\"{}\"", name, value);
  if (text.empty()) return "{" + pair + "}";
  // Cuts off the closing brace to extend the list: {a="b"} with le and 5 becomes {a="b",le="5"}.
  // The text must therefore be empty or end in a brace, as LabelText returns it.
  return text.substr(0, text.size() - 1) + "," + pair + "}";
}

// The first registration fixes a family's type, help and bounds. A later mismatch is a programming
// error, so it ends the process.
[[noreturn]] void Misuse(std::string_view name, std::string_view what) {
  std::fprintf(stderr, "metrics: family %.*s registered again with another %.*s\n",
               static_cast<int>(name.size()), name.data(), static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace

// The result serves both as the key of a series within its family and as the text printed in its
// samples. Escaping keeps a quote or line feed inside a value from ending the label early.
std::string LabelText(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (const auto& [name, value] : labels) {
    if (out.size() > 1) out.push_back(',');
    out += name;
    out += "=\"";
    for (char c : value) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// There is one counter more than there are bounds, for values above the last bound. make_unique
// starts them all at zero.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double v) {
  // Finds the first bound not less than v, so a value equal to a bound counts in that bound's
  // bucket. With bounds 1, 5 and 10, a 5 goes to index 1 and an 11 to index 3. The bounds must be
  // in ascending order.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the separate bucket counts into running totals: 2, 0, 3 reads as 2, 2, 5. Observe may run
// meanwhile, so the sum and the counts can differ by observations still in progress.
Histogram::Reading Histogram::Read() const {
  Reading r;
  r.cumulative.reserve(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); i++) {
    total += counts_[i].load(std::memory_order_relaxed);
    r.cumulative.push_back(total);
  }
  r.sum = sum_.load(std::memory_order_relaxed);
  return r;
}

GaugeFnRegistration& GaugeFnRegistration::operator=(GaugeFnRegistration&& o) noexcept {
  if (this != &o) {
    // Gives up the registration held so far before taking over the other. Clearing o.m_ keeps o
    // from removing the same id later.
    Reset();
    m_ = std::exchange(o.m_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void GaugeFnRegistration::Reset() {
  // Clearing m_ first makes a second Reset do nothing.
  if (Metrics* m = std::exchange(m_, nullptr)) m->Remove(id_);
}

Metrics& Metrics::Global() {
  // Never deleted, so it can still be used while static objects are being destroyed.
  static Metrics* m = new Metrics();
  return *m;
}

// The caller must hold mu_. A new series comes back empty, and the caller fills in the member it
// needs.
Metrics::Series& Metrics::SeriesOf(std::string_view name, std::string_view help, Type type,
                                   const Labels& labels, std::span<const double> bounds) {
  auto it = families_.find(name);
  if (it == families_.end()) {
    Family f{type, std::string(help), std::vector<double>(bounds.begin(), bounds.end()), {}};
    it = families_.emplace(std::string(name), std::move(f)).first;
  }
  Family& f = it->second;
  if (f.type != type) Misuse(name, "type");
  if (f.help != help) Misuse(name, "help text");
  if (!std::equal(f.bounds.begin(), f.bounds.end(), bounds.begin(), bounds.end())) {
    Misuse(name, "bucket list");
  }
  return f.series[LabelText(labels)];
}

Counter& Metrics::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  MutexLock l(&mu_);
  Series& s = SeriesOf(name, help, Type::kCounter, labels, {});
  if (!s.counter) s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& Metrics::GetGauge(std::string_view name, std::string_view help, const Labels& labels) {
  MutexLock l(&mu_);
  Series& s = SeriesOf(name, help, Type::kGauge, labels, {});
  if (!s.gauge) s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& Metrics::GetHistogram(std::string_view name, std::string_view help, const Labels& labels,
                                 std::span<const double> bounds) {
  MutexLock l(&mu_);
  Series& s = SeriesOf(name, help, Type::kHistogram, labels, bounds);
  if (!s.histogram) s.histogram = std::make_unique<Histogram>(bounds);
  return *s.histogram;
}

GaugeFnRegistration Metrics::GaugeFn(std::string_view name, std::string_view help,
                                     const Labels& labels, std::function<double()> fn) {
  MutexLock l(&mu_);
  Series& s = SeriesOf(name, help, Type::kGauge, labels, {});
  if (s.callback) s.callback->gone = true;  // a scrape running it still finishes
  // Makes a new record instead of changing the old one, which a scrape may still hold. The new id
  // also means that the replaced registration's Remove finds nothing to take away.
  s.callback = std::make_shared<Callback>();
  s.callback->id = next_id_++;
  s.callback->fn = std::move(fn);
  return GaugeFnRegistration(this, s.callback->id);
}

// Must not be called from inside the callback being removed, as it would wait for its own caller
// to finish.
void Metrics::Remove(uint64_t id) {
  MutexLock l(&mu_);
  std::shared_ptr<Callback> cb;
  for (auto& [name, f] : families_) {
    for (auto it = f.series.begin(); it != f.series.end(); ++it) {
      if (it->second.callback && it->second.callback->id == id) {
        cb = it->second.callback;
        // A series that also has a plain gauge must stay, because GetGauge has handed out a
        // reference to that gauge.
        if (!it->second.gauge) {
          f.series.erase(it);
        } else {
          it->second.callback.reset();
        }
        break;
      }
    }
    if (cb) break;
  }
  if (!cb) return;  // replaced by a later registration
  // cb keeps the record alive although the series may be erased. When the wait below ends, no
  // scrape is inside fn and none can start it, so whatever fn refers to may then go.
  cb->gone = true;
  while (cb->running > 0) done_.Wait(&mu_);
}

std::string Metrics::Render() const {
  // The text of each family, with a gap for every callback series; the
  // callbacks run after the lock is let go.
  struct Pending {
    size_t at;  // index into `parts`
    std::string sample_head;
    std::shared_ptr<Callback> cb;
  };
  std::vector<std::string> parts;
  std::vector<Pending> pending;
  {
    MutexLock l(&mu_);
    for (const auto& [name, f] : families_) {
      const char* type = f.type == Type::kCounter ? "counter"
                         : f.type == Type::kGauge ? "gauge"
                                                  : "histogram";
      parts.push_back(
          fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(f.help), name, type));
      for (const auto& [labels, s] : f.series) {
        std::string text;
        if (s.counter) {
          text = fmt::format("{}{} {}\n", name, labels, s.counter->Value());
        } else if (s.gauge && !s.callback) {
          // While a callback is installed, it takes the place of the value set on a plain gauge in
          // the same series.
          text = fmt::format("{}{} {}\n", name, labels, FormatValue(s.gauge->Value()));
        } else if (s.histogram) {
          Histogram::Reading r = s.histogram->Read();
          std::span<const double> bounds = s.histogram->bounds();
          // Goes one round past the bounds for the +Inf bucket, whose running total is also the
          // _count value.
          for (size_t i = 0; i <= bounds.size(); i++) {
            std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
            text +=
                fmt::format("{}_bucket{} {}\n", name, WithLabel(labels, "le", le), r.cumulative[i]);
          }
          text += fmt::format("{}_sum{} {}\n", name, labels, FormatValue(r.sum));
          text += fmt::format("{}_count{} {}\n", name, labels, r.cumulative.back());
        } else if (s.callback && !s.callback->gone) {
          // Raised under the lock, so a concurrent Remove either sees the run and waits for it, or
          // has already taken the callback out of the series.
          s.callback->running++;
          // parts.size() is the index of the empty text pushed just below, which the callback's
          // sample replaces later.
          pending.push_back({parts.size(), name + labels, s.callback});
        }
        parts.push_back(std::move(text));
      }
    }
  }
  for (Pending& p : pending) {
    // Runs without mu_, so a callback that itself asks for a metric does not wait for a lock its
    // own thread holds.
    double v = p.cb->fn();
    parts[p.at] = fmt::format("{} {}\n", p.sample_head, FormatValue(v));
    MutexLock l(&mu_);
    p.cb->running--;
    // Wakes any Remove waiting for this run; each waiter checks its own callback's count again.
    done_.SignalAll();
  }
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

}  // namespace quorvel::base
