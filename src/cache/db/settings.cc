/*
 * Reads and writes text values by key in the settings table, one statement per call and with no
 * transaction of its own.
 */
#include "cache/db/settings.h"

#include "cache/db/db.h"

namespace quorvel::cache {

base::Result<std::optional<std::string>> GetSetting(Db& db, std::string_view key) {
  QV_ASSIGN_OR_RETURN(Rows rows, db.Query("SELECT value FROM settings WHERE key=?", key));
  QV_ASSIGN_OR_RETURN(bool found, rows.Next());
  // A missing row becomes an empty optional, so a stored empty string stays distinct.
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(rows.Text(0));
}

base::Status PutSetting(Db& db, std::string_view key, std::string_view value) {
  QV_TRY(
      db.Exec("INSERT INTO settings(key,value) VALUES(?,?) "
              "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
              key, value));
  return {};
}

}  // namespace quorvel::cache
