// The FUSE command-line options of a mount: the list the mount command
// builds (MountOpts) and the host's reading of it (ParseHostOptions).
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

// An option list as the host reads it: the timeouts of the kernel's
// caches, in seconds, are the host's to put into its replies; every other
// option goes to the session and the mount.
struct HostOptions {
  double attr_ttl = 30;                   // attr_timeout
  double entry_ttl = 30;                  // entry_timeout
  double negative_ttl = 5;                // negative_timeout
  std::vector<std::string> session_args;  // the rest, in order
};

// Takes the three timeouts out of every "-o" text (split at the commas
// the option parser splits at: not one after a backslash); a text left
// empty is dropped. A timeout given twice counts the last time; one that
// is not a number reads as 0. Arguments other than "-o" and its text, and
// a "-o" that ends the list, are kept as they are.
HostOptions ParseHostOptions(const std::vector<std::string>& options);

}  // namespace quorvel::fusefs
