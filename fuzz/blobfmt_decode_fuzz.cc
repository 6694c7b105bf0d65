// Decode of arbitrary bytes: never crashes, never reads out of bounds, and
// agrees with the streaming decoder on what it accepts and what it yields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io.h"
#include "blobfmt/container.h"
#include "blobfmt/decode.h"
#include "blobfmt/encode.h"
#include "blobfmt/stream_decoder.h"

using namespace quorvel;

namespace {

// A failure reported by the Zstandard library itself.
bool ZstdReason(const std::string& message) {
  return message.starts_with("blobfmt: zstd payload: ");
}

// More plaintext than the header declares.
bool TooLong(const std::string& message) {
  return message.starts_with("blobfmt: plaintext length mismatch");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::Result<std::string> whole = blobfmt::Decode(in);

  base::StringReader reader(in);
  std::string streamed;
  base::StringWriter writer(&streamed);
  base::Result<uint64_t> n = blobfmt::DecodeStream(reader, writer);

  auto header = blobfmt::ParseHeader(in);
  const bool stored = header && header->codec == blobfmt::Codec::kStored;
  if (whole.has_value() != n.has_value()) abort();
  if (whole) {
    if (streamed != *whole || *n != whole->size()) abort();
    if (header && whole->size() != header->plaintext_len) abort();
    // What we decode we can also ship and get back.
    if (whole->size() <= 64 * 1024) {
      auto again = blobfmt::Decode(blobfmt::MaybeEncode(*whole));
      if (!again || *again != *whole) abort();
    }
  } else if (!stored) {
    // A stored payload longer than declared reads as the full length in
    // memory and as one byte past the declared length from a stream. The
    // Zstandard library names a broken frame differently when it decodes it
    // in one call ("destination buffer is too small") than block by block
    // ("data corruption detected"), and which it does depends on the room
    // left in the output: so a frame that holds more than its own recorded
    // size fails as that ("destination buffer is too small") or as more
    // plaintext than the header declares. Every other failure must read the
    // same.
    const std::string& a = whole.error().message();
    const std::string& b = n.error().message();
    const bool both_zstd = ZstdReason(a) && ZstdReason(b);
    const bool frame_too_long = (ZstdReason(a) && TooLong(b)) || (TooLong(a) && ZstdReason(b));
    if (a != b && !both_zstd && !frame_too_long) abort();
  }
  return 0;
}
