// XattrValue: one extended-attribute value, a byte string of any content.
//
// On the wire a value that is valid UTF-8 without zero bytes travels as a
// plain JSON string; any other value travels as {"enc":"b64","v":"<base64>"}.
// Readers also accept {"enc":"utf8","v":"..."} and null (an empty value).
#pragma once

#include <string>
#include <string_view>

#include "api/json_codec.h"
#include "base/error.h"

namespace quorvel::api {

class XattrValue {
 public:
  XattrValue() = default;
  explicit XattrValue(std::string bytes) : bytes_(std::move(bytes)) {}

  const std::string& Bytes() const { return bytes_; }

  bool operator==(const XattrValue&) const = default;

 private:
  std::string bytes_;
};

inline XattrValue NewXattrValue(std::string_view bytes) { return XattrValue(std::string(bytes)); }

// True when the bytes may be sent as a bare JSON string: valid UTF-8 and no
// zero byte.
bool IsBareStringSafe(std::string_view bytes);

OrderedJson ToJson(const XattrValue& v);
// Errors: "xattr: <cause>" for a value that is neither null, a string nor an
// envelope object; "xattr b64 decode: <cause>"; "xattr: unknown enc \"x\"".
base::Status FromJson(const Json& j, XattrValue* out);
// The same from raw JSON text; empty (or all white space) text is an empty
// value.
base::Result<XattrValue> DecodeXattrValue(std::string_view text);

}  // namespace quorvel::api
