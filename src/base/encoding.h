// Hexadecimal and base64 text forms of bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base {

std::string HexEncode(std::string_view bytes);  // lower case
// Decodes lower- or upper-case hex; nullopt on odd length or a bad digit.
std::optional<std::string> HexDecode(std::string_view hex);
// True for exactly 64 lower-case hexadecimal characters (an object id).
bool IsObjectId(std::string_view s);

std::string Base64Encode(std::string_view bytes);     // standard, padded
std::string Base64URLEncode(std::string_view bytes);  // URL-safe, no padding
// Standard alphabet with padding; nullopt on malformed input.
std::optional<std::string> Base64Decode(std::string_view text);
std::optional<std::string> Base64URLDecode(std::string_view text);  // no padding

}  // namespace quorvel::base
