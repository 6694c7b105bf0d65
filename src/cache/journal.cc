#include "cache/journal.h"

#include "cache/db.h"

namespace quorvel::cache {

namespace {

constexpr std::string_view kSelectNeeded =
    "SELECT oid FROM journal WHERE oid IS NOT NULL AND oid<>'' UNION SELECT oid FROM journal_blobs";

}  // namespace

base::Result<std::vector<std::string>> Journal::NeededObjectIds() {
  std::vector<std::string> ids;
  QV_ASSIGN_OR_RETURN(Rows rows, db_->Query(kSelectNeeded));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    ids.push_back(rows.Text(0));
  }
  return ids;
}

}  // namespace quorvel::cache
