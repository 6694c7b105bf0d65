/*
 * Guards JSON request bodies in two passes: a byte scan counts nesting and commas, then the body
 * goes to the parser. ParseObject runs the scan first and stops on its error, so an oversized body
 * costs no tree.
 */
#include "server/json_body.h"

#include "server/http_error.h"

namespace quorvel::server {

using base::Fail;

base::Status CheckJsonShape(std::string_view body) {
  // Counts one value up front and one for each comma outside strings: [1,2,3] has two commas and
  // gives 3.
  size_t depth = 0, values = 1;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return Fail(
              Invalid(fmt::format("the body is nested deeper than {} levels", kMaxJsonDepth)));
        }
        break;
      case ']':
      case '}':
        // Stays at zero on a stray closer, since size_t would wrap; mismatched brackets are left
        // for the parser to reject.
        if (depth > 0) --depth;
        break;
      case ',':
        // Every value but the first of a list or object follows a comma.
        if (++values > kMaxJsonValues) {
          return Fail(Invalid(fmt::format("the body holds more than {} values", kMaxJsonValues)));
        }
        break;
      default:
        break;
    }
  }
  return {};
}

base::Result<nlohmann::json> ParseObject(std::string_view body) {
  QV_TRY(CheckJsonShape(body));
  // The false argument turns exceptions off, so a syntax error comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Invalid("the body is not a JSON object"));
  return j;
}

}  // namespace quorvel::server
