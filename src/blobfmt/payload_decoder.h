// The incremental core shared by the whole-buffer and the streaming decoders:
// one object per payload, fed input slices and filling output spans.
//
// Errors already carry the codec's context ("blobfmt: deflate payload: ...",
// "blobfmt: zstd payload: ..."). Not thread-safe: one caller at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "blobfmt/container.h"

namespace quorvel::blobfmt {

class PayloadDecoder {
 public:
  virtual ~PayloadDecoder() = default;

  // Makes the decoder for `codec`, borrowing a context from its pool.
  static base::Result<std::unique_ptr<PayloadDecoder>> New(Codec codec);

  // Decodes bytes from the front of *in (consumed bytes are removed) into
  // `out` (non-empty) and returns how many bytes were written. `end_of_input`
  // says that nothing follows *in. Returns 0 only when more input is needed
  // (never when end_of_input) or when the payload has ended (done()).
  virtual base::Result<size_t> Decode(std::string_view* in, std::span<char> out,
                                      bool end_of_input) = 0;

  // True once the payload has ended: no more output will come.
  virtual bool done() const = 0;
};

// Decodes a whole in-memory payload, producing at most `limit` bytes (the
// declared length plus one). `size_hint` is the expected output size; the
// buffer starts at the smaller of hint and limit and grows only if more
// output comes.
base::Result<std::string> DecodeAll(PayloadDecoder& dec, std::string_view payload, size_t size_hint,
                                    size_t limit);

// Resizes `s` to `n` bytes without initialising the new bytes.
void ResizeUninitialized(std::string& s, size_t n);

}  // namespace quorvel::blobfmt
