// Request URLs of the service: percent-encoding of path segments and query
// components, and query strings with sorted keys.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::api {

// Query keys with their values, kept in ascending byte order of the keys.
using Query = std::map<std::string, std::vector<std::string>>;

// Path-segment encoding: ASCII letters, digits and - . _ ~ $ & + : = @ stay;
// every other byte (among them "/", ";", ",", "?", space and every byte of
// 0x80 or above) becomes %XX with upper-case hex digits.
std::string EscapePathSegment(std::string_view s);

// Query-component encoding: ASCII letters, digits and - . _ ~ stay, space
// becomes "+", every other byte %XX.
std::string EscapeQueryComponent(std::string_view s);

// "k1=v1&k1=v2&k2=v3": keys in ascending byte order, each value of a key in
// its order, keys and values query-component encoded. Empty for no keys.
std::string EncodeQuery(const Query& q);

}  // namespace quorvel::api
