// Settings: the `settings` table of the mirror, the one place that holds
// its SQL. Small facts about the repository that a mount remembers for the
// next one, as text by key: the write access the service last granted
// (kSettingAccess), so that a mount started while the service cannot be
// reached is writable when it was before.
//
// Thread-safe: the statements go through the mirror's single connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::cache {

class Db;

// The service's last answer to "which access does this token have":
// "read", "write", "admin".
inline constexpr std::string_view kSettingAccess = "access";

// The value stored for `key`; none when nothing is.
base::Result<std::optional<std::string>> GetSetting(Db& db, std::string_view key);
// Stores `value` for `key`, replacing what was there.
base::Status PutSetting(Db& db, std::string_view key, std::string_view value);

}  // namespace quorvel::cache
