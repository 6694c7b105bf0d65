// JSON plumbing shared by the service records.
//
// Records are encoded into OrderedJson so that keys come out in the order the
// encoder writes them, and decoded from Json (a sorted map, so that a reply
// with many keys costs O(n log n)). Decoding never throws: every reader
// reports the first problem as an Error and leaves the remaining fields at
// their zero values. Absent keys and null values leave a field untouched
// (records start zeroed); unknown keys are ignored.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/quote.h"

namespace quorvel::api {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text. Text that is not valid UTF-8 is written with U+FFFD in
// place of each bad byte rather than failing.
std::string DumpJson(const OrderedJson& j);

// Parses JSON text; a syntax error gives "json: <what went wrong>".
base::Result<Json> ParseJson(std::string_view text);

// "got string", "got array"... for error texts.
std::string_view JsonTypeName(const Json& j);

// Leaf decoders, used by the record decoders and by the list/map helpers.
base::Status FromJson(const Json& j, std::string* out);
base::Status FromJson(const Json& j, bool* out);

template <std::integral T>
requires(!std::same_as<T, bool>) base::Status FromJson(const Json& j, T* out) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      *out = static_cast<T>(v);
      return {};
    }
    return base::Fail(base::Errorf("json: number {} out of range", v));
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (std::cmp_greater_equal(v, std::numeric_limits<T>::min()) &&
        std::cmp_less_equal(v, std::numeric_limits<T>::max())) {
      *out = static_cast<T>(v);
      return {};
    }
    return base::Fail(base::Errorf("json: number {} out of range", v));
  }
  return base::Fail(base::Errorf("json: expected integer, {}", JsonTypeName(j)));
}

template <class T>
base::Status FromJson(const Json& j, std::optional<T>* out) {
  if (j.is_null()) {
    out->reset();
    return {};
  }
  T v{};
  QV_TRY(FromJson(j, &v));
  *out = std::move(v);
  return {};
}

template <class T>
base::Status FromJson(const Json& j, std::vector<T>* out) {
  if (j.is_null()) {
    out->clear();
    return {};
  }
  if (!j.is_array()) return base::Fail(base::Errorf("json: expected array, {}", JsonTypeName(j)));
  std::vector<T> v;
  v.reserve(j.size());
  for (const Json& item : j) {
    T t{};
    auto st = FromJson(item, &t);
    if (!st) return base::Fail(base::Wrapf(st.error(), "json: item {}", v.size()));
    v.push_back(std::move(t));
  }
  *out = std::move(v);
  return {};
}

template <class T>
base::Status FromJson(const Json& j, std::map<std::string, T>* out) {
  if (j.is_null()) {
    out->clear();
    return {};
  }
  if (!j.is_object()) return base::Fail(base::Errorf("json: expected object, {}", JsonTypeName(j)));
  std::map<std::string, T> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T t{};
    auto st = FromJson(it.value(), &t);
    if (!st) return base::Fail(base::Wrapf(st.error(), "json: key {}", base::Quote(it.key())));
    m.emplace(it.key(), std::move(t));
  }
  *out = std::move(m);
  return {};
}

// Reads the fields of one JSON object, remembering the first failure:
//
//   ObjectReader r(j);
//   r.Field("path", &e.path);
//   r.Field("mode", &e.mode);
//   return r.status();
//
// A null value reads as an empty object; any other non-object fails.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& j);

  template <class T>
  void Field(const char* key, T* out) {
    if (!status_ || obj_ == nullptr) return;
    auto it = obj_->find(key);
    if (it == obj_->end()) return;
    auto st = FromJson(*it, out);
    if (!st) status_ = base::Fail(base::Wrapf(st.error(), "json: field {}", base::Quote(key)));
  }

  const base::Status& status() const { return status_; }

 private:
  const Json* obj_ = nullptr;
  base::Status status_;
};

// Parses text and decodes it into a T with FromJson(const Json&, T*).
template <class T>
base::Result<T> DecodeJson(std::string_view text) {
  QV_ASSIGN_OR_RETURN(Json j, ParseJson(text));
  T v{};
  QV_TRY(FromJson(j, &v));
  return v;
}

// JSON text of a record with a ToJson(const T&) overload.
template <class T>
std::string EncodeJson(const T& v) {
  return DumpJson(ToJson(v));
}

}  // namespace quorvel::api
