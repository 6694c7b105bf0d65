/*
 * Turns a manifest into its fixed-layout bytes and back. Encode fills a zeroed buffer of the exact
 * final length, header first and then one entry per chunk. DecodeManifest reads the same offsets
 * but trusts no field until it is checked: the count bounds the length, and the lengths must add
 * up to the size.
 */
#include "chunk/manifest.h"

#include <cstring>

#include "base/encoding.h"

namespace quorvel::chunk {
namespace {

void PutBE(char* dst, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) dst[i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

uint64_t GetBE(const char* src, int bytes) {
  uint64_t v = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
  // signed, which would set all the higher bits.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(src[i]);
  return v;
}

}  // namespace

std::string Manifest::Encode() const {
  // The zero fill also supplies the reserved header bytes, and the id of an entry whose oid does
  // not decode to 32 bytes.
  std::string out(kManifestHeaderLen + kManifestEntryLen * chunks.size(), '\0');
  char* p = out.data();
  std::memcpy(p, kManifestMagic.data(), kManifestMagic.size());
  p[4] = static_cast<char>(kManifestVersion);
  PutBE(p + 8, static_cast<uint64_t>(size), 8);
  PutBE(p + 16, chunks.size(), 4);
  p += kManifestHeaderLen;
  for (const Entry& e : chunks) {
    if (auto raw = base::HexDecode(e.oid); raw && raw->size() == 32) {
      std::memcpy(p, raw->data(), 32);
    }
    PutBE(p + 32, static_cast<uint64_t>(e.len), 8);
    p += kManifestEntryLen;
  }
  return out;
}

base::Result<Manifest> DecodeManifest(std::string_view data) {
  if (data.size() < kManifestHeaderLen) return base::Fail(base::Error("chunk: manifest too short"));
  if (!data.starts_with(kManifestMagic))
    return base::Fail(base::Error("chunk: bad manifest magic"));
  const uint8_t version = static_cast<uint8_t>(data[4]);
  if (version != kManifestVersion) {
    return base::Fail(base::Errorf("chunk: unsupported manifest version {}", version));
  }
  const uint64_t count = GetBE(data.data() + 16, 4);
  // Bounding the count first keeps the expected length and the reserve below within about 320 MiB.
  if (count > kMaxManifestChunks) {
    return base::Fail(base::Errorf("chunk: manifest chunk count {} exceeds max", count));
  }
  const uint64_t expected = kManifestHeaderLen + kManifestEntryLen * count;
  if (data.size() != expected) {
    return base::Fail(
        base::Errorf("chunk: manifest length {} != expected {}", data.size(), expected));
  }
  Manifest m;
  // A stored size of 2^63 or more turns negative here and is refused at the end, because the sum
  // of non-negative lengths cannot equal it.
  m.size = static_cast<int64_t>(GetBE(data.data() + 8, 8));
  m.chunks.reserve(count);
  // Lengths are non-negative and at most 2^23 of them are summed, so the
  // sum fits in 128 bits and is compared exactly.
  __int128 sum = 0;
  const char* p = data.data() + kManifestHeaderLen;
  for (uint64_t i = 0; i < count; ++i, p += kManifestEntryLen) {
    int64_t len = static_cast<int64_t>(GetBE(p + 32, 8));
    if (len < 0) {
      return base::Fail(base::Errorf("chunk: manifest chunk {} has negative length {}", i, len));
    }
    m.chunks.push_back(Entry{base::HexEncode(std::string_view(p, 32)), len});
    sum += len;
  }
  if (sum != m.size) {
    return base::Fail(
        base::Errorf("chunk: manifest size {} != sum of chunk lengths {}", m.size, sum));
  }
  return m;
}

bool LooksLikeManifest(std::string_view data) {
  return data.size() >= kManifestHeaderLen && data.starts_with(kManifestMagic) &&
         static_cast<uint8_t>(data[4]) == kManifestVersion;
}

}  // namespace quorvel::chunk
