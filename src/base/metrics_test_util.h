// A strict reader of the Prometheus text exposition format (0.0.4) for
// tests: it refuses what a lenient scraper would let through, so a test that
// reads /metrics with it checks the exposition as well as the values.
//
// Refused: a line that does not parse (names, label syntax, escapes other
// than \\, \" and \n, values, timestamps), a sample whose family has no TYPE
// line before it, a family's HELP or TYPE given twice or after its samples,
// a family whose lines are not together, a series given twice, a sample
// name that does not belong to its family's type, a histogram whose
// buckets are not cumulative or lack +Inf, or whose +Inf bucket differs
// from its _count or that lacks _sum or _count.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel::base {

struct ExpositionFamily {
  std::string type;  // counter, gauge, histogram, summary, untyped
  std::string help;
};

struct ExpositionSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Exposition {
  std::map<std::string, ExpositionFamily> families;
  std::vector<ExpositionSample> samples;

  // The sum of the samples named `name` whose labels include `match`.
  double Sum(std::string_view name, const std::map<std::string, std::string>& match = {}) const {
    double total = 0;
    for (const ExpositionSample& s : samples) {
      if (s.name != name) continue;
      bool all = true;
      for (const auto& [k, v] : match) {
        auto it = s.labels.find(k);
        if (it == s.labels.end() || it->second != v) all = false;
      }
      if (all) total += s.value;
    }
    return total;
  }
};

namespace exposition_detail {

inline bool NameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool NameChar(char c, bool colon) { return NameStart(c, colon) || (c >= '0' && c <= '9'); }

// Takes a metric name (colon true) or label name from the front of `s`.
inline bool TakeName(std::string_view& s, bool colon, std::string* out) {
  if (s.empty() || !NameStart(s[0], colon)) return false;
  size_t n = 1;
  while (n < s.size() && NameChar(s[n], colon)) n++;
  *out = std::string(s.substr(0, n));
  s.remove_prefix(n);
  return true;
}

inline bool ParseFloat(std::string_view t, double* out) {
  if (t == "+Inf" || t == "Inf") {
    *out = HUGE_VAL;
    return true;
  }
  if (t == "-Inf") {
    *out = -HUGE_VAL;
    return true;
  }
  if (t == "NaN") {
    *out = NAN;
    return true;
  }
  if (t.empty() || t.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
  std::string z(t);
  char* end = nullptr;
  *out = std::strtod(z.c_str(), &end);
  return end == z.c_str() + z.size();
}

// name{labels} value [timestamp]
inline Result<ExpositionSample> ParseSample(std::string_view s) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("{}: {}", why, s)); };
  ExpositionSample out;
  if (!TakeName(s, true, &out.name)) return bad("bad metric name");
  if (!s.empty() && s[0] == '{') {
    s.remove_prefix(1);
    while (true) {
      if (!s.empty() && s[0] == '}') {
        s.remove_prefix(1);
        break;
      }
      std::string label;
      if (!TakeName(s, false, &label)) return bad("bad label name");
      if (s.size() < 2 || s[0] != '=' || s[1] != '"') return bad("label without =\"");
      s.remove_prefix(2);
      std::string value;
      while (true) {
        if (s.empty()) return bad("unterminated label value");
        char c = s[0];
        s.remove_prefix(1);
        if (c == '"') break;
        if (c == '\n') return bad("line feed in label value");
        if (c == '\\') {
          if (s.empty()) return bad("dangling escape");
          char e = s[0];
          s.remove_prefix(1);
          if (e == 'n') {
            value.push_back('\n');
          } else if (e == '\\' || e == '"') {
            value.push_back(e);
          } else {
            return bad("bad escape");
          }
        } else {
          value.push_back(c);
        }
      }
      if (!out.labels.emplace(label, value).second) return bad("label given twice");
      if (!s.empty() && s[0] == ',') {
        s.remove_prefix(1);
      } else if (s.empty() || s[0] != '}') {
        return bad("bad label separator");
      }
    }
  }
  if (s.empty() || s[0] != ' ') return bad("no space before the value");
  s.remove_prefix(1);
  size_t sp = s.find(' ');
  if (!ParseFloat(s.substr(0, sp), &out.value)) return bad("bad value");
  if (sp != std::string_view::npos) {
    std::string_view ts = s.substr(sp + 1);
    if (ts.starts_with('-')) ts.remove_prefix(1);
    if (ts.empty() || ts.find_first_not_of("0123456789") != std::string_view::npos) {
      return bad("bad timestamp");
    }
  }
  return out;
}

// The family a sample name belongs to, given the families declared.
inline std::string FamilyOf(const std::string& name,
                            const std::map<std::string, ExpositionFamily>& families) {
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto it = families.find(base);
      if (it != families.end() && (it->second.type == "histogram" || it->second.type == "summary"))
        return base;
    }
  }
  return name;
}

struct HistogramSeries {
  std::vector<std::pair<double, double>> buckets;  // (le, count) in order
  bool has_sum = false, has_count = false;
  double count = 0;
};

}  // namespace exposition_detail

inline Result<Exposition> ParseExposition(std::string_view text) {
  using namespace exposition_detail;
  Exposition out;
  if (!text.empty() && !text.ends_with('\n')) return Fail(Error("last line has no line feed"));
  std::set<std::string> done;  // families whose lines have ended
  std::string current;         // the family of the lines being read
  std::set<std::string> seen_series;
  std::set<std::string> with_samples;
  std::map<std::string, HistogramSeries> histograms;  // by family + labels without le
  auto enter = [&](const std::string& family) -> Status {
    if (family == current) return {};
    if (done.contains(family)) return Fail(Errorf("lines of {} are not together", family));
    if (!current.empty()) done.insert(current);
    current = family;
    return {};
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string_view rest = line.substr(1);
      if (!rest.starts_with(" HELP ") && !rest.starts_with(" TYPE ")) continue;  // a comment
      const bool help = rest.starts_with(" HELP ");
      rest.remove_prefix(6);
      std::string name;
      if (!TakeName(rest, true, &name)) return Fail(Errorf("bad name: {}", line));
      if (!rest.empty() && rest[0] != ' ') return Fail(Errorf("bad name: {}", line));
      if (!rest.empty()) rest.remove_prefix(1);
      QV_TRY(enter(name));
      if (with_samples.contains(name)) {
        return Fail(Errorf("HELP or TYPE after the samples: {}", line));
      }
      ExpositionFamily& f = out.families[name];
      if (help) {
        if (!f.help.empty()) return Fail(Errorf("HELP given twice: {}", line));
        for (size_t i = 0; i < rest.size(); i++) {
          if (rest[i] == '\\' &&
              (i + 1 == rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
            return Fail(Errorf("bad escape in HELP: {}", line));
          }
          if (rest[i] == '\\') i++;
        }
        f.help = std::string(rest);
        if (f.help.empty()) f.help = " ";  // given, though empty
      } else {
        if (!f.type.empty()) return Fail(Errorf("TYPE given twice: {}", line));
        static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram",
                                                          "summary", "untyped"};
        if (!kTypes.contains(rest)) return Fail(Errorf("bad type: {}", line));
        f.type = std::string(rest);
      }
      continue;
    }
    QV_ASSIGN_OR_RETURN(ExpositionSample s, ParseSample(line));
    const std::string family = FamilyOf(s.name, out.families);
    auto fit = out.families.find(family);
    if (fit == out.families.end() || fit->second.type.empty()) {
      return Fail(Errorf("sample without TYPE: {}", line));
    }
    QV_TRY(enter(family));
    with_samples.insert(family);
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "\x1f" + k + "=" + v;
    if (!seen_series.insert(key).second) return Fail(Errorf("series given twice: {}", line));
    const std::string& type = fit->second.type;
    if ((type == "counter" || type == "gauge" || type == "untyped") && s.name != family) {
      return Fail(Errorf("sample name outside its family: {}", line));
    }
    if (type == "counter" && !(s.value >= 0)) return Fail(Errorf("counter below 0: {}", line));
    if (type == "histogram") {
      if (s.name == family) return Fail(Errorf("plain sample of a histogram: {}", line));
      std::map<std::string, std::string> rest = s.labels;
      std::optional<std::string> le;
      if (auto it = rest.find("le"); it != rest.end()) {
        le = it->second;
        rest.erase(it);
      }
      std::string hkey = family;
      for (const auto& [k, v] : rest) hkey += "\x1f" + k + "=" + v;
      HistogramSeries& h = histograms[hkey];
      if (s.name.ends_with("_bucket")) {
        double bound = 0;
        if (!le || !ParseFloat(*le, &bound)) return Fail(Errorf("bucket without le: {}", line));
        if (!h.buckets.empty()) {
          if (!(bound > h.buckets.back().first)) {
            return Fail(Errorf("bucket bounds not increasing: {}", line));
          }
          if (s.value < h.buckets.back().second) {
            return Fail(Errorf("buckets not cumulative: {}", line));
          }
        }
        h.buckets.emplace_back(bound, s.value);
      } else if (le) {
        return Fail(Errorf("le outside a bucket: {}", line));
      } else if (s.name.ends_with("_sum")) {
        h.has_sum = true;
      } else {
        h.has_count = true;
        h.count = s.value;
      }
    }
    out.samples.push_back(std::move(s));
  }
  for (const auto& [key, h] : histograms) {
    if (h.buckets.empty() || !std::isinf(h.buckets.back().first)) {
      return Fail(Errorf("histogram without a +Inf bucket: {}", key));
    }
    if (!h.has_sum || !h.has_count)
      return Fail(Errorf("histogram without _sum or _count: {}", key));
    if (h.buckets.back().second != h.count) {
      return Fail(Errorf("+Inf bucket differs from _count: {}", key));
    }
  }
  return out;
}

}  // namespace quorvel::base
