/*
 * Works out which set-id bits a change to a file takes away. RightsOf reads the caller's status
 * text from /proc and passes it to ParseRights, which extracts the capability mask and the groups.
 * SetIdBitsCleared combines such rights with the mode and group, and returns a mask of bits to
 * remove without touching the file.
 */
#include "fusefs/set_id.h"

#include <linux/capability.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::fusefs {

namespace {

// The text after `key` on the status line that begins with it; none when
// there is no such line.
std::optional<std::string> Field(std::string_view status, std::string_view key) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    // An unterminated last line runs to the end of the text; `at` then passes the size and ends
    // the loop.
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CallerRights> ParseRights(std::string_view status) {
  std::optional<std::string> caps = Field(status, "CapEff:");
  if (!caps) return std::nullopt;
  char* rest = nullptr;
  const unsigned long long eff = std::strtoull(caps->c_str(), &rest, 16);
  // An unmoved `rest` means no hex digits were found, which differs from a valid mask of zero.
  if (rest == caps->c_str()) return std::nullopt;
  CallerRights r;
  r.fsetid = (eff >> CAP_FSETID & 1) != 0;
  if (std::optional<std::string> groups = Field(status, "Groups:")) {
    std::istringstream in(*groups);
    // Extraction skips blanks and stops at the first failure, so an empty list gives no groups.
    for (uint32_t g; in >> g;) r.groups.push_back(g);
  }
  return r;
}

CallerRights RightsOf(const Caller& caller) {
  if (caller.pid > 0) {
    // If the file cannot be opened the text stays empty, ParseRights returns none and the uid
    // decides below.
    std::ifstream in("/proc/" + std::to_string(caller.pid) + "/status");
    std::ostringstream text;
    text << in.rdbuf();
    if (std::optional<CallerRights> r = ParseRights(text.str())) return *r;
  }
  return CallerRights{caller.uid == 0, {}};
}

uint32_t SetIdBitsCleared(SetIdChange change, uint32_t mode, uint32_t gid, const Caller& caller,
                          const CallerRights& rights) {
  const bool always = change == SetIdChange::kChown;
  uint32_t bits = 0;
  if ((mode & S_ISUID) != 0 && (always || !rights.fsetid)) bits |= S_ISUID;
  if ((mode & S_ISGID) != 0) {
    if ((mode & S_IXGRP) != 0) {
      if (always || !rights.fsetid) bits |= S_ISGID;
    } else {
      // `always` is not consulted here, so membership keeps the bit even on a change of owner:
      // mode 02765 with gid 50 keeps it for a caller whose gid is 50.
      const bool member =
          caller.gid == gid || std::ranges::find(rights.groups, gid) != rights.groups.end();
      if (!member && !rights.fsetid) bits |= S_ISGID;
    }
  }
  return bits;
}

}  // namespace quorvel::fusefs
