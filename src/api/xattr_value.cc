/*
 * Converts attribute values to and from JSON. Encoding scans the bytes to choose between a bare
 * string and a base64 envelope; decoding trims and parses the text, then tells the accepted forms
 * apart by JSON type.
 */
#include "api/xattr_value.h"

#include "base/encoding.h"
#include "base/quote.h"

namespace quorvel::api {

bool IsBareStringSafe(std::string_view bytes) {
  while (!bytes.empty()) {
    // A zero byte is valid UTF-8, so it needs a test of its own besides the decoding.
    if (bytes.front() == '\0') return false;
    base::Rune r = base::DecodeRune(bytes);
    if (r.cp < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(r.len));
  }
  return true;
}

OrderedJson ToJson(const XattrValue& v) {
  if (IsBareStringSafe(v.Bytes())) return OrderedJson(v.Bytes());
  OrderedJson j = OrderedJson::object();
  j["enc"] = "b64";
  j["v"] = base::Base64Encode(v.Bytes());
  return j;
}

// The error returns leave *out untouched.
base::Status FromJson(const Json& j, XattrValue* out) {
  if (j.is_null()) {
    *out = XattrValue();
    return {};
  }
  if (j.is_string()) {
    *out = XattrValue(j.get_ref<const std::string&>());
    return {};
  }
  std::string enc, v;
  ObjectReader r(j);
  r.Field("enc", &enc);
  r.Field("v", &v);
  if (!r.status()) return base::Fail(base::Wrap(r.status().error(), "xattr"));
  if (enc == "b64") {
    auto bytes = base::Base64Decode(v);
    if (!bytes) {
      return base::Fail(base::Wrap(base::Error("illegal base64 data"), "xattr b64 decode"));
    }
    *out = XattrValue(std::move(*bytes));
    return {};
  }
  if (enc == "utf8") {
    *out = XattrValue(std::move(v));
    return {};
  }
  return base::Fail(base::Errorf("xattr: unknown enc {}", base::Quote(enc)));
}

base::Result<XattrValue> DecodeXattrValue(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  // Blank text is not valid JSON, so it is answered before the parser sees it.
  if (b == std::string_view::npos) return XattrValue();
  size_t e = text.find_last_not_of(" \t\r\n");
  // Both indexes are inclusive: " {} " gives b = 1 and e = 2, so the length is 2.
  text = text.substr(b, e - b + 1);
  auto j = ParseJson(text);
  if (!j) return base::Fail(base::Wrap(j.error(), "xattr"));
  XattrValue v;
  QV_TRY(FromJson(*j, &v));
  return v;
}

}  // namespace quorvel::api
