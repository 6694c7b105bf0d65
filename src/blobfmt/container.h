// The compressed blob container: a 16-byte header followed by a payload.
//
//   offset 0  4 bytes  magic "QVZC"
//          4  1 byte   version (1)
//          5  1 byte   codec: 0 stored, 1 raw DEFLATE, 2 Zstandard
//          6  2 bytes  reserved, zero
//          8  8 bytes  plaintext length, big-endian
//         16  rest     payload
//
// A byte string is a container only when it is at least 16 bytes long and
// starts with the magic; anything else is plain content. An object's id is
// the SHA-256 of its plaintext whichever form it travels in.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace quorvel::blobfmt {

inline constexpr std::string_view kMagic = "QVZC";
inline constexpr size_t kHeaderLen = 16;
inline constexpr uint8_t kVersion = 1;
// Largest plaintext length a container may declare (1 GiB); checked before
// any buffer for the plaintext is made.
inline constexpr uint64_t kMaxPlaintextLen = uint64_t{1} << 30;

enum class Codec : uint8_t {
  kStored = 0,
  kDeflate = 1,
  kZstd = 2,
};

struct Header {
  Codec codec;
  uint64_t plaintext_len;
};

// Returned by ParseHeader when the bytes are plain content (shorter than the
// header or without the magic). Compare with err.Is(ErrNotContainer).
extern const base::Error ErrNotContainer;  // "blobfmt: not a QVZC container"

// Parses the first 16 bytes of `data`. Checks, in order: length and magic
// (ErrNotContainer), version ("blobfmt: unsupported container version %d"),
// codec ("blobfmt: unknown codec %d"), reserved bytes ("blobfmt: nonzero
// reserved bytes"). The plaintext length is not checked against the limit.
base::Result<Header> ParseHeader(std::string_view data);

// Writes the 16-byte header for `codec` and `plaintext_len` at dst.
void PutHeader(char* dst, Codec codec, uint64_t plaintext_len);

// True when `data` starts with the container magic (regardless of length).
inline bool HasMagic(std::string_view data) { return data.starts_with(kMagic); }

}  // namespace quorvel::blobfmt
