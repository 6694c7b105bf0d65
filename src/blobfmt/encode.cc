#include "blobfmt/encode.h"

#include <zstd.h>

#include <cstring>

#include "blobfmt/codec_pool.h"
#include "blobfmt/container.h"
#include "blobfmt/payload_decoder.h"

namespace quorvel::blobfmt {
namespace {

// Compresses `in` into `dst` (capacity `cap`); returns the frame length, or 0
// when it does not fit or the encoder failed.
size_t CompressInto(ZSTD_CCtx* cctx, std::string_view in, char* dst, size_t cap) {
  if (cctx == nullptr || cap == 0) return 0;
  size_t n = ZSTD_compress2(cctx, dst, cap, in.data(), in.size());
  return ZSTD_isError(n) ? 0 : n;
}

}  // namespace

std::string IdentityWrap(std::string_view plaintext) {
  std::string out;
  ResizeUninitialized(out, kHeaderLen + plaintext.size());
  PutHeader(out.data(), Codec::kStored, plaintext.size());
  if (!plaintext.empty()) std::memcpy(out.data() + kHeaderLen, plaintext.data(), plaintext.size());
  return out;
}

std::string CompressZstd(std::string_view plaintext) {
  ZstdEncoderLease enc;
  std::string out;
  ResizeUninitialized(out, kHeaderLen + ZSTD_compressBound(plaintext.size()));
  std::memset(out.data(), 0, kHeaderLen);
  size_t n = CompressInto(enc.get(), plaintext, out.data() + kHeaderLen, out.size() - kHeaderLen);
  out.resize(kHeaderLen + n);
  return out;
}

std::string MaybeEncode(std::string_view plaintext) {
  std::optional<std::string> c = ContainerFor(plaintext);
  return c ? std::move(*c) : std::string(plaintext);
}

std::optional<std::string> ContainerFor(std::string_view plaintext) {
  // Plain content that starts with the magic always travels in a stored
  // container, so that Decode returns it byte for byte.
  auto plain_form = [&]() -> std::optional<std::string> {
    if (HasMagic(plaintext)) return IdentityWrap(plaintext);
    return std::nullopt;
  };
  const size_t n = plaintext.size();
  if (n <= kMinCompressLen) return plain_form();
  ZstdEncoderLease enc;
  if (n >= kSampleFromLen) {
    // Media and archives fail here after 64 KiB instead of being compressed
    // in full.
    std::string sample;
    ResizeUninitialized(sample, kSampleMaxOut);
    if (CompressInto(enc.get(), plaintext.substr(0, kSampleLen), sample.data(), sample.size()) ==
        0) {
      return plain_form();
    }
  }
  // The container pays only when it is at most n - MinSaving(n) bytes, so
  // the frame gets exactly that much room after the header and compression
  // that would not pay stops at the first byte too many.
  const size_t budget = n - MinSaving(n);
  if (budget <= kHeaderLen) return plain_form();
  std::string out;
  ResizeUninitialized(out, budget);
  size_t frame = CompressInto(enc.get(), plaintext, out.data() + kHeaderLen, budget - kHeaderLen);
  if (frame == 0) return plain_form();
  out.resize(kHeaderLen + frame);
  PutHeader(out.data(), Codec::kZstd, n);
  return out;
}

}  // namespace quorvel::blobfmt
