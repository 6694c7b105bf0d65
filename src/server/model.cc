/*
 * Converts namespace records between their C++ form, the JSON sent to clients and the text kept in
 * the database. Entry records are written straight into a string by small helpers that each leave
 * a trailing comma, and EntryJson parses that same text. Extended attribute values are raw bytes
 * in memory and are encoded on the way out. IsValidUtf8 decides on the wire side whether bytes can
 * travel as a plain string.
 */
#include "server/model.h"

#include "base/encoding.h"
#include "base/time.h"
#include "server/http_error.h"

namespace quorvel::server {

using nlohmann::json;

// Decodes each sequence from its lead byte, then checks the resulting code point, because
// well-formed bit patterns alone still admit forbidden encodings.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes after the lead, so a sequence takes n + 1 bytes.
    int n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte needed is at i + n: a three-byte lead at index 0 of a two-byte string gives 0
    // + 2 >= 2 and fails before any read past the end.
    if (i + n >= s.size()) return false;  // truncated sequence
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and UTF-16 surrogates. The bytes C0 80 decode
    // to 0 with n == 1, which is below 0x80, so they fail.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

json XattrValueJson(const std::string& bytes) {
  if (bytes.find('\0') == std::string::npos && IsValidUtf8(bytes)) return bytes;
  return json{{"enc", "b64"}, {"v", base::Base64Encode(bytes)}};
}

// Accepts what XattrValueJson writes, plus null for an empty value and an object whose enc is
// "utf8".
base::Result<std::string> XattrValueFromJson(const json& j) {
  if (j.is_null()) return std::string();
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_object()) return base::Fail(Invalid("xattr: value is neither a string nor an object"));
  // A missing or non-string enc matches neither encoding below and ends in the error, while a
  // missing v counts as an empty value.
  std::string enc = j.contains("enc") && j["enc"].is_string() ? j["enc"].get<std::string>() : "";
  std::string v = j.contains("v") && j["v"].is_string() ? j["v"].get<std::string>() : "";
  if (enc == "utf8") return v;
  if (enc == "b64") {
    auto d = base::Base64Decode(v);
    if (!d) return base::Fail(Invalid("xattr b64 decode: illegal base64 data"));
    return *d;
  }
  return base::Fail(Invalid(fmt::format("xattr: unknown enc {:?}", enc)));
}

// Checks one attribute by itself; the total over a whole set is checked by CheckChange.
base::Status CheckXattr(std::string_view path, std::string_view name, std::string_view value) {
  if (name.empty() || name.size() > kMaxXattrName) {
    return base::Fail(Invalid(fmt::format("{}: extended attribute names hold 1 to {} bytes",
                                          std::string(path), kMaxXattrName)));
  }
  if (value.size() > kMaxXattrValue) {
    return base::Fail(Invalid(fmt::format("{}: extended attribute {} is longer than {} bytes",
                                          std::string(path), std::string(name), kMaxXattrValue)));
  }
  return {};
}

std::string XattrsToColumn(const std::map<std::string, std::string>& x) {
  json j = json::object();
  // Base64 keeps values of arbitrary bytes, NUL included, within what a JSON string can hold.
  for (const auto& [k, v] : x) j[k] = base::Base64Encode(v);
  return j.dump();
}

// Never reports an error: text that is not a JSON object gives an empty map, and a value that is
// not a string or not base64 is left out while the rest are kept.
std::map<std::string, std::string> XattrsFromColumn(const std::string& text) {
  std::map<std::string, std::string> out;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) continue;
    if (auto d = base::Base64Decode(it.value().get<std::string>())) out[it.key()] = *d;
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  if (!IsValidUtf8(s)) {
    // Only the library's dump knows how to replace bad bytes; valid text takes the direct path
    // below and builds no JSON value.
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {

// Writes the name without escaping, so k must hold no quotes, backslashes or control characters.
void Key(std::string& out, std::string_view k) {
  out += '"';
  out += k;
  out += "\":";
}

void Str(std::string& out, std::string_view k, std::string_view v) {
  Key(out, k);
  AppendJsonString(out, v);
  out += ',';
}

void OptStr(std::string& out, std::string_view k, const std::optional<std::string>& v) {
  if (v) {
    Str(out, k, *v);
  } else {
    Key(out, k);
    out += "null,";
  }
}

void Int(std::string& out, std::string_view k, int64_t v) {
  Key(out, k);
  fmt::format_to(std::back_inserter(out), "{},", v);
}

void OptInt(std::string& out, std::string_view k, const std::optional<int64_t>& v) {
  if (v) {
    Int(out, k, *v);
  } else {
    Key(out, k);
    out += "null,";
  }
}

}  // namespace

void AppendEntryJson(std::string& out, const EntryRow& e, int64_t repo_id) {
  const Inode& i = e.inode;
  out += '{';
  Str(out, "id", fmt::format("e{}", e.id));
  Str(out, "repoId", fmt::format("{}", repo_id));
  Str(out, "path", e.path);
  Str(out, "parentPath", e.parent);
  Str(out, "name", e.name);
  Str(out, "inodeId", i.inode_id);
  Str(out, "kind", i.kind);
  Int(out, "mode", i.mode);
  Int(out, "uid", i.uid);
  Int(out, "gid", i.gid);
  Int(out, "flags", i.flags);
  Key(out, "xattrs");
  out += '{';
  bool first = true;
  for (const auto& [k, v] : i.xattrs) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
    // The same test and object form as XattrValueJson, written as text; the two have to change
    // together, or listings would differ from other replies.
    if (v.find('\0') == std::string::npos && IsValidUtf8(v)) {
      AppendJsonString(out, v);
    } else {
      out += "{\"enc\":\"b64\",\"v\":";
      AppendJsonString(out, base::Base64Encode(v));
      out += '}';
    }
  }
  out += "},";
  OptStr(out, "blobOid", i.blob_oid);
  OptStr(out, "target", i.target);
  OptInt(out, "devMajor", i.dev_major);
  OptInt(out, "devMinor", i.dev_minor);
  Int(out, "size", i.size);
  Str(out, "mime", i.mime);
  Key(out, "binary");
  out += i.binary ? "true," : "false,";
  Str(out, "encoding", i.encoding);
  Int(out, "nlink", i.nlink);
  Str(out, "mtime", base::FormatRFC3339Nano(i.mtime_ns));
  Str(out, "atime", base::FormatRFC3339Nano(i.atime_ns));
  Str(out, "ctime", base::FormatRFC3339Nano(i.ctime_ns));
  Str(out, "crtime", base::FormatRFC3339Nano(i.crtime_ns));
  OptStr(out, "lastChangeMessage", e.lc_message);
  OptStr(out, "lastChangeAuthor", e.lc_author);
  Str(out, "lastChangeAt", base::FormatRFC3339Nano(e.lc_at_ns));
  // The last field has just left a comma at the end; it is overwritten with the closing brace. Any
  // field added after it must also end in a comma.
  out.back() = '}';
}

// Parsing the appended text keeps a single definition of the record for both forms.
json EntryJson(const EntryRow& e, int64_t repo_id) {
  std::string text;
  AppendEntryJson(text, e, repo_id);
  return json::parse(text);
}

}  // namespace quorvel::server
