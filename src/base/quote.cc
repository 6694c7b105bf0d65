/*
 * Renders arbitrary bytes as quoted, readable text. Quote repeatedly asks DecodeRune for the
 * sequence at the front, then copies it, gives it a short escape or writes it as a number, with
 * IsPrint deciding between copy and number. Bad input is never an error: a negative code point
 * makes Quote escape a single byte and try again at the next.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include <cstdint>

namespace quorvel::base {

// The lead byte fixes the sequence length, its own payload bits and the smallest code point that
// length may encode. For example, E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Length 0 here means that a caller advancing by len would not move, so loops must test for
  // empty input themselves, as Quote does.
  if (s.empty()) return {-1, 0};
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  int need;
  int32_t cp;
  int32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
    min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    min = 0x10000;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards
    // (beyond 0x10FFFF).
    return {-1, 1};
  }
  if (s.size() < static_cast<size_t>(need) + 1) return {-1, 1};
  for (int i = 1; i <= need; i++) {
    uint8_t c = b(i);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms and surrogates, which have valid byte patterns: E0 80 80 gives 0, below
  // 0x800, and ED A0 80 gives 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, need + 1};
}

namespace {

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Other spaces, controls, format characters and unassigned or private
// code points are escaped.
bool IsPrint(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp < 0xA0) return false;                         // C1 controls
  if (cp == 0xA0 || cp == 0xAD) return false;                        // no-break space, soft hyphen
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F)) return false;  // spaces, ZW, marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;                    // separators, bidi, NNBSP
  if (cp >= 0x205F && cp <= 0x206F) return false;                    // MMSP, invisible operators
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;  // interlinear annotations
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0xF0000) return false;                   // supplementary private use
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.cp < 0) {
      // The cast keeps bytes from 0x80 up from being formatted as negative numbers where char is
      // signed.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, r.len);
    s.remove_prefix(r.len);
    // Comes before the IsPrint test because the quote and backslash are printable and would
    // otherwise be copied bare. Each continue resumes the outer loop.
    switch (r.cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (IsPrint(r.cp)) {
      out += raw;
    } else if (r.cp < 0x80) {
      out += fmt::format("\\x{:02x}", r.cp);
    } else if (r.cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", r.cp);
    } else {
      out += fmt::format("\\U{:08x}", r.cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvel::base
