#include "fusefs/mount_opts.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvel::fusefs {

double Seconds(int64_t d, double def) {
  if (d <= 0) return def;
  return static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
}

std::string FormatG(double v) {
  char buf[64];
  // The shortest round-trip digits in exponent form tell the decimal
  // exponent; the layout then follows %g's rule.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  if (ec != std::errc()) return "nan";
  std::string_view sci(buf, end - buf);
  size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (v == 0 || (exp >= -4 && exp < 6)) {
    auto [fend, fec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    if (fec != std::errc()) return "nan";
    return std::string(buf, fend - buf);
  }
  // to_chars writes at least two exponent digits with a sign already.
  return std::string(sci);
}

namespace {

// The option parser splits "-o" texts at commas and takes a backslash as an
// escape, so a repository name holding either could otherwise smuggle in
// options of its own (say ",allow_other").
std::string EscapeOptValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == ',' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// The option texts of "-o" split at the commas the option parser splits
// at (a comma after a backslash is part of the text).
std::vector<std::string> SplitOptText(std::string_view text) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.back().push_back(text[i]);
      out.back().push_back(text[++i]);
    } else if (text[i] == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MountOpts(const MountConfig& cfg) {
  std::vector<std::string> out;
  auto opt = [&out](std::string text) {
    out.push_back("-o");
    out.push_back(std::move(text));
  };
  if (cfg.read_only) opt("ro");
  opt("subtype=quorvel");
  if (!cfg.fsname.empty()) opt("fsname=" + EscapeOptValue(cfg.fsname));
  opt("attr_timeout=" + FormatG(Seconds(cfg.attr_timeout, 30)));
  opt("entry_timeout=" + FormatG(Seconds(cfg.entry_timeout, 30)));
  opt("negative_timeout=" + FormatG(Seconds(cfg.negative_timeout, 5)));
  if (cfg.allow_other) {
    // Other users reach the mount: the kernel checks the mode bits shown
    // (the mounting user's own with squash), since the adapter grants every
    // access it is asked about.
    opt("allow_other");
    opt("default_permissions");
  }
  return out;
}

HostOptions ParseHostOptions(const std::vector<std::string>& options) {
  HostOptions out;
  for (size_t i = 0; i < options.size(); i++) {
    if (options[i] != "-o" || i + 1 == options.size()) {
      out.session_args.push_back(options[i]);
      continue;
    }
    std::string kept;
    for (const std::string& opt : SplitOptText(options[++i])) {
      auto value = [&opt](std::string_view key) -> std::optional<double> {
        if (!opt.starts_with(key)) return std::nullopt;
        return std::strtod(opt.c_str() + key.size(), nullptr);
      };
      if (auto v = value("attr_timeout=")) {
        out.attr_ttl = *v;
      } else if (auto v = value("entry_timeout=")) {
        out.entry_ttl = *v;
      } else if (auto v = value("negative_timeout=")) {
        out.negative_ttl = *v;
      } else if (!opt.empty()) {
        if (!kept.empty()) kept.push_back(',');
        kept.append(opt);
      }
    }
    if (!kept.empty()) {
      out.session_args.push_back("-o");
      out.session_args.push_back(std::move(kept));
    }
  }
  return out;
}

}  // namespace quorvel::fusefs
