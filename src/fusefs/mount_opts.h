// The FUSE command-line options of a mount.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::fusefs {

// What the mount command decides about a mount. Durations are ns.
struct MountConfig {
  std::string mountpoint;        // accepted, not part of the option list
  std::string fsname;            // "quorvel:owner/repo"; omitted when empty
  int64_t attr_timeout = 0;      // 30 s when <= 0
  int64_t entry_timeout = 0;     // 30 s when <= 0
  int64_t negative_timeout = 0;  // 5 s when <= 0
  bool allow_other = false;
  bool read_only = false;
};

// The option list, each option as "-o" and its text, in the order ro,
// subtype, fsname, attr_timeout, entry_timeout, negative_timeout,
// allow_other. allow_other always comes with default_permissions.
std::vector<std::string> MountOpts(const MountConfig& cfg);

// A double the way printf's "%g" would print it if it kept every digit:
// the shortest text that reads back as the same value, in exponent form
// ("1e+06", "1.5e-05") below 1e-4 and from 1e6 on.
std::string FormatG(double v);

// Seconds of a duration in ns as a double; `def` when d <= 0.
double Seconds(int64_t d, double def);

}  // namespace quorvel::fusefs
