/*
 * Reads and writes the container's fixed header: magic, version, codec, two zero bytes and the
 * plaintext length. Parsing rejects any field it does not recognize before building a Header, and
 * the writer lays out the same offsets.
 */
#include "blobfmt/container.h"

#include <cstring>

namespace quorvel::blobfmt {

const base::Error ErrNotContainer = base::Error::Sentinel("blobfmt: not a QVZC container");

base::Result<Header> ParseHeader(std::string_view data) {
  if (data.size() < kHeaderLen || !HasMagic(data)) return base::Fail(ErrNotContainer);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  if (p[4] != kVersion) {
    return base::Fail(base::Errorf("blobfmt: unsupported container version {}", p[4]));
  }
  // Checked while still a raw byte, so the cast below never yields a codec above kZstd.
  if (p[5] > static_cast<uint8_t>(Codec::kZstd)) {
    return base::Fail(base::Errorf("blobfmt: unknown codec {}", p[5]));
  }
  if (p[6] != 0 || p[7] != 0) return base::Fail(base::Error("blobfmt: nonzero reserved bytes"));
  uint64_t len = 0;
  // Big-endian: bytes 14 and 15 holding 1 and 2 give 258.
  for (int i = 8; i < 16; ++i) len = (len << 8) | p[i];
  return Header{static_cast<Codec>(p[5]), len};
}

// The caller must provide room for 16 bytes at dst.
void PutHeader(char* dst, Codec codec, uint64_t plaintext_len) {
  std::memcpy(dst, kMagic.data(), kMagic.size());
  dst[4] = static_cast<char>(kVersion);
  dst[5] = static_cast<char>(codec);
  dst[6] = 0;
  dst[7] = 0;
  for (int i = 0; i < 8; ++i) dst[8 + i] = static_cast<char>(plaintext_len >> (56 - 8 * i));
}

}  // namespace quorvel::blobfmt
