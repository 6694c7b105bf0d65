// Journal: the one place that holds the SQL of the write-back journal (the
// `journal` table and the `journal_blobs` table of object ids a row needs).
// Every other part asks it instead of reading the tables itself.
//
// Thread-safe: the statements go through the mirror's single connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::cache {

class Db;

// Statement texts of the journal that run on every local change; prepared
// at open with the other hot statements (schema.h).
inline constexpr std::string_view kSelectJournalOfPath =
    "SELECT kind,payload FROM journal WHERE path=? AND flushing=0 ORDER BY seq";
inline constexpr std::string_view kSelectJournalLinks =
    "SELECT payload FROM journal WHERE kind='link' AND flushing=0";
inline constexpr std::string_view kInsertJournal =
    "INSERT INTO journal(path,parent,kind,oid,size,payload,created_ns) VALUES(?,?,?,?,?,?,?)";
inline constexpr std::string_view kInsertJournalBlob =
    "INSERT INTO journal_blobs(seq,oid) VALUES(?,?)";

class Journal {
 public:
  // `db` must outlive the journal.
  explicit Journal(Db* db) : db_(db) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The object ids the journal still needs (a row's own id and the ids
  // recorded for it in journal_blobs), without duplicates. The result is
  // read to the end before it returns.
  base::Result<std::vector<std::string>> NeededObjectIds();

 private:
  Db* const db_;
};

}  // namespace quorvel::cache
