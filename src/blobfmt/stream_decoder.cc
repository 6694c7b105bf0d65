/*
 * Turns an encoded payload into plaintext one buffer at a time. Stored bytes wait in inbuf_
 * between in_pos_ and in_end_, and the source is read again only once that window is empty.
 * DecodeStream takes the header off the source first, then a PayloadReader pulls the payload from
 * the same source.
 */
#include "blobfmt/stream_decoder.h"

#include <array>

#include "blobfmt/payload_decoder.h"

namespace quorvel::blobfmt {
namespace {

constexpr size_t kInputBuffer = 64 * 1024;

}  // namespace

PayloadReader::PayloadReader(Codec codec, base::Reader& src) : src_(src) {
  // A constructor cannot return an error, so a failed New leaves decoder_ null and Read reports
  // it.
  if (auto d = PayloadDecoder::New(codec)) decoder_ = std::move(*d);
}

PayloadReader::~PayloadReader() = default;

base::Result<size_t> PayloadReader::Read(std::span<char> buf) {
  if (!decoder_) return base::Fail(base::Error("blobfmt: unknown codec"));
  if (buf.empty()) return size_t{0};
  if (inbuf_.empty()) ResizeUninitialized(inbuf_, kInputBuffer);
  for (;;) {
    if (decoder_->done()) return size_t{0};
    if (in_pos_ == in_end_ && !src_eof_) {
      QV_ASSIGN_OR_RETURN(size_t n, src_.Read(std::span<char>(inbuf_.data(), inbuf_.size())));
      in_pos_ = 0;
      in_end_ = n;
      src_eof_ = n == 0;
    }
    std::string_view in(inbuf_.data() + in_pos_, in_end_ - in_pos_);
    QV_ASSIGN_OR_RETURN(size_t n, decoder_->Decode(&in, buf, src_eof_));
    // Decode trims what it consumed off the front of in: with in_end_ at 100 and 30 bytes left
    // over, in_pos_ becomes 70.
    in_pos_ = in_end_ - in.size();
    if (n > 0) return n;
    if (src_eof_ && in_pos_ == in_end_ && !decoder_->done()) {
      // Decoders report a cut-short payload themselves; this only guards
      // against looping forever should one not.
      return base::Fail(base::Error("blobfmt: payload decoder made no progress"));
    }
  }
}

base::Result<uint64_t> DecodeStream(base::Reader& src, base::Writer& dst) {
  std::array<char, kHeaderLen> head;
  QV_ASSIGN_OR_RETURN(size_t got, base::ReadFull(src, head));
  std::string_view head_bytes(head.data(), got);
  base::Result<Header> h = ParseHeader(head_bytes);
  if (!h) {
    if (!h.error().Is(ErrNotContainer)) return base::Fail(h.error());
    // These bytes are already gone from src, so they must be written before the rest is copied.
    QV_TRY(dst.Write(head_bytes));
    QV_ASSIGN_OR_RETURN(uint64_t rest, base::Copy(src, dst));
    return got + rest;
  }
  const uint64_t declared = h->plaintext_len;
  if (declared > kMaxPlaintextLen) {
    return base::Fail(
        base::Errorf("blobfmt: declared plaintext length {} exceeds limit", declared));
  }
  PayloadReader plain(h->codec, src);
  // The extra byte exposes an overlong payload, which a limit of exactly the declared length would
  // cut to a seeming match.
  base::LimitReader limited(plain, declared + 1);
  QV_ASSIGN_OR_RETURN(uint64_t decoded, base::Copy(limited, dst));
  if (decoded != declared) {
    return base::Fail(base::Errorf("blobfmt: plaintext length mismatch (header {}, decoded {})",
                                   declared, decoded));
  }
  return decoded;
}

}  // namespace quorvel::blobfmt
