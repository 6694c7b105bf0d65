// FlushErrorNote: the flusher's standing error, kept in a small file beside
// the mirror database ("<database>.flush-error") so that `quorvel status`
// can show it while the mount runs and after it has ended.
//
// A drain that fails writes the file (only when the error's text differs
// from the one written last, so a service that stays down costs one write);
// a committed batch removes it, as it clears the write-back's own flush
// error. The file holds the time the
// error was first seen and its text. It is a report, not a record the
// write-back depends on: it is not synced, and failures to write it are
// ignored.
//
// Thread-safe: mu_ guards what was written last; it is a leaf lock held
// across the small file operations only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvel::cache {

// A flush error as the file keeps it.
struct FlushErrorRecord {
  int64_t at_ns = 0;  // Unix ns when this error was first seen
  std::string message;
};

// "<db_path>.flush-error".
std::string FlushErrorPath(std::string_view db_path);

class FlushErrorNote {
 public:
  // `now` gives Unix nanoseconds.
  FlushErrorNote(std::string db_path, std::function<int64_t()> now);
  FlushErrorNote(const FlushErrorNote&) = delete;
  FlushErrorNote& operator=(const FlushErrorNote&) = delete;

  // One outcome of the flusher: the error of a failed drain, or none for a
  // committed batch.
  void Note(const std::optional<base::Error>& err) EXCLUDES(mu_);

 private:
  const std::string path_;
  const std::function<int64_t()> now_;
  base::Mutex mu_;
  // The text in the file; none when there is no file. Starts as "unknown"
  // (an empty text), so the first success removes a file an earlier run
  // left.
  std::optional<std::string> written_ GUARDED_BY(mu_) = std::string();
};

// The error the file of the mirror `db_path` records; none when there is no
// file. A file that does not parse is an error.
base::Result<std::optional<FlushErrorRecord>> ReadFlushError(const std::string& db_path);

}  // namespace quorvel::cache
