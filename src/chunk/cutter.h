// Content-defined cut points: where the next chunk ends, decided by a gear
// rolling hash over the bytes themselves, so an edit moves only the cuts
// near it. Chunks are 256 KiB to 4 MiB; before 1 MiB a cut needs the low 22
// hash bits zero, from 1 MiB on the low 18 bits.
//
// Thread-safe: Cutter has no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::chunk {

inline constexpr size_t kMinChunk = 256 * 1024;
inline constexpr size_t kNormalChunk = 1024 * 1024;
inline constexpr size_t kMaxChunk = 4 * 1024 * 1024;
inline constexpr uint64_t kMaskSmall = 0x3FFFFF;  // before the normal point
inline constexpr uint64_t kMaskLarge = 0x3FFFF;   // from the normal point on

class Cutter {
 public:
  // The rolling hash of one chunk, scanned piece by piece so that a caller
  // can hash each piece while it is still in cache. Scanning [kMinChunk,
  // limit) in any number of pieces finds exactly the cut NextCut finds.
  class Scan {
   public:
    // Scans positions [pos(), end) of the chunk starting at `p`; returns the
    // cut position if one is found there (pos() is then the cut).
    std::optional<size_t> Advance(const uint8_t* p, size_t end);
    size_t pos() const { return pos_; }

   private:
    uint64_t h_ = 0;
    size_t pos_ = kMinChunk;
  };

  // The end of the region NextCut scans for `buf` (the chunk length if no
  // cut is found in [kMinChunk, limit)), or nullopt under the same
  // conditions as NextCut. A result below kMinChunk is the chunk length.
  static std::optional<size_t> Limit(size_t n, bool final);

  // `buf` holds unconsumed bytes starting at a chunk boundary; `final` says
  // nothing follows them. Returns the length of the next chunk, or nullopt
  // when more bytes are needed (not final and fewer than kMaxChunk bytes) or
  // when final and `buf` is empty. The result depends only on the first
  // kMaxChunk bytes, or on all of them when final.
  std::optional<size_t> NextCut(std::string_view buf, bool final) const;
};

}  // namespace quorvel::chunk
