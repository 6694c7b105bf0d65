// The credential store: the bearer tokens this user obtained by signing in,
// one per API base, in credentials.json (mode 0600) in the configuration
// directory, and the rule by which every request finds its token.
//
// Every operation reads the file anew, so a mount sees a later login on its
// next request. Saves replace the file atomically and are serialised between
// processes by an exclusive lock on a lock file beside it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::auth {

struct Credential {
  std::string api_base;
  std::string token;
  std::string token_type;
  std::optional<std::vector<std::string>> scopes;  // nullopt: the service named none
  int64_t created_at = 0;                          // ns since the epoch (UTC)
};

using Store = std::map<std::string, Credential>;

base::Result<Store> LoadStore();
base::Status SaveStore(const Store& store);
// The byte form of the store file: two-space indented JSON, final newline.
std::string EncodeStore(const Store& store);

base::Status SaveCredential(const std::string& api_base, const std::string& token,
                            const std::string& token_type,
                            const std::optional<std::vector<std::string>>& scopes,
                            int64_t created_at);
// removed is false (and nothing is written) when there was no entry.
base::Result<bool> DeleteCredential(const std::string& api_base);

struct LookupResult {
  Credential cred;
  bool found = false;
};
base::Result<LookupResult> LookupCredential(const std::string& api_base);

struct ResolvedToken {
  std::string token;
  std::string source;  // "env", "file" or "none"
};
// QUORVEL_TOKEN first (the file is then not read), else the stored
// credential. A load error gives source "none" together with the error.
struct ResolveTokenResult {
  ResolvedToken resolved;
  std::optional<base::Error> err;
};
ResolveTokenResult ResolveToken(const std::string& api_base);

// "Quorvel CLI on <host name>" ("unknown-host" when unavailable).
std::string DefaultClientName();

}  // namespace quorvel::auth
