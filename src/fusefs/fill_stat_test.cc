/*
 * Checks FillStat field by field on small nodes made by NodeOf, with tables for modes, sizes,
 * times and device numbers. The expected values sit where the arithmetic changes: a block
 * boundary, the epoch, and the first device numbers that spill into the high bits.
 */
#include "fusefs/fill_stat.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>

namespace quorvel::fusefs {
namespace {

// Sets only the identity, owner and mode; link count, size, times and device keep the defaults of
// Node, and tests set those they need.
cache::Node NodeOf(std::string kind, uint32_t mode) {
  cache::Node n;
  n.ino = 42;
  n.kind = std::move(kind);
  n.mode = mode;
  n.uid = 1000;
  n.gid = 100;
  return n;
}

TEST(FillStatTest, TypeAndModeBits) {
  struct Case {
    const char* kind;
    uint32_t mode;
    mode_t want;
  };
  const Case cases[] = {
      {"file", 0644, S_IFREG | 0644},     {"dir", 0755, S_IFDIR | 0755},
      {"symlink", 0777, S_IFLNK | 0777},  {"char", 0600, S_IFCHR | 0600},
      {"block", 0660, S_IFBLK | 0660},    {"fifo", 0644, S_IFIFO | 0644},
      {"socket", 0755, S_IFSOCK | 0755},  {"weird", 0644, S_IFREG | 0644},
      {"Dir", 0755, S_IFREG | 0755},       // kinds compare byte for byte
      {"file", 04755, S_IFREG | 04755},    // set-user-id kept
      {"file", 0104755, S_IFREG | 04755},  // stored type bits ignored
      {"dir", 03777, S_IFDIR | 03777},     // set-group-id and sticky kept
      {"dir", 0140755, S_IFDIR | 0755},
  };
  for (const Case& c : cases) {
    // Left uninitialized on purpose of the call below: FillStat clears the record before filling
    // it.
    struct stat st;
    FillStat(Options{}, NodeOf(c.kind, c.mode), &st);
    EXPECT_EQ(st.st_mode, c.want) << c.kind << " " << std::oct << c.mode;
  }
}

TEST(FillStatTest, OwnerLinksSizeAndBlocks) {
  cache::Node n = NodeOf("file", 0644);
  struct stat st;
  FillStat(Options{}, n, &st);
  EXPECT_EQ(st.st_ino, 42u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_nlink, 1u);  // a stored 0 shows as 1
  EXPECT_EQ(st.st_blksize, 4096);
  EXPECT_EQ(st.st_rdev, 0u);

  // Owner and group 0 show that squashing replaces root's ids as well.
  n.uid = 0;
  n.gid = 0;
  n.nlink = 3;
  Options squash;
  squash.squash = true;
  squash.uid = 501;
  squash.gid = 20;
  // Reuses the record of the first call, so values left over from it would show up in the checks.
  FillStat(squash, n, &st);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 20u);
  EXPECT_EQ(st.st_nlink, 3u);

  // Blocks round up: 512 bytes give (512 + 511) / 512 = 1, and 513 give 1024 / 512 = 2.
  const std::pair<int64_t, int64_t> sizes[] = {{0, 0}, {1, 1}, {512, 1}, {513, 2}, {4096, 8}};
  for (auto [size, blocks] : sizes) {
    n.size = size;
    FillStat(Options{}, n, &st);
    EXPECT_EQ(st.st_size, size);
    EXPECT_EQ(st.st_blocks, blocks) << "size " << size;
  }
}

TEST(FillStatTest, TimesToTheNanosecond) {
  struct Case {
    int64_t ns;
    time_t sec;
    long nsec;
  };
  // The smallest int64 divides into -9223372036 s with a remainder of -854775808 ns; borrowing a
  // second gives -9223372037 s and 145224192 ns, without overflow.
  const Case cases[] = {
      {0, 0, 0},  // a missing time
      {7, 0, 7},
      {1'500'000'000, 1, 500'000'000},
      {1'700'000'000'123'456'789, 1'700'000'000, 123'456'789},
      // Before 1970: seconds round down, nanoseconds stay non-negative.
      {-5, -1, 999'999'995},
      {-1'000'000'000, -1, 0},
      {-18'489'599'500'000'000, -18'489'600, 500'000'000},  // 1969-06-01 00:00:00.5
      {INT64_MIN, -9'223'372'037, 145'224'192},
  };
  for (const Case& c : cases) {
    cache::Node n = NodeOf("file", 0644);
    n.mtime_ns = c.ns;
    n.atime_ns = c.ns;
    n.ctime_ns = c.ns;
    struct stat st;
    FillStat(Options{}, n, &st);
    // The three times are filled by separate statements from the same input, so each is compared.
    for (const struct timespec& ts : {st.st_mtim, st.st_atim, st.st_ctim}) {
      EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
      EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    }
  }
}

TEST(FillStatTest, DeviceNumbers) {
  struct Case {
    uint32_t major, minor;
    uint64_t want;
  };
  // Major 4096 is the first that does not fit the low 12 bits and moves to bit 44; minor 256 is
  // the first beyond the low 8 and moves to bit 20. The last row fills both high parts.
  const Case cases[] = {
      {8, 1, 2049},
      {4096, 0, uint64_t{1} << 44},
      {0, 256, uint64_t{1} << 20},
      {0xfffff, 0xffffff, makedev(0xfffff, 0xffffff)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeDev(c.major, c.minor), c.want) << c.major << ":" << c.minor;
    // Compares with the C library's own macro, so the encoding is checked against the platform and
    // not just against the table.
    EXPECT_EQ(MakeDev(c.major, c.minor), makedev(c.major, c.minor));
    cache::Node n = NodeOf("block", 0660);
    // FillStat ignores the numbers unless this flag is set.
    n.has_dev = true;
    n.dev_major = c.major;
    n.dev_minor = c.minor;
    struct stat st;
    FillStat(Options{}, n, &st);
    EXPECT_EQ(st.st_rdev, c.want);
  }
  // A device number of 0:0 that the mirror holds is still shown as 0.
  cache::Node n = NodeOf("char", 0600);
  n.has_dev = true;
  struct stat st;
  FillStat(Options{}, n, &st);
  EXPECT_EQ(st.st_rdev, 0u);
}

}  // namespace
}  // namespace quorvel::fusefs
