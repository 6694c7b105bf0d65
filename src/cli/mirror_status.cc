/*
 * Builds the whole listing as one string, appending to it report by report. Each report first gets
 * a head text from its mirror name and mount state, and then the first case that fits ends it:
 * unreadable, quiet, or a block of detail lines. The current time is passed in, so the local time
 * zone is the one outside input to the text.
 */
#include "cli/mirror_status.h"

#include <fmt/format.h>

#include <ctime>

#include "base/duration.h"
#include "base/quote.h"
#include "cli/mount_support.h"

namespace quorvel::cli {

namespace {

std::string Count(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Local "YYYY-MM-DD HH:MM:SS".
std::string LocalSecond(int64_t ns) {
  time_t secs = static_cast<time_t>(ns / base::kSecond);
  struct tm tm;
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// One line, whatever the text holds.
std::string OneLine(std::string s) {
  for (char& c : s) {
    // Each break becomes one space, so a "\r\n" pair leaves two.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::string MirrorName(const cache::QueueReport& r) {
  std::string name = r.owner + "/" + r.repo;
  // A file name that yields no snapshot is shown itself, while an empty snapshot name, as for
  // meta.db, adds nothing.
  std::optional<std::string> snapshot = SnapshotOfMirrorFile(r.file);
  if (!snapshot) return name + " (" + r.file + ")";
  if (!snapshot->empty()) name += fmt::format(" (snapshot {})", base::Quote(*snapshot));
  return name;
}

std::string MountState(const cache::QueueReport& r) {
  if (!r.mounted) return "not mounted";
  // Without a positive pid the mount point is left out too.
  if (r.mounted->pid <= 0) return "mounted";
  return fmt::format("mounted at {} (pid {})", OneLine(r.mounted->mountpoint), r.mounted->pid);
}

}  // namespace

std::string FormatQueueReports(const std::vector<cache::QueueReport>& reports, int64_t interrupted,
                               const std::string& lost_found_dir, int64_t now_ns) {
  std::string out;
  for (const cache::QueueReport& r : reports) {
    std::string head = fmt::format("Mirror:   {}: {}", MirrorName(r), MountState(r));
    // Tested before the counts, so those of an unreadable mirror are never printed.
    if (r.error) {
      out += fmt::format("{}, unreadable ({})\n", head, OneLine(r.error->message()));
      continue;
    }
    if (r.Quiet()) {
      out += head + ", nothing queued\n";
      continue;
    }
    out += fmt::format("{}, {}\n", head, Count(r.queued, "queued change", "queued changes"));
    if (r.queued > 0) {
      // An oldest_ns later than now_ns gives age 0. The division drops the part second: 125 s and
      // 1 ns prints as 2m5s.
      base::Duration age = std::max<int64_t>(0, now_ns - r.oldest_ns) / base::kSecond;
      out += fmt::format(
          "  queued:      {}, {}, oldest {} ago\n", Count(r.queued, "change", "changes"),
          Count(r.queued_bytes, "byte", "bytes"), base::FormatDuration(age * base::kSecond));
    } else {
      out += "  queued:      none\n";
    }
    if (r.flush_error) {
      out += fmt::format("  flush error: {} (since {})\n", OneLine(r.flush_error->message),
                         LocalSecond(r.flush_error->at_ns));
    } else {
      out += "  flush error: none\n";
    }
    out += fmt::format("  rejected:    {}\n", Count(r.rejected, "journal row", "journal rows"));
    out += fmt::format("  lost+found:  {}\n", Count(r.lost_found, "file", "files"));
  }
  // This count belongs to no single mirror, so it is printed even when reports is empty.
  if (interrupted > 0) {
    out += fmt::format("Kept:     {} of interrupted writers in {}\n",
                       Count(interrupted, "staging file", "staging files"), lost_found_dir);
  }
  return out;
}

}  // namespace quorvel::cli
