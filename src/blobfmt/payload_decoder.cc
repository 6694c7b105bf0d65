#include "blobfmt/payload_decoder.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "blobfmt/codec_pool.h"

namespace quorvel::blobfmt {
namespace {

base::Error ZstdError(std::string_view cause) {
  std::string text(cause);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Wrap(base::Error(std::move(text)), "blobfmt: zstd payload");
}

base::Error DeflateError(std::string_view cause) {
  return base::Wrap(base::Error(std::string(cause)), "blobfmt: deflate payload");
}

class StoredPayloadDecoder : public PayloadDecoder {
 public:
  base::Result<size_t> Decode(std::string_view* in, std::span<char> out,
                              bool end_of_input) override {
    size_t n = std::min(in->size(), out.size());
    std::memcpy(out.data(), in->data(), n);
    in->remove_prefix(n);
    if (in->empty() && end_of_input) done_ = true;
    return n;
  }
  bool done() const override { return done_; }

 private:
  bool done_ = false;
};

// Raw DEFLATE. Bytes after the final block are ignored.
class DeflatePayloadDecoder : public PayloadDecoder {
 public:
  base::Result<size_t> Decode(std::string_view* in, std::span<char> out,
                              bool end_of_input) override {
    if (done_) return size_t{0};
    z_stream* z = lease_.get();
    if (z == nullptr) return base::Fail(DeflateError("out of memory"));
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
    z->avail_in = static_cast<uInt>(std::min<size_t>(in->size(), UINT32_MAX));
    z->next_out = reinterpret_cast<Bytef*>(out.data());
    z->avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT32_MAX));
    size_t in_before = z->avail_in;
    int rc = inflate(z, Z_NO_FLUSH);
    size_t consumed = in_before - z->avail_in;
    size_t produced = static_cast<size_t>(reinterpret_cast<char*>(z->next_out) - out.data());
    in->remove_prefix(consumed);
    switch (rc) {
      case Z_STREAM_END:
        done_ = true;
        return produced;
      case Z_OK:
      case Z_BUF_ERROR:  // no progress was possible
        // The stream has not ended, so running dry is a truncation.
        if (end_of_input && in->empty() && produced == 0) {
          return base::Fail(DeflateError("unexpected EOF"));
        }
        return produced;
      case Z_NEED_DICT:
        return base::Fail(DeflateError("preset dictionary not supported"));
      case Z_MEM_ERROR:
        return base::Fail(DeflateError("out of memory"));
      default:
        return base::Fail(DeflateError(z->msg != nullptr ? z->msg : "corrupt input"));
    }
  }
  bool done() const override { return done_; }

 private:
  InflaterLease lease_;
  bool done_ = false;
};

// One or more Zstandard frames (skippable frames included).
class ZstdPayloadDecoder final : public PayloadDecoder {
 public:
  base::Result<size_t> Decode(std::string_view* in, std::span<char> out,
                              bool end_of_input) override {
    ZSTD_DCtx* d = lease_.get();
    if (d == nullptr) return base::Fail(ZstdError("out of memory"));
    if (done_) return size_t{0};
    ZSTD_inBuffer ib{in->data(), in->size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // A frame boundary with input left starts the next frame, so loop while
    // there is room and progress.
    for (;;) {
      size_t in_before = ib.pos, out_before = ob.pos;
      size_t rc = ZSTD_decompressStream(d, &ob, &ib);
      if (ZSTD_isError(rc)) return base::Fail(ZstdError(ZSTD_getErrorName(rc)));
      bool progress = ib.pos != in_before || ob.pos != out_before;
      // Without progress the library only hints at the next frame's header.
      if (progress) between_frames_ = rc == 0;
      if (ob.pos == ob.size || ib.pos == ib.size || !progress) break;
    }
    in->remove_prefix(ib.pos);
    if (in->empty() && end_of_input) {
      // A return of 0 from the library means the frame is decoded and fully
      // flushed; otherwise output may still be held back (drained by the
      // next call) or the input was cut short.
      if (between_frames_) {
        done_ = true;
      } else if (ob.pos == 0) {
        return base::Fail(ZstdError("unexpected end of input"));
      }
    }
    return ob.pos;
  }
  bool done() const override { return done_; }

 private:
  ZstdDecoderLease lease_;
  bool between_frames_ = true;  // no frame begun yet counts as a boundary
  bool done_ = false;
};

}  // namespace

base::Result<std::unique_ptr<PayloadDecoder>> PayloadDecoder::New(Codec codec) {
  switch (codec) {
    case Codec::kStored:
      return std::make_unique<StoredPayloadDecoder>();
    case Codec::kDeflate:
      return std::make_unique<DeflatePayloadDecoder>();
    case Codec::kZstd:
      return std::make_unique<ZstdPayloadDecoder>();
  }
  return base::Fail(base::Errorf("blobfmt: unknown codec {}", static_cast<int>(codec)));
}

void ResizeUninitialized(std::string& s, size_t n) {
  // The size is returned from the capture: libstdc++ 12 hands the callback
  // the capacity rather than the requested size.
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

base::Result<std::string> DecodeAll(PayloadDecoder& dec, std::string_view payload, size_t size_hint,
                                    size_t limit) {
  std::string out;
  ResizeUninitialized(out, std::min(size_hint, limit));
  size_t pos = 0;
  while (!dec.done() && pos < limit) {
    if (pos == out.size()) {
      // The buffer is full: look for one more byte before growing it, so
      // that an exact hint never costs a reallocation.
      char extra;
      QV_ASSIGN_OR_RETURN(size_t n, dec.Decode(&payload, std::span<char>(&extra, 1), true));
      if (n == 0) break;
      size_t grown = std::min(limit, std::max<size_t>(out.size() * 2, 64 * 1024));
      ResizeUninitialized(out, grown);
      out[pos++] = extra;
      continue;
    }
    QV_ASSIGN_OR_RETURN(size_t n, dec.Decode(&payload, std::span<char>(out).subspan(pos), true));
    if (n == 0) break;
    pos += n;
  }
  out.resize(pos);
  return out;
}

}  // namespace quorvel::blobfmt
