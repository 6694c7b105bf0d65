/*
 * Writes blobs as a run of length-prefixed frames and splits such a run again. Both directions
 * share the 72-byte header, an id field followed by a big-endian length, and the decoder needs no
 * count because it stops exactly at the end of the input.
 */
#include "api/blob_frame.h"

#include <algorithm>
#include <cstdint>

namespace quorvel::api {

const base::Error ErrTruncatedFrameHeader =
    base::Error::Sentinel("blobframe: truncated frame header");
const base::Error ErrTruncatedFrameBody = base::Error::Sentinel("blobframe: truncated frame body");

std::string EncodeBlobFrames(const std::vector<InlineBlob>& blobs) {
  size_t total = 0;
  for (const InlineBlob& b : blobs) total += kBlobFrameHeaderSize + b.data.size();
  std::string out;
  out.reserve(total);
  for (const InlineBlob& b : blobs) {
    // Cutting first keeps the padding count on the next lines from going below zero.
    std::string_view id = std::string_view(b.oid).substr(0, kBlobFrameIdSize);
    out.append(id);
    out.append(kBlobFrameIdSize - id.size(), '\0');
    uint64_t n = b.data.size();
    // Highest byte first: a length of 3 is written as seven zero bytes and then 3.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    out.append(b.data);
  }
  return out;
}

base::Result<std::vector<BlobFrame>> DecodeBlobFrames(std::string_view stream) {
  std::vector<BlobFrame> frames;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t left = stream.size() - pos;
    // This also keeps the subtraction in the length check from wrapping.
    if (left < kBlobFrameHeaderSize) {
      return base::Fail(ErrTruncatedFrameHeader);
    }
    uint64_t n = 0;
    for (size_t i = 0; i < 8; i++) {
      n = (n << 8) | static_cast<unsigned char>(stream[pos + kBlobFrameIdSize + i]);
    }
    // Compare against what is present before copying anything: the declared
    // length comes from the network and may be anything.
    if (n > left - kBlobFrameHeaderSize) {
      return base::Fail(ErrTruncatedFrameBody);
    }
    BlobFrame f;
    f.oid.assign(stream.substr(pos, kBlobFrameIdSize));
    f.bytes.assign(stream.substr(pos + kBlobFrameHeaderSize, static_cast<size_t>(n)));
    frames.push_back(std::move(f));
    // Each pass advances by at least 72 bytes, so empty frames cannot stall the loop.
    pos += kBlobFrameHeaderSize + static_cast<size_t>(n);
  }
  return frames;
}

}  // namespace quorvel::api
