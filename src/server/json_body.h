// Request bodies in JSON, checked for shape before the JSON parser sees
// them: a body nested deeper than kMaxJsonDepth or holding more than
// kMaxJsonValues values is refused, so that no request can make the parser
// build a tree many times larger than the body.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace quorvel::server {

// The deepest legal body (a change's attribute value inside "entries") is
// five levels deep.
inline constexpr size_t kMaxJsonDepth = 32;
// A batch of the largest size with every field set stays far below this.
inline constexpr size_t kMaxJsonValues = size_t{1} << 19;

// 400 EINVAL when `body` is nested too deeply or holds too many values; the
// scan stops at the first excess.
base::Status CheckJsonShape(std::string_view body);

// CheckJsonShape, then the parse; 400 EINVAL when the body is not a JSON
// object.
base::Result<nlohmann::json> ParseObject(std::string_view body);

}  // namespace quorvel::server
