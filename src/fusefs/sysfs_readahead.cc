/*
 * Scans the mount table for lines with the given mount point and writes the new readahead to each
 * matching device's file.
 */
#include "fusefs/sysfs_readahead.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace quorvel::fusefs {

void WidenReadahead(const std::string& mountpoint, unsigned kb, const std::string& mountinfo,
                    const std::string& bdi_dir) {
  std::ifstream mounts(mountinfo);
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // Lines with fewer than five fields fail the extraction and are skipped.
    if (!(fields >> id >> parent >> dev >> root >> point) || point != mountpoint) continue;
    std::ofstream(fmt::format("{}/{}/read_ahead_kb", bdi_dir, dev)) << kb;
  }
}

}  // namespace quorvel::fusefs
