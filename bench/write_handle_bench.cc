// Write handles: committing new content locally (hash, store in the blob
// store, queue the change). Nothing ships the journal here.
//
// What to compare: BM_CommitLarge's bytes per second against BM_Split's
// (content_bench.cc); the commit adds staging every chunk (written and
// synced) on top of splitting.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "cache/cache.h"
#include "cache/cache_parts.h"
#include "cache/write/write_handle.h"
#include "testing/cache_peer.h"
#include "testing/fake_source.h"

namespace quorvel::cache {
namespace {

// A cache in a private directory, removed at the end.
class BenchCache {
 public:
  BenchCache() {
    char tmpl[] = "/tmp/quorvel-write-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir_ = tmpl;
    OpenOptions o;
    o.db_path = dir_ + "/repos/o/r/meta.db";
    o.blob_dir = dir_ + "/blobs";
    auto c = Cache::Open(&src_, o);
    if (!c) abort();
    cache_ = std::move(*c);
  }
  ~BenchCache() {
    (void)cache_->Close();
    cache_.reset();
    std::filesystem::remove_all(dir_);
  }
  Cache& cache() { return *cache_; }

 private:
  std::string dir_;
  FakeSource src_;
  std::unique_ptr<Cache> cache_;
};

// Create, write 4 KiB, close: one new small file per iteration. The paths
// cycle through 1000 names, so coalescing keeps the journal at 1000 rows.
void BM_CommitSmall(benchmark::State& state) {
  BenchCache bc;
  const base::Context ctx = base::Context::Background();
  std::string data(4096, 'x');
  int64_t i = 0;
  for (auto _ : state) {
    std::memcpy(data.data(), &i, sizeof i);  // new content each time
    auto c =
        bc.cache().Create("/d" + std::to_string(i % 10) + "/f" + std::to_string(i % 1000), 0644);
    if (!c || !c->handle->WriteAt(data, 0) || !c->handle->Close()) abort();
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitSmall);

// The commit of a 256 MiB file: hash, split, stage every chunk, queue.
// Before each commit one byte in every 128 KiB is changed (untimed), so
// every chunk is new and really staged.
void BM_CommitLarge(benchmark::State& state) {
  constexpr size_t kSize = 256 << 20;
  BenchCache bc;
  // The journal is not drained here; a stopping write-back does not hold
  // the commit at the staged-bytes mark.
  PartsOf(bc.cache()).writeback->Stop();
  const base::Context ctx = base::Context::Background();
  std::string data(kSize, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  auto c = bc.cache().Create("/big", 0644);
  if (!c || !c->handle->WriteAt(data, 0)) abort();
  uint8_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    round++;
    for (size_t off = 0; off < kSize; off += 128 << 10) {
      char b = static_cast<char>(data[off] ^ round);
      if (!c->handle->WriteAt(std::string_view(&b, 1), static_cast<int64_t>(off))) abort();
    }
    state.ResumeTiming();
    if (!c->handle->Commit(ctx)) abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
  if (!c->handle->Close()) abort();
}
BENCHMARK(BM_CommitLarge)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel::cache
