// Decoding a container from a stream without holding the object in memory.
//
// PayloadReader is the building block: given the codec from ParseHeader and
// a reader positioned just after the 16-byte header, it yields plaintext.
// The caller bounds how much it reads (the declared length plus one byte)
// and compares the count with the declared length. DecodeStream does all of
// that with the same checks and texts as Decode.
//
// Thread-safety: one PayloadReader per thread; the codecs come from the
// shared pools and are returned when the reader is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "blobfmt/container.h"

namespace quorvel::blobfmt {

class PayloadDecoder;

class PayloadReader : public base::Reader {
 public:
  // `src` must outlive the reader.
  PayloadReader(Codec codec, base::Reader& src);
  ~PayloadReader() override;
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  // Plaintext bytes; 0 at the end of the payload. Codec failures read as
  // "blobfmt: deflate payload: <cause>" / "blobfmt: zstd payload: <cause>";
  // errors of `src` are returned unchanged.
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  base::Reader& src_;
  std::unique_ptr<PayloadDecoder> decoder_;
  std::string inbuf_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  bool src_eof_ = false;
};

// Decodes the object read from `src` into `dst` and returns the plaintext
// length. Plain content (shorter than a header or without the magic) is
// copied through unchanged; a container is checked and decoded exactly like
// Decode does, except that reading stops one byte past the declared length
// for every codec. Errors of `src` and `dst` are returned unchanged. On an
// error, `dst` may have received part of the output.
base::Result<uint64_t> DecodeStream(base::Reader& src, base::Writer& dst);

}  // namespace quorvel::blobfmt
