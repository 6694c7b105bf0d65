// Double-quoted text with backslash escapes, as error messages show user
// input: printable UTF-8 is kept, quotes and backslashes are escaped,
// \a \b \f \n \r \t \v name their controls, each byte that is not valid
// UTF-8 becomes \xNN, other non-printable characters \uNNNN or \UNNNNNNNN.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::base {

std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at the front of s. Returns the code point and
// its length, or {-1, 1} when the first byte does not start a valid sequence.
struct Rune {
  int32_t cp;
  int len;
};
Rune DecodeRune(std::string_view s);

}  // namespace quorvel::base
