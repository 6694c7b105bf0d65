/*
 * Converts bytes to and from hex and base64 text. The public base64 functions differ only in the
 * alphabet and the padding flag they pass to one shared encoder and one shared decoder, so a
 * change to either affects both variants. The decoders answer bad input with nullopt and never
 * hand back partial output. Nothing here keeps state between calls.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace quorvel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  // Unpadded output may use fewer.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form one 24-bit number, read off as four 6-bit indexes: "Man" is 0x4D616E, which
    // gives 19, 22, 5 and 46, or "TWFu" in the standard alphabet.
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    // The single byte fills the first character and two bits of the second. The other four bits
    // stay zero, which Decode64 insists on.
    uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> Decode64(std::string_view in, const char* alphabet, bool pad) {
  std::array<int, 256> val;
  val.fill(-1);
  for (int k = 0; k < 64; k++) val[static_cast<uint8_t>(alphabet[k])] = k;
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    size_t p = 0;
    // Removes at most two '='. A third one stays in the input and fails the table lookup, since
    // '=' is in neither alphabet.
    while (p < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      p++;
    }
  }
  // One character left over carries only 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Old bits are not cleared but shift off the top; only the low `bits` bits still await output.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); i++) {
    uint8_t c = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    // Both digits are checked before the shift, so the -1 from HexVal never gets into a byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

bool IsObjectId(std::string_view s) {
  // Upper-case digits are refused here although HexDecode takes them, so an id has a single
  // spelling.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return Encode64(bytes, kURL, false); }
std::optional<std::string> Base64Decode(std::string_view text) {
  return Decode64(text, kStd, true);
}
std::optional<std::string> Base64URLDecode(std::string_view text) {
  return Decode64(text, kURL, false);
}

}  // namespace quorvel::base
