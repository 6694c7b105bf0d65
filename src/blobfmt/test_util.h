// Fixtures shared by the blobfmt tests: deterministic bytes, hand-built
// containers and a raw DEFLATE encoder (we only ever decode DEFLATE, so the
// tests make it themselves).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "blobfmt/container.h"

namespace quorvel::blobfmt::testing {

inline std::string RandomBytes(size_t n, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A header for `codec` and `len` followed by `payload`.
inline std::string Container(Codec codec, uint64_t len, std::string_view payload) {
  std::string s(kHeaderLen, '\0');
  PutHeader(s.data(), codec, len);
  s.append(payload);
  return s;
}

// Raw DEFLATE (no zlib or gzip wrapper) of `in`.
inline std::string DeflateRaw(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace quorvel::blobfmt::testing
