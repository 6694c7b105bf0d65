// Choosing the form an object is shipped in: a Zstandard container when
// compression pays, else the plain bytes (wrapped in a stored container when
// they would otherwise be mistaken for one).
//
// Thread-safe: any number of calls may run at once; each borrows its own
// encoder from a pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::blobfmt {

// Inputs of this many bytes or fewer are never compressed.
inline constexpr size_t kMinCompressLen = 16;
// From this size on, the first kSampleLen bytes are compressed first and the
// input counts as incompressible when their output exceeds kSampleMaxOut.
inline constexpr size_t kSampleFromLen = 128 * 1024;
inline constexpr size_t kSampleLen = 64 * 1024;
inline constexpr size_t kSampleMaxOut = 0xF800;

// The smallest saving that makes compression worthwhile for n bytes:
// n / 32, at least 1.
inline constexpr uint64_t MinSaving(uint64_t n) { return n / 32 > 0 ? n / 32 : 1; }

// The container to send in place of `plaintext`: a codec-2 container when
// compression pays, a stored one when the plain bytes start with the magic,
// or nullopt when the plain bytes go as they are. MaybeEncode without the
// copy of the input, for callers that can send their own buffer.
std::optional<std::string> ContainerFor(std::string_view plaintext);

// Returns the bytes to send for `plaintext`: a codec-2 container when the
// Zstandard form (header included) is at most n - MinSaving(n) bytes, else
// the input unchanged, or a stored container of it when it starts with the
// container magic. Never fails.
std::string MaybeEncode(std::string_view plaintext);

// A stored (codec 0) container of `plaintext`.
std::string IdentityWrap(std::string_view plaintext);

// 16 bytes of header room followed by one Zstandard frame of `plaintext`
// (fastest level, single worker), ready for PutHeader.
std::string CompressZstd(std::string_view plaintext);

}  // namespace quorvel::blobfmt
