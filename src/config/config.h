// Where the per-user configuration and the cache live, and which service
// origin to talk to. Reads the environment (and config.json) on every call;
// keeps no state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::config {

// The service's default public origin.
inline constexpr const char* kDefaultOrigin = "https://api.quorvel.dev";

struct Resolved {
  std::string api_base;  // the origin to use, without trailing "/"
};

// The configuration directory: $QUORVEL_CONFIG_DIR as given, else
// $XDG_CONFIG_HOME/quorvel, else $HOME/.config/quorvel, else $TMPDIR (or
// /tmp)/quorvel.
std::string Dir();
// The cache directory: $QUORVEL_CACHE_DIR as given, else
// $XDG_CACHE_HOME/quorvel, else $HOME/.cache/quorvel, else $TMPDIR (or
// /tmp)/quorvel-cache.
std::string CacheDir();
std::string ConfigPath();       // Dir()/config.json
std::string CredentialsPath();  // Dir()/credentials.json

// Create the directory and its parents (0700 / 0755 before the umask).
base::Status EnsureDir();
base::Status EnsureCacheDir();

// The "server" of config.json (case-insensitive key, last one wins), or the
// default origin when the file is missing or names none.
base::Result<std::string> LoadFile();

// The origin: the option, else $QUORVEL_SERVER, else config.json, else the
// default; white space trimmed and every trailing "/" removed.
base::Result<Resolved> Resolve(std::string_view option);

// An environment variable counts as set only when it is not empty.
std::string Getenv(const char* name);

}  // namespace quorvel::config
