// Readahead of a FUSE mount, set through sysfs.
//
// The kernel reads ahead at most its device's read_ahead_kb (128 KiB for a
// new FUSE mount, and the connection's start resets it), whatever max_read
// allows; widening it lets sequential reads come in larger requests. The
// device is found in the mount table, not by asking the mount (which would
// be a request to the file system being started). Best effort: only root
// may write the setting, and a failure changes nothing.
//
// Thread-safety: no state; any thread.
#pragma once

#include <string>

namespace quorvel::fusefs {

// Sets read_ahead_kb to `kb` for the device of every mount at `mountpoint`
// in `mountinfo` (a file in the format of /proc/self/mountinfo), writing
// `bdi_dir`/<major:minor>/read_ahead_kb.
void WidenReadahead(const std::string& mountpoint, unsigned kb,
                    const std::string& mountinfo = "/proc/self/mountinfo",
                    const std::string& bdi_dir = "/sys/class/bdi");

}  // namespace quorvel::fusefs
