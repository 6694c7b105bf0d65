/*
 * Turns a mount's text inputs into checked values and maps snapshot names to file names and back.
 * SplitRepo looks only at the shape, so "../x" splits into ".." and "x", and CheckRepoPart is what
 * refuses the first part. MirrorFileName and SnapshotOfMirrorFile must change together, since one
 * undoes the other's escaping.
 */
#include "cli/mount_support.h"

#include <fmt/format.h>

#include <charconv>

#include "base/quote.h"
#include "cli/commands.h"
#include "config/config.h"

namespace quorvel::cli {

std::optional<std::pair<std::string, std::string>> SplitRepo(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = text.substr(0, slash), repo = text.substr(slash + 1);
  if (owner.empty() || repo.empty() || repo.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(owner), std::string(repo));
}

base::Status CheckRepoPart(std::string_view what, std::string_view name) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("invalid {} {}: {}", what, base::Quote(name), why), ErrUsage));
  };
  if (name.empty()) return bad("empty");
  if (name == "." || name == "..") return bad("not a name");
  for (char ch : name) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a
    // control character without this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c == '/') return bad("contains \"/\"");
    if (c < 0x20 || c == 0x7f) return bad("contains a control character");
  }
  return {};
}

base::Duration EffAttrTTL() {
  constexpr base::Duration kDefault = 300 * base::kSecond;
  std::string v = config::Getenv("QUORVEL_ATTR_TTL");
  if (v.empty()) return kDefault;
  auto d = base::ParseDuration(v);
  if (!d || *d <= 0) return kDefault;
  return *d;
}

std::string MirrorFileName(std::string_view snapshot) {
  if (snapshot.empty()) return "meta.db";
  std::string out = "meta@";
  for (char ch : snapshot) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += ch;
    } else {
      // "%" is outside the kept set, so it is escaped too and two names never share a file: "a b"
      // gives "a%20b", while "a%20b" gives "a%2520b".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out + ".db";
}

std::optional<std::string> SnapshotOfMirrorFile(std::string_view file) {
  if (file == "meta.db") return std::string();
  constexpr std::string_view kHead = "meta@", kTail = ".db";
  if (!file.starts_with(kHead) || !file.ends_with(kTail) ||
      file.size() == kHead.size() + kTail.size()) {
    return std::nullopt;
  }
  std::string_view enc = file.substr(kHead.size(), file.size() - kHead.size() - kTail.size());
  std::string out;
  for (size_t i = 0; i < enc.size(); i++) {
    if (enc[i] != '%') {
      out += enc[i];
      continue;
    }
    unsigned v = 0;
    // In "x%2" the "%" is at 1 and 1 + 2 >= 3, so the digits are not read from the ".db" that
    // follows.
    if (i + 2 >= enc.size()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(enc.data() + i + 1, enc.data() + i + 3, v, 16);
    // from_chars succeeds after one good digit, so "%2g" is caught only by the check on ptr.
    if (ec != std::errc() || ptr != enc.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

}  // namespace quorvel::cli
