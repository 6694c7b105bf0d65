/*
 * Rewrites a single terminal line in place and builds the texts shown on it. Whether the
 * descriptor is a terminal is decided once, at construction; shown_ then tells Finish whether a
 * line is open.
 */
#include "cli/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/file.h"

namespace quorvel::cli {

ProgressLine::ProgressLine(int fd) : fd_(fd), active_(::isatty(fd) == 1) {}

void ProgressLine::Show(std::string_view text) {
  // Returning before shown_ is set also keeps Finish silent on anything but a terminal.
  if (!active_) return;
  // Written in one piece, so the terminal never shows half an update.
  base::WriteAll(fd_, fmt::format("\r\x1b[K{}", text));
  shown_ = true;
}

void ProgressLine::Finish() {
  if (!shown_) return;
  base::WriteAll(fd_, "\n");
  shown_ = false;
}

std::string SeedProgressText(int64_t entries, int64_t elapsed_ns) {
  std::string text =
      fmt::format("quorvel: seeding: {} entr{}", entries, entries == 1 ? "y" : "ies");
  constexpr int64_t kMinElapsed = 100'000'000;
  // The minimum also keeps a zero elapsed time out of the division. 1200 entries in 3e9 ns give
  // 1200 * 1e9 / 3e9 = 400.
  if (elapsed_ns >= kMinElapsed) {
    const double rate = static_cast<double>(entries) * 1e9 / static_cast<double>(elapsed_ns);
    text += fmt::format(", {:.0f} entries/s", rate);
  }
  return text;
}

std::string DrainProgressText(int left) {
  if (left <= 0) return "quorvel: unmounting: every queued change sent";
  return fmt::format("quorvel: unmounting: {} queued change{} still to send", left,
                     left == 1 ? "" : "s");
}

}  // namespace quorvel::cli
