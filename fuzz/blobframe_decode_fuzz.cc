// Blob frame streams come from the network: decoding any bytes must neither
// crash nor allocate more than the input holds, and what decodes must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/blob_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto frames = quorvel::api::DecodeBlobFrames(in);
  if (!frames) return 0;
  std::vector<quorvel::api::InlineBlob> blobs;
  size_t total = 0;
  for (const auto& f : *frames) {
    if (f.oid.size() != quorvel::api::kBlobFrameIdSize) std::abort();
    total += quorvel::api::kBlobFrameHeaderSize + f.bytes.size();
    blobs.push_back({f.oid, f.bytes});
  }
  if (total != size) std::abort();
  if (quorvel::api::EncodeBlobFrames(blobs) != in) std::abort();
  return 0;
}
