/*
 * Turns JSON text into nlohmann values and back, and reads strings, booleans and objects out of
 * them. Exceptions thrown while parsing are caught here and become base errors, and type
 * mismatches are reported as errors that name the type found.
 */
#include "api/json_codec.h"

namespace quorvel::api {

std::string DumpJson(const OrderedJson& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

base::Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // nlohmann's texts start with "[json.exception.parse_error.101] "; keep
    // only the description.
    std::string_view what = e.what();
    // A text without "] " is kept whole.
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return base::Fail(base::Errorf("json: {}", what));
  } catch (const std::exception& e) {
    // Catches what is not a JSON exception, such as a failed allocation.
    return base::Fail(base::Errorf("json: {}", e.what()));
  }
}

std::string_view JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "got null";
    case Json::value_t::object:
      return "got object";
    case Json::value_t::array:
      return "got array";
    case Json::value_t::string:
      return "got string";
    case Json::value_t::boolean:
      return "got boolean";
    case Json::value_t::number_integer:
    // The parser stores 5 as unsigned and -5 as signed; both are reported as integers.
    case Json::value_t::number_unsigned:
      return "got integer";
    case Json::value_t::number_float:
      return "got number";
    default:
      return "got unknown value";
  }
}

base::Status FromJson(const Json& j, std::string* out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return base::Fail(base::Errorf("json: expected string, {}", JsonTypeName(j)));
  *out = j.get_ref<const std::string&>();
  return {};
}

base::Status FromJson(const Json& j, bool* out) {
  if (j.is_null()) return {};
  if (!j.is_boolean())
    return base::Fail(base::Errorf("json: expected boolean, {}", JsonTypeName(j)));
  *out = j.get<bool>();
  return {};
}

ObjectReader::ObjectReader(const Json& j) {
  if (j.is_object()) {
    // Keeps a pointer, not a copy, so j must outlive the reader.
    obj_ = &j;
  } else if (!j.is_null()) {
    // obj_ stays null here as it does for a null value; only the failed status tells the two
    // apart.
    status_ = base::Fail(base::Errorf("json: expected object, {}", JsonTypeName(j)));
  }
}

}  // namespace quorvel::api
