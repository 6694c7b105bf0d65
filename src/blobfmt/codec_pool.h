// Pools of reusable codec contexts, so that no encoder or decoder is made per
// call on the hot path. Each call borrows one context for its duration; a
// context goes back to its pool (at most kMaxIdle are kept) when the lease
// ends.
//
// Thread-safe: the pools are process-wide and guarded by their own mutex.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <memory>

namespace quorvel::blobfmt {

// Zstandard compression context at the fastest level, single worker.
struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const;
};
using ZstdEncoder = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

// Zstandard decompression context, single worker.
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const;
};
using ZstdDecoder = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// Raw DEFLATE inflater (negative window bits: no zlib or gzip wrapper).
struct InflaterDeleter {
  void operator()(z_stream* z) const;
};
using Inflater = std::unique_ptr<z_stream, InflaterDeleter>;

// Borrowing and returning. Acquire never fails: when a context cannot be
// made it returns nullptr and callers report the allocation failure.
ZstdEncoder AcquireZstdEncoder();
void ReleaseZstdEncoder(ZstdEncoder c);
ZstdDecoder AcquireZstdDecoder();  // session reset, ready for a new stream
void ReleaseZstdDecoder(ZstdDecoder d);
Inflater AcquireInflater();  // reset, ready for a new stream
void ReleaseInflater(Inflater z);

// RAII lease over one of the above.
template <class T, T (*AcquireFn)(), void (*ReleaseFn)(T)>
class Lease {
 public:
  Lease() : v_(AcquireFn()) {}
  ~Lease() {
    if (v_) ReleaseFn(std::move(v_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  auto* get() const { return v_.get(); }

 private:
  T v_;
};

using ZstdEncoderLease = Lease<ZstdEncoder, AcquireZstdEncoder, ReleaseZstdEncoder>;
using ZstdDecoderLease = Lease<ZstdDecoder, AcquireZstdDecoder, ReleaseZstdDecoder>;
using InflaterLease = Lease<Inflater, AcquireInflater, ReleaseInflater>;

}  // namespace quorvel::blobfmt
