/*
 * Keeps bearer tokens in one JSON file and picks the token for a request. A change takes the lock,
 * loads the whole file into a map, edits the map and replaces the file. Plain lookups take no lock
 * and rely on that replacement being atomic. SaveStore does not lock either, so code that edits a
 * loaded store must hold StoreLock from the load to the save.
 */
#include "auth/credentials.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/time.h"
#include "config/config.h"

namespace quorvel::auth {

using base::Fail;
using json = nlohmann::ordered_json;

namespace {

// Holds an exclusive lock on "<credentials>.lock" while a read-modify-write
// of the store runs, so two logins never lose each other's entries.
class StoreLock {
 public:
  static base::Result<StoreLock> Acquire() {
    // The directory comes first, since open creates the lock file but not a missing parent.
    QV_TRY(config::EnsureDir());
    // The lock needs a file of its own: flock belongs to the opened file, not to its path, so a
    // lock on the store file would stop excluding others once a save had replaced it.
    std::string path = config::CredentialsPath() + ".lock";
    base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return Fail(base::ErrnoError("open", path, errno));
    // Waits until the current holder lets go; a signal merely restarts the wait.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(base::ErrnoError("lock", path, errno));
    }
    return StoreLock(std::move(fd));
  }

 private:
  explicit StoreLock(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;  // the lock is released when the descriptor closes
};

base::Result<Credential> DecodeCredential(const json& j) {
  Credential c;
  if (!j.is_object()) return Fail(base::Error("credential is not an object"));
  // An absent or null field leaves *out as it was; a value of another type is an error.
  auto str = [&](const char* key, std::string* out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(base::Errorf("field {} is not a string", key));
    *out = it->get<std::string>();
    return {};
  };
  QV_TRY(str("apiBase", &c.api_base));
  QV_TRY(str("token", &c.token));
  QV_TRY(str("tokenType", &c.token_type));
  // Null or absent stays nullopt, while [] becomes an engaged, empty list.
  if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(base::Error("field scopes is not a list"));
    std::vector<std::string> scopes;
    for (const auto& s : *it) {
      if (!s.is_string()) return Fail(base::Error("field scopes holds a non-string"));
      scopes.push_back(s.get<std::string>());
    }
    c.scopes = std::move(scopes);
  }
  std::string created;
  QV_TRY(str("createdAt", &created));
  if (!created.empty()) {
    QV_ASSIGN_OR_RETURN(c.created_at, base::ParseRFC3339(created));
  }
  return c;
}

}  // namespace

base::Result<Store> LoadStore() {
  std::string path = config::CredentialsPath();
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a missing file counts as an empty store. If other read errors did too, the next save
    // would overwrite the existing entries.
    if (base::ErrnoOf(data.error()) == ENOENT) return Store{};
    return Fail(base::Wrapf(data.error(), "read {}", path));
  }
  Store store;
  try {
    json doc = json::parse(*data);
    if (!doc.is_object()) return Fail(base::Errorf("parse {}: not a JSON object", path));
    auto it = doc.find("credentials");
    if (it == doc.end() || it->is_null()) return store;
    if (!it->is_object()) return Fail(base::Errorf("parse {}: credentials is not an object", path));
    for (auto& [base_url, value] : it->items()) {
      auto cred = DecodeCredential(value);
      // One bad entry fails the whole load, so a save stops here instead of silently dropping that
      // entry.
      if (!cred) return Fail(base::Wrapf(cred.error(), "parse {}", path));
      store[base_url] = std::move(*cred);
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(base::Errorf("parse {}: {}", path, e.what()));
  }
  return store;
}

std::string EncodeStore(const Store& store) {
  // ordered_json keeps insertion order, so the assignments below fix the field order in the file.
  json creds = json::object();
  for (const auto& [key, c] : store) {  // std::map: ascending byte order
    json j;
    j["apiBase"] = c.api_base;
    j["token"] = c.token;
    j["tokenType"] = c.token_type;
    j["scopes"] = c.scopes ? json(*c.scopes) : json(nullptr);
    j["createdAt"] = base::FormatRFC3339Nano(c.created_at);
    creds[key] = std::move(j);
  }
  json doc;
  doc["credentials"] = std::move(creds);
  // Invalid UTF-8 is written as U+FFFD; the default handler would throw.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

base::Status SaveStore(const Store& store) {
  QV_TRY(config::EnsureDir());
  return base::WriteFileAtomic(config::CredentialsPath(), EncodeStore(store), 0600);
}

base::Status SaveCredential(const std::string& api_base, const std::string& token,
                            const std::string& token_type,
                            const std::optional<std::vector<std::string>>& scopes,
                            int64_t created_at) {
  // Taken before the load and held until return, so the save below is covered too.
  QV_ASSIGN_OR_RETURN(auto lock, StoreLock::Acquire());
  QV_ASSIGN_OR_RETURN(Store store, LoadStore());
  store[api_base] = Credential{api_base, token, token_type, scopes, created_at};
  return SaveStore(store);
}

base::Result<bool> DeleteCredential(const std::string& api_base) {
  // A quick look first, so that a missing entry creates no file at all.
  QV_ASSIGN_OR_RETURN(Store peek, LoadStore());
  if (!peek.contains(api_base)) return false;
  QV_ASSIGN_OR_RETURN(auto lock, StoreLock::Acquire());
  // The first look was made without the lock, so another process may have changed the store since;
  // writing peek back would undo that change.
  QV_ASSIGN_OR_RETURN(Store store, LoadStore());
  if (store.erase(api_base) == 0) return false;
  QV_TRY(SaveStore(store));
  return true;
}

base::Result<LookupResult> LookupCredential(const std::string& api_base) {
  QV_ASSIGN_OR_RETURN(Store store, LoadStore());
  auto it = store.find(api_base);
  if (it == store.end()) return LookupResult{};
  return LookupResult{it->second, true};
}

ResolveTokenResult ResolveToken(const std::string& api_base) {
  // A variable set to the empty string counts as unset.
  if (auto env = config::Getenv("QUORVEL_TOKEN"); !env.empty()) {
    return {{env, "env"}, std::nullopt};
  }
  auto found = LookupCredential(api_base);
  if (!found) return {{"", "none"}, found.error()};
  // An entry with an empty token resolves to "none" without an error.
  if (found->found && !found->cred.token.empty())
    return {{found->cred.token, "file"}, std::nullopt};
  return {{"", "none"}, std::nullopt};
}

std::string DefaultClientName() {
  char host[256] = {0};
  std::string name;
  // A truncated name may come back without a terminator; the last byte, kept out of the call, is
  // still zero and ends it.
  if (::gethostname(host, sizeof host - 1) == 0) name = host;
  if (name.empty()) name = "unknown-host";
  return "Quorvel CLI on " + name;
}

}  // namespace quorvel::auth
