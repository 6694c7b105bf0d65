// cache/status: what other processes read of a mirror without disturbing
// its mount: the mount's lock (mount_lock.h), the flusher's standing error
// (flush_error_note.h) and what each mirror still holds for the service
// (this file).
//
// Queue reports: what each mirror under a cache directory still holds for
// the service, read without disturbing a mount that is using it. They back
// `quorvel status`.
//
// A mirror is a database file "<cache>/repos/<owner>/<repo>/<name>.db". Its
// report is read from the database opened read-only (no write, no schema
// change, no checkpoint: a running mount's write-ahead log keeps working),
// from the mount lock beside it (mount_lock.h), from the flusher's error
// note (flush_error_note.h) and from the names in the cache's lost+found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cache/status/flush_error_note.h"
#include "cache/status/mount_lock.h"

namespace quorvel::cache {

struct QueueReport {
  std::string owner, repo;
  std::string file;     // the database's file name, "meta.db" for example
  std::string db_path;  // the database's full path
  // The mount using the mirror now; none when it is not mounted.
  std::optional<MountHolder> mounted;
  int64_t queued = 0;        // journal rows not yet accepted by the service
  int64_t queued_bytes = 0;  // their staged content's bytes
  int64_t oldest_ns = 0;     // when the oldest of them was queued; 0 when none
  // The error of the flusher's latest drain, when it failed.
  std::optional<FlushErrorRecord> flush_error;
  int64_t rejected = 0;    // rows set aside in journal_rejected
  int64_t lost_found = 0;  // files of the repository kept in lost+found
  // Set when the mirror could not be read; the counts are then unknown.
  std::optional<base::Error> error;

  // Nothing queued, nothing rejected or kept, no flush error.
  bool Quiet() const {
    return queued == 0 && rejected == 0 && lost_found == 0 && !flush_error && !error;
  }
};

// A mirror database's place under a cache directory.
struct MirrorFile {
  std::string owner, repo;
  std::string file;  // "meta.db" for example
};

// Every mirror under `cache_dir` by owner, repository and file name, found
// from the names alone: nothing is opened. None when there is no cache.
std::vector<MirrorFile> ListMirrors(const std::string& cache_dir);

// The report of every mirror under `cache_dir`, by owner, repository and
// file name. A cache directory without mirrors gives none; a mirror that
// cannot be read gives a report with `error` set.
std::vector<QueueReport> ReadQueueReports(const std::string& cache_dir);

// Files in `lost_found_dir` that no repository's name claims: staging files
// of writers whose process died ("interrupted-..."). 0 when the folder is
// missing.
int64_t CountInterruptedInLostFound(const std::string& lost_found_dir);

}  // namespace quorvel::cache
