// The blob frame stream: the body of an inline upload and the reply of an
// inline fetch (media type "application/vnd.quorvel.blobs").
//
// A concatenation of frames with no header, count or terminator; each frame
// is a 64-byte ASCII object id, an unsigned 64-bit big-endian data length
// and the data. An empty stream has no frames.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/error.h"

namespace quorvel::api {

inline constexpr size_t kBlobFrameIdSize = 64;
inline constexpr size_t kBlobFrameHeaderSize = 72;
inline constexpr std::string_view kBlobFrameMediaType = "application/vnd.quorvel.blobs";

extern const base::Error ErrTruncatedFrameHeader;  // "blobframe: truncated frame header"
extern const base::Error ErrTruncatedFrameBody;    // "blobframe: truncated frame body"

// The stream of `blobs` in their order, built in one buffer of its final
// size. An id shorter than 64 bytes is padded with zero bytes, a longer one
// cut to 64.
std::string EncodeBlobFrames(const std::vector<InlineBlob>& blobs);

// Splits a stream into frames. Fails with ErrTruncatedFrameHeader when fewer
// than 72 bytes start a frame and ErrTruncatedFrameBody when a declared
// length runs past the end; nothing is copied before a frame's length has
// been checked against the bytes present. On failure no frames are returned.
base::Result<std::vector<BlobFrame>> DecodeBlobFrames(std::string_view stream);

}  // namespace quorvel::api
