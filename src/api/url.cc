/*
 * Percent-encodes text for URLs one byte at a time. A single loop serves both escapers, which
 * differ in the predicate naming the bytes that stay and in how a space is written; the query
 * encoder then joins escaped keys and values with separators.
 */
#include "api/url.h"

namespace quorvel::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <class Keep>
std::string Escape(std::string_view s, Keep keep, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // The unsigned value keeps the table index in range: byte 0xC3 gives 12 and 3, hence %C3,
    // whereas a negative char would shift to a negative index.
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  return Escape(
      s,
      [](unsigned char c) {
        if (IsAlnum(c)) return true;
        switch (c) {
          case '-':
          case '.':
          case '_':
          case '~':
          case '$':
          case '&':
          case '+':
          case ':':
          case '=':
          case '@':
            return true;
          default:
            return false;
        }
      },
      false);
}

std::string EscapeQueryComponent(std::string_view s) {
  return Escape(
      s, [](unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; },
      true);
}

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    std::string k = EscapeQueryComponent(key);
    // A key with an empty value list adds nothing, not even a separator.
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += EscapeQueryComponent(v);
    }
  }
  return out;
}

}  // namespace quorvel::api
