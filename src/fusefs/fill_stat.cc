/*
 * Turns a mirrored node into a stat record: FillStat clears the record, then sets its fields with
 * the helpers for type bits, device numbers and times. Nothing here keeps state or can fail.
 */
#include "fusefs/fill_stat.h"

#include <cstring>
#include <string_view>

namespace quorvel::fusefs {

struct timespec Tspec(int64_t ns) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t sec = ns / kSecond;
  int64_t rem = ns % kSecond;
  // Division truncates toward zero, so a negative time needs a borrow: -1.5 s first gives -1 and
  // -500000000, then becomes -2 and 500000000.
  if (rem < 0) {
    sec--;
    rem += kSecond;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

uint32_t KindTypeBits(std::string_view kind) {
  if (kind == "dir") return S_IFDIR;
  if (kind == "symlink") return S_IFLNK;
  if (kind == "char") return S_IFCHR;
  if (kind == "block") return S_IFBLK;
  if (kind == "fifo") return S_IFIFO;
  if (kind == "socket") return S_IFSOCK;
  return S_IFREG;
}

uint64_t MakeDev(uint32_t major, uint32_t minor) {
  // Widened first because the high major bits move up by 32. Major 259, minor 300 gives 0x10300 |
  // 0x2c | 0x100000 = 0x11032c.
  uint64_t ma = major;
  uint64_t mi = minor;
  return ((ma & 0xfff) << 8) | (mi & 0xff) | ((ma & ~uint64_t{0xfff}) << 32) |
         ((mi & ~uint64_t{0xff}) << 12);
}

void FillStat(const Options& opts, const cache::Node& n, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = static_cast<ino_t>(n.ino);
  // The mask keeps type bits in the stored mode from mixing with those of the kind.
  st->st_mode = static_cast<mode_t>(KindTypeBits(n.kind) | (n.mode & 07777));
  st->st_nlink = n.nlink >= 1 ? n.nlink : 1;
  st->st_uid = opts.squash ? opts.uid : n.uid;
  st->st_gid = opts.squash ? opts.gid : n.gid;
  if (n.has_dev) st->st_rdev = static_cast<dev_t>(MakeDev(n.dev_major, n.dev_minor));
  st->st_size = n.size;
  st->st_atim = Tspec(n.atime_ns);
  st->st_mtim = Tspec(n.mtime_ns);
  st->st_ctim = Tspec(n.ctime_ns);
  st->st_blksize = 4096;
  st->st_blocks = Blocks512(n.size);
}

}  // namespace quorvel::fusefs
