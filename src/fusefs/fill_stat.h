// How a mirrored Node becomes the kernel's stat record.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "cache/mirror/node.h"
#include "fusefs/options.h"

namespace quorvel::fusefs {

// The type bits of a node kind ("dir" -> S_IFDIR, ...); anything unknown,
// "file" included, is a regular file.
uint32_t KindTypeBits(std::string_view kind);

// glibc's Linux makedev encoding of a device number.
uint64_t MakeDev(uint32_t major, uint32_t minor);

// Clears `st` and fills it from `n`: inode, type and the low twelve mode
// bits, link count (at least 1), owner (squashed to opts.uid/gid when
// asked), device number, size, times to the nanosecond (before 1970 as
// negative seconds with non-negative nanoseconds; a missing time, stored
// as 0, is the epoch), block size 4096 and 512-byte blocks.
void FillStat(const Options& opts, const cache::Node& n, struct stat* st);

// A time in Unix nanoseconds as the kernel takes it: seconds rounded down,
// so a time before 1970 keeps its nanoseconds non-negative (-0.5 s is
// (-1 s, 500000000 ns)); the mirror's missing time, 0, is the epoch.
struct timespec Tspec(int64_t ns);

// 512-byte blocks of a file of `size` bytes.
inline int64_t Blocks512(int64_t size) { return (size + 511) / 512; }

}  // namespace quorvel::fusefs
