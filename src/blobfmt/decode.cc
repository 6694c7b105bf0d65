#include "blobfmt/decode.h"

#include <zstd.h>

#include <algorithm>

#include "base/sha256.h"
#include "blobfmt/container.h"
#include "blobfmt/payload_decoder.h"

namespace quorvel::blobfmt {
namespace {

// Output can grow no faster than these ratios over the payload: a raw
// DEFLATE stream at most 1032 to 1, a Zstandard run-length block (4 bytes for
// 128 KiB) at most 32768 to 1. They cap the first buffer when a header lies
// about the length; the buffer still grows if a payload ever beats them.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kMaxZstdRatio = 32768;

size_t InitialSize(Codec codec, std::string_view payload, uint64_t declared) {
  uint64_t cap = declared;
  if (codec == Codec::kDeflate) {
    cap = std::min<uint64_t>(cap, payload.size() * kMaxDeflateRatio + 1024);
  } else {
    cap = std::min<uint64_t>(cap, payload.size() * kMaxZstdRatio);
    // The first frame's recorded size is exact for frames we wrote.
    unsigned long long first = ZSTD_getFrameContentSize(payload.data(), payload.size());
    if (first != ZSTD_CONTENTSIZE_UNKNOWN && first != ZSTD_CONTENTSIZE_ERROR) {
      cap = std::min<uint64_t>(cap, first);
    }
  }
  return static_cast<size_t>(cap);
}

base::Error LengthMismatch(uint64_t declared, uint64_t decoded) {
  return base::Errorf("blobfmt: plaintext length mismatch (header {}, decoded {})", declared,
                      decoded);
}

}  // namespace

base::Result<std::string> Decode(std::string_view data) {
  base::Result<Header> h = ParseHeader(data);
  if (!h) {
    if (h.error().Is(ErrNotContainer)) return std::string(data);
    return base::Fail(h.error());
  }
  const uint64_t declared = h->plaintext_len;
  if (declared > kMaxPlaintextLen) {
    return base::Fail(
        base::Errorf("blobfmt: declared plaintext length {} exceeds limit", declared));
  }
  std::string_view payload = data.substr(kHeaderLen);
  if (h->codec == Codec::kStored) {
    if (payload.size() != declared) return base::Fail(LengthMismatch(declared, payload.size()));
    return std::string(payload);
  }
  QV_ASSIGN_OR_RETURN(auto dec, PayloadDecoder::New(h->codec));
  QV_ASSIGN_OR_RETURN(std::string plain,
                      DecodeAll(*dec, payload, InitialSize(h->codec, payload, declared),
                                static_cast<size_t>(declared) + 1));
  if (plain.size() != declared) return base::Fail(LengthMismatch(declared, plain.size()));
  return plain;
}

base::Result<std::string> DecodeVerify(std::string_view data, std::string_view oid) {
  base::Result<std::string> plain = Decode(data);
  if (plain && base::Sha256Hex(*plain) == oid) return plain;
  // An object whose own bytes look like a container is stored as they are.
  if (ParseHeader(data) && base::Sha256Hex(data) == oid) return std::string(data);
  if (!plain) return base::Fail(base::Wrapf(plain.error(), "blobfmt: blob {}", oid));
  return base::Fail(base::Errorf("blobfmt: blob {} failed integrity check after decode", oid));
}

}  // namespace quorvel::blobfmt
