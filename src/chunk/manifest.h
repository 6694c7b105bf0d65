// The manifest of a chunked file: its size and its chunks in order, and the
// byte form in which it is stored and uploaded as a blob of its own.
//
//   offset 0   4 bytes  magic "QVMF"
//          4   1 byte   version (1)
//          5   3 bytes  reserved (written zero, not checked)
//          8   8 bytes  total size, big-endian
//         16   4 bytes  chunk count, big-endian
//         20   40 bytes per chunk: 32-byte SHA-256, 8-byte length
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::chunk {

inline constexpr std::string_view kManifestMagic = "QVMF";
inline constexpr uint8_t kManifestVersion = 1;
inline constexpr size_t kManifestHeaderLen = 20;
inline constexpr size_t kManifestEntryLen = 40;
inline constexpr uint32_t kMaxManifestChunks = 0x800000;

// One chunk: its object id (64 lower-case hex characters) and length.
struct Entry {
  std::string oid;
  int64_t len = 0;

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  int64_t size = 0;           // sum of the chunks' lengths
  std::vector<Entry> chunks;  // in content order; repeats allowed

  // The byte form. An oid that is not 64 hex characters (never made by
  // Split) is written as 32 zero bytes.
  std::string Encode() const;

  bool operator==(const Manifest&) const = default;
};

// Parses the byte form. Checks, in order: "chunk: manifest too short", "chunk:
// bad manifest magic", "chunk: unsupported manifest version %d", "chunk:
// manifest chunk count %d exceeds max", "chunk: manifest length %d !=
// expected %d", "chunk: manifest chunk %d has negative length %d",
// "chunk: manifest size %d != sum of chunk lengths %d". Nothing is allocated
// before the length has been checked against the count.
base::Result<Manifest> DecodeManifest(std::string_view data);

// True when `data` is at least 20 bytes, starts with "QVMF" and has version 1.
bool LooksLikeManifest(std::string_view data);

}  // namespace quorvel::chunk
