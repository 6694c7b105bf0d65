#include "fusefs/sysfs_readahead.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace quorvel::fusefs {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the device of the mount point's own lines is widened: not that of a
// mount below it, nor of a line whose mount point merely starts the same.
TEST(SysfsReadaheadTest, WidensTheMountsDevice) {
  testkit::TempDir tmp("quorvel-readahead-test");
  const std::string& dir = tmp.path();
  for (const char* dev : {"0:50", "0:51", "0:52"}) {
    std::filesystem::create_directories(dir + "/bdi/" + dev);
    std::ofstream(dir + "/bdi/" + dev + "/read_ahead_kb") << "128\n";
  }
  std::ofstream(dir + "/mountinfo")
      << "22 1 0:50 / /mnt/repo rw,nosuid - fuse.quorvel quorvel:o/r rw\n"
      << "23 22 0:51 / /mnt/repo/sub rw - tmpfs tmpfs rw\n"
      << "24 1 0:52 / /mnt/repo2 rw - fuse.quorvel quorvel:o/s rw\n"
      << "garbage\n";

  WidenReadahead("/mnt/repo", 1024, dir + "/mountinfo", dir + "/bdi");

  EXPECT_EQ(ReadFile(dir + "/bdi/0:50/read_ahead_kb"), "1024");
  EXPECT_EQ(ReadFile(dir + "/bdi/0:51/read_ahead_kb"), "128\n");
  EXPECT_EQ(ReadFile(dir + "/bdi/0:52/read_ahead_kb"), "128\n");
}

}  // namespace
}  // namespace quorvel::fusefs
