// Progress of long work on a terminal: one line of standard error rewritten
// in place (a carriage return, the text, clear to the end of the line) and
// finished with a newline, and the texts the mount command shows on it.
// When the descriptor is not a terminal the line writes nothing, so a log
// file (or a test) sees only the ordinary messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::cli {

// Thread-safety: none; its owner serialises the calls.
class ProgressLine {
 public:
  // Active only when `fd` is a terminal.
  explicit ProgressLine(int fd);
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool active() const { return active_; }
  // Replaces the line's text (nothing when inactive).
  void Show(std::string_view text);
  // Ends the line with a newline when anything was shown; the next Show
  // starts a new line.
  void Finish();

 private:
  const int fd_;
  const bool active_;
  bool shown_ = false;
};

// "quorvel: seeding: 1200 entries, 400 entries/s"; the rate is left out
// until a tenth of a second has passed.
std::string SeedProgressText(int64_t entries, int64_t elapsed_ns);

// "quorvel: unmounting: 3 queued changes still to send", or, at 0, "quorvel:
// unmounting: every queued change sent".
std::string DrainProgressText(int left);

}  // namespace quorvel::cli
