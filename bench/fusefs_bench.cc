// The filesystem adapter over a mirror of an in-memory service: opening and
// walking a large directory listing, attributes and reads of mirrored
// content, as the FUSE host calls them (no kernel in the loop).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "cache/cache.h"
#include "cache/cache_parts.h"
#include "cache/content/blob_store.h"
#include "fusefs/fs.h"
#include "testing/cache_peer.h"
#include "testing/fake_source.h"

namespace quorvel::fusefs {
namespace {

constexpr int kChildren = 10000;
constexpr int64_t kNow = 1'700'000'000'000'000'000;

struct Adapter {
  Adapter() {
    char tmpl[] = "/tmp/quorvel-fusefs-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    src.Put(cache::FakeSource::Dir("/"));
    src.Put(cache::FakeSource::Dir("/d"));
    for (int i = 0; i < kChildren; i++)
      src.Put(cache::FakeSource::File("/d/f" + std::to_string(i), 0));
    content = std::string(1 << 20, 'x');
    api::Entry big = cache::FakeSource::File("/big", static_cast<int64_t>(content.size()));
    big.blob_oid = base::Sha256Hex(content);
    src.Put(big);
    cache::OpenOptions o;
    o.db_path = dir + "/meta.db";
    o.blob_dir = dir + "/blobs";
    o.clock = [] { return kNow; };  // a still clock: every row stays fresh
    auto c = cache::Cache::Open(&src, o);
    if (!c) abort();
    cache = std::move(*c);
    if (!cache->Seed(base::Context::Background())) abort();
    if (!PartsOf(*cache).blobs->StageBlob(*big.blob_oid, content)) abort();
    fs = FS::New(cache.get(), Options{});
  }
  ~Adapter() {
    fs.reset();
    (void)cache->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::string content;
  cache::FakeSource src;
  std::unique_ptr<cache::Cache> cache;
  std::unique_ptr<FS> fs;
};

Adapter& Shared() {
  static Adapter* a = new Adapter();
  return *a;
}

// Opendir builds the listing with every child's attributes; Readdir walks
// it in replies of about 100 entries, as the kernel asks.
void BM_ListLargeDirectory(benchmark::State& state) {
  Adapter& a = Shared();
  for (auto _ : state) {
    FS::OpenResult d = a.fs->Opendir("/d");
    if (d.err != 0) abort();
    int64_t off = 0;
    for (;;) {
      int room = 100;
      int64_t last = off;
      a.fs->Readdir(
          "/d",
          [&](std::string_view, const struct stat*, int64_t next) {
            if (room-- == 0) return false;
            last = next;
            return true;
          },
          off, d.fh);
      if (last == off) break;
      off = last;
    }
    a.fs->Releasedir("/d", d.fh);
  }
  state.SetItemsProcessed(state.iterations() * kChildren);
}
BENCHMARK(BM_ListLargeDirectory)->Unit(benchmark::kMillisecond);

void BM_GetattrFresh(benchmark::State& state) {
  Adapter& a = Shared();
  int i = 0;
  struct stat st;
  for (auto _ : state) {
    if (a.fs->Getattr("/d/f" + std::to_string(i++ % kChildren), &st, FS::kNoHandle) != 0) abort();
  }
}
BENCHMARK(BM_GetattrFresh)->ThreadRange(1, 4)->UseRealTime();

// 128 KiB reads through an open handle, the kernel's largest request.
void BM_ReadThroughHandle(benchmark::State& state) {
  Adapter& a = Shared();
  FS::OpenResult f = a.fs->Open("/big", O_RDONLY);
  if (f.err != 0) abort();
  std::vector<char> buf(128 << 10);
  int64_t off = 0;
  for (auto _ : state) {
    int n = a.fs->Read("/big", buf, off, f.fh);
    if (n < 0) abort();
    off = n == 0 ? 0 : off + n;
  }
  a.fs->Release("/big", f.fh);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_ReadThroughHandle);

}  // namespace
}  // namespace quorvel::fusefs
