/*
 * Keeps one error on disk as a time and a message, and reads it back. Note compares each outcome
 * with written_ and touches the file only on a change. ReadFlushError shares no state with it:
 * both get the file's name from FlushErrorPath, so the database path is enough to find the note.
 */
#include "cache/status/flush_error_note.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "base/file.h"

namespace quorvel::cache {

namespace {

// "<at_ns>\n<message>": the message last, so that it may hold newlines.
std::string RecordText(const FlushErrorRecord& r) {
  return fmt::format("{}\n{}", r.at_ns, r.message);
}

// Replaces `path` through a scratch file beside it; no sync (see the
// header).
void WriteReplacing(const std::string& path, std::string_view text) {
  std::string tmp = path + ".tmp";
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  if (base::WriteAll(fd.get(), text) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  fd.Reset();
  // The rename puts the whole text in place at once, so a concurrent reader gets the old note or
  // the new one, not half of one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::string FlushErrorPath(std::string_view db_path) {
  return std::string(db_path) + ".flush-error";
}

FlushErrorNote::FlushErrorNote(std::string db_path, std::function<int64_t()> now)
    : path_(FlushErrorPath(db_path)), now_(std::move(now)) {}

void FlushErrorNote::Note(const std::optional<base::Error>& err) {
  base::MutexLock l(&mu_);
  if (!err) {
    if (!written_) return;
    ::unlink(path_.c_str());
    written_.reset();
    return;
  }
  // Returning here keeps the time of the first sighting: the same text at 5 and again at 9 leaves
  // at_ns 5.
  if (written_ && *written_ == err->message()) return;
  WriteReplacing(path_, RecordText(FlushErrorRecord{now_(), err->message()}));
  written_ = err->message();
}

base::Result<std::optional<FlushErrorRecord>> ReadFlushError(const std::string& db_path) {
  const std::string path = FlushErrorPath(db_path);
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return std::optional<FlushErrorRecord>();
    return base::Fail(text.error());
  }
  size_t nl = text->find('\n');
  FlushErrorRecord r;
  // Parsing must stop exactly at the first newline: "7x\nold" is refused, while "7\na\nb" gives 7
  // and the message "a\nb".
  if (nl == std::string::npos ||
      std::from_chars(text->data(), text->data() + nl, r.at_ns).ptr != text->data() + nl) {
    return base::Fail(base::Errorf("cache: unreadable flush error note {}", path));
  }
  r.message = text->substr(nl + 1);
  return std::optional<FlushErrorRecord>(std::move(r));
}

}  // namespace quorvel::cache
