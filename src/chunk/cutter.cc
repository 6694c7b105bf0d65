#include "chunk/cutter.h"

#include <algorithm>

#include "chunk/gear.h"

namespace quorvel::chunk {

std::optional<size_t> Cutter::NextCut(std::string_view buf, bool final) const {
  const size_t n = buf.size();
  const size_t limit = std::min(n, kMaxChunk);
  if (final) {
    if (n == 0) return std::nullopt;
    if (limit < kMinChunk) return limit;
  } else if (n < kMaxChunk) {
    return std::nullopt;
  }
  // The first kMinChunk bytes of a chunk never decide a cut, so they are
  // not hashed. The hash carries on from the first phase into the second.
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  uint64_t h = 0;
  size_t i = kMinChunk;
  const size_t normal_end = std::min(limit, kNormalChunk);
  for (; i < normal_end; ++i) {
    h = (h << 1) + kGear[p[i]];
    if ((h & kMaskSmall) == 0) return i;
  }
  for (; i < limit; ++i) {
    h = (h << 1) + kGear[p[i]];
    if ((h & kMaskLarge) == 0) return i;
  }
  return limit;
}

}  // namespace quorvel::chunk
