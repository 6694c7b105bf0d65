// Throughput of content encoding: hashing, chunking, the compression choice
// and decoding. Each benchmark reports bytes per second of plaintext.
//
// What to compare: BM_Split against BM_Sha256 (the splitter hashes every
// chunk, so SHA-256 is its floor), BM_MaybeEncodeRandom against
// BM_CompressZstd64K (random input must stop after the 64 KiB sample).
// Run with --benchmark_filter='BM_(Sha|Split|MaybeEncode|CompressZstd64K|DecodeZstd)'.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "base/io.h"
#include "base/sha256.h"
#include "blobfmt/decode.h"
#include "blobfmt/encode.h"
#include "chunk/split.h"

namespace quorvel {
namespace {

const std::string& RandomData(size_t n) {
  static std::string* data = [] {
    auto* s = new std::string(256 << 20, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= s->size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(s->data() + i, &v, 8);
    }
    return s;
  }();
  static std::string prefix;  // the first n bytes, for the smaller inputs
  if (n == data->size()) return *data;
  if (prefix.size() != n) prefix = data->substr(0, n);
  return prefix;
}

// Log-like lines: words from a small vocabulary and numbers.
const std::string& TextData() {
  static std::string* text = [] {
    static const char* words[] = {"alpha",  "request", "served", "from",   "cache", "blob",
                                  "mirror", "journal", "flush",  "status", "ok",    "path",
                                  "/srv",   "user",    "read",   "write",  "bytes", "error"};
    auto* s = new std::string();
    std::mt19937_64 rng(7);
    while (s->size() < (8u << 20)) {
      *s += std::to_string(1700000000 + rng() % 100000);
      for (int w = 0; w < 8; ++w) {
        *s += ' ';
        *s += words[rng() % std::size(words)];
      }
      *s += " n=" + std::to_string(rng() % 10000) + "\n";
    }
    s->resize(8u << 20);
    return s;
  }();
  return *text;
}

void BM_Sha256(benchmark::State& state) {
  const std::string& data = RandomData(256 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256Sum(data));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

void BM_Split(benchmark::State& state) {
  const std::string& data = RandomData(256 << 20);
  size_t chunks = 0;
  for (auto _ : state) {
    base::StringReader r(data);
    auto m = chunk::Split(r, [](std::string_view, std::string_view) -> base::Status { return {}; });
    chunks = m->chunks.size();
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond);

void BM_MaybeEncodeText(benchmark::State& state) {
  const std::string& data = TextData();
  size_t out = 0;
  for (auto _ : state) out = blobfmt::MaybeEncode(data).size();
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(out);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_MaybeEncodeText)->Unit(benchmark::kMillisecond);

// The decision alone: random input fails the sample and the caller sends its
// own buffer (ContainerFor returns nullopt).
void BM_MaybeEncodeRandom(benchmark::State& state) {
  const std::string& data = RandomData(8 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(blobfmt::ContainerFor(data));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_MaybeEncodeRandom)->Unit(benchmark::kMicrosecond);

// The same through the string-returning form, which copies the 8 MiB input.
void BM_MaybeEncodeRandomCopy(benchmark::State& state) {
  const std::string& data = RandomData(8 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(blobfmt::MaybeEncode(data));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_MaybeEncodeRandomCopy)->Unit(benchmark::kMicrosecond);

// The reference cost for BM_MaybeEncodeRandom: compressing 64 KiB of noise.
void BM_CompressZstd64K(benchmark::State& state) {
  const std::string sample = RandomData(8 << 20).substr(0, 64 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(blobfmt::CompressZstd(sample));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sample.size()));
}
BENCHMARK(BM_CompressZstd64K)->Unit(benchmark::kMicrosecond);

void BM_DecodeZstd(benchmark::State& state) {
  const std::string& data = TextData();
  const std::string encoded = blobfmt::MaybeEncode(data);
  for (auto _ : state) benchmark::DoNotOptimize(blobfmt::Decode(encoded));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DecodeZstd)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
