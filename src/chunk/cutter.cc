#include "chunk/cutter.h"

#include <algorithm>

#include "chunk/gear.h"

namespace quorvel::chunk {

std::optional<size_t> Cutter::Limit(size_t n, bool final) {
  if (final) {
    if (n == 0) return std::nullopt;
  } else if (n < kMaxChunk) {
    return std::nullopt;  // the caller reads more first
  }
  return std::min(n, kMaxChunk);
}

std::optional<size_t> Cutter::Scan::Advance(const uint8_t* p, size_t end) {
  // The first kMinChunk bytes of a chunk are never hashed; the hash carries
  // on from the first phase into the second.
  size_t i = pos_;
  uint64_t h = h_;
  const size_t normal_end = std::min(end, kNormalChunk);
  for (; i < normal_end; ++i) {
    h = (h << 1) + kGear[p[i]];
    if ((h & kMaskSmall) == 0) {
      pos_ = i;
      return i;
    }
  }
  for (; i < end; ++i) {
    h = (h << 1) + kGear[p[i]];
    if ((h & kMaskLarge) == 0) {
      pos_ = i;
      return i;
    }
  }
  h_ = h;
  pos_ = std::max(pos_, end);
  return std::nullopt;
}

std::optional<size_t> Cutter::NextCut(std::string_view buf, bool final) const {
  std::optional<size_t> limit = Limit(buf.size(), final);
  if (!limit || *limit < kMinChunk) return limit;
  Scan scan;
  return scan.Advance(reinterpret_cast<const uint8_t*>(buf.data()), *limit).value_or(*limit);
}

}  // namespace quorvel::chunk
