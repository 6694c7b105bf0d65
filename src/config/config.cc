/*
 * Turns the environment and config.json into directory paths and a server origin. Each directory
 * function takes the first non-empty variable of its own chain and ends at a temporary directory.
 * Resolve tries its sources in turn and trims each one, so a blank value counts as absent; it
 * calls LoadFile only when neither the option nor the environment gives an origin, so a broken
 * config.json causes no error until then.
 */
#include "config/config.h"

#include <errno.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/quote.h"

namespace quorvel::config {

using base::Fail;
using base::JoinPath;

// The value is copied at once, because a later setenv or unsetenv may invalidate the pointer that
// getenv returns.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

namespace {

std::string TempBase() {
  std::string t = Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

bool IsUnicodeSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return cp >= 0x2000 && cp <= 0x200A;
}

// Removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    // A negative code point ends the trimming, so those bytes stay in the result.
    if (r.cp < 0 || !IsUnicodeSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Find the start of the last rune.
    size_t start = s.size() - 1;
    // Steps back over UTF-8 continuation bytes (top bits 10), at most three since a sequence has
    // at most four bytes. For "x" followed by E3 80 80 (U+3000), start moves from 3 to 1, where E3
    // begins the rune.
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      start--;
    }
    base::Rune r = base::DecodeRune(s.substr(start));
    // The rune has to reach exactly to the end. For the bytes 20 80, start lands on the space,
    // whose length 1 leaves 80 uncovered; without this check the stray byte would be cut off along
    // with the space.
    if (r.cp < 0 || start + r.len != s.size() || !IsUnicodeSpace(r.cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return std::string(s);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // tolower is undefined for negative values other than EOF, so a plain char that may be signed
    // is converted first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Dir() {
  if (auto v = Getenv("QUORVEL_CONFIG_DIR"); !v.empty()) return v;
  if (auto v = Getenv("XDG_CONFIG_HOME"); !v.empty()) return JoinPath({v, "quorvel"});
  if (auto v = Getenv("HOME"); !v.empty()) return JoinPath({v, ".config", "quorvel"});
  return JoinPath({TempBase(), "quorvel"});
}

std::string CacheDir() {
  if (auto v = Getenv("QUORVEL_CACHE_DIR"); !v.empty()) return v;
  if (auto v = Getenv("XDG_CACHE_HOME"); !v.empty()) return JoinPath({v, "quorvel"});
  if (auto v = Getenv("HOME"); !v.empty()) return JoinPath({v, ".cache", "quorvel"});
  return JoinPath({TempBase(), "quorvel-cache"});
}

std::string ConfigPath() { return JoinPath({Dir(), "config.json"}); }
std::string CredentialsPath() { return JoinPath({Dir(), "credentials.json"}); }

// The mode gives access to the owner alone, as this directory also holds credentials.json.
base::Status EnsureDir() { return base::MakeDirs(Dir(), 0700); }
base::Status EnsureCacheDir() { return base::MakeDirs(CacheDir(), 0755); }

base::Result<std::string> LoadFile() {
  std::string path = ConfigPath();
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a missing file means the default. Other read errors, such as a directory in its place,
    // are reported, so that a setting that exists but cannot be read is not silently passed over.
    if (base::ErrnoOf(data.error()) == ENOENT) return std::string(kDefaultOrigin);
    return Fail(base::Wrapf(data.error(), "read {}", path));
  }
  std::string server;
  try {
    // The ordered variant keeps the keys in file order, which "last one wins" depends on. The
    // plain json type sorts them, so "SERVER" would come before "server" wherever it stood in the
    // file. An empty file is not valid JSON and ends in the catch below.
    auto doc = nlohmann::ordered_json::parse(*data);
    if (!doc.is_object()) {
      return Fail(base::Errorf("parse {}: json: cannot unmarshal {} into the configuration object",
                               path, doc.type_name()));
    }
    for (auto& [key, value] : doc.items()) {
      if (!EqualFoldASCII(key, "server")) continue;
      // A null leaves an earlier match standing: {"server": "a", "Server": null} gives "a".
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return Fail(base::Errorf("parse {}: json: cannot unmarshal {} into field {} of type string",
                                 path, value.type_name(), base::Quote(key)));
      }
      server = value.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(base::Errorf("parse {}: {}", path, e.what()));
  }
  // A value of white space alone is not empty here and is returned as it is; Resolve trims it and
  // falls back itself.
  if (server.empty()) return std::string(kDefaultOrigin);
  return server;
}

base::Result<Resolved> Resolve(std::string_view option) {
  std::string origin = TrimSpace(option);
  if (origin.empty()) origin = TrimSpace(Getenv("QUORVEL_SERVER"));
  if (origin.empty()) {
    QV_ASSIGN_OR_RETURN(std::string file, LoadFile());
    origin = TrimSpace(file);
  }
  if (origin.empty()) origin = kDefaultOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return Resolved{origin};
}

}  // namespace quorvel::config
