#include "blobfmt/codec_pool.h"

#include <mutex>
#include <vector>

namespace quorvel::blobfmt {
namespace {

// Idle contexts kept per pool; more concurrent calls make extra contexts
// that are freed when returned.
constexpr size_t kMaxIdle = 16;

template <class T>
class Pool {
 public:
  T Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    T v = std::move(idle_.back());
    idle_.pop_back();
    return v;
  }
  void Put(T v) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(v));
  }

 private:
  std::mutex mu_;
  std::vector<T> idle_;  // guarded by mu_
};

Pool<ZstdEncoder>& Encoders() {
  static auto* p = new Pool<ZstdEncoder>();
  return *p;
}
Pool<ZstdDecoder>& Decoders() {
  static auto* p = new Pool<ZstdDecoder>();
  return *p;
}
Pool<Inflater>& Inflaters() {
  static auto* p = new Pool<Inflater>();
  return *p;
}

}  // namespace

void CCtxDeleter::operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
void DCtxDeleter::operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
void InflaterDeleter::operator()(z_stream* z) const {
  inflateEnd(z);
  delete z;
}

ZstdEncoder AcquireZstdEncoder() {
  if (ZstdEncoder c = Encoders().Take()) return c;
  ZstdEncoder c(ZSTD_createCCtx());
  if (!c) return nullptr;
  // Level 1 is the fastest of the standard levels; nbWorkers 0 keeps the
  // work on the calling thread.
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_nbWorkers, 0);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 1);
  return c;
}

void ReleaseZstdEncoder(ZstdEncoder c) {
  ZSTD_CCtx_reset(c.get(), ZSTD_reset_session_only);
  Encoders().Put(std::move(c));
}

ZstdDecoder AcquireZstdDecoder() {
  if (ZstdDecoder d = Decoders().Take()) return d;
  return ZstdDecoder(ZSTD_createDCtx());
}

void ReleaseZstdDecoder(ZstdDecoder d) {
  ZSTD_DCtx_reset(d.get(), ZSTD_reset_session_only);
  Decoders().Put(std::move(d));
}

Inflater AcquireInflater() {
  if (Inflater z = Inflaters().Take()) return z;
  auto* z = new z_stream{};
  if (inflateInit2(z, -MAX_WBITS) != Z_OK) {
    delete z;
    return nullptr;
  }
  return Inflater(z);
}

void ReleaseInflater(Inflater z) {
  if (inflateReset(z.get()) != Z_OK) return;  // dropped: freed by the deleter
  Inflaters().Put(std::move(z));
}

}  // namespace quorvel::blobfmt
