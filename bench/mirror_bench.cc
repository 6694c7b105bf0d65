// The metadata mirror under an in-memory service: fresh lookups, listings
// served from the mirror and the initial seeding.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/cache_parts.h"
#include "testing/cache_peer.h"
#include "testing/fake_source.h"

namespace quorvel::cache {
namespace {

// Rows are stamped with this value and the cache's clock returns it too, so their age stays zero
// however long a run lasts.
constexpr int64_t kNow = 1'700'000'000'000'000'000;

// Owns the directory it is given and deletes it at the end. The cache keeps working against the
// address of src, so src is declared before cache and therefore destroyed after it.
struct Mirror {
  explicit Mirror(const std::string& dir) : dir_(dir) {
    OpenOptions o;
    o.db_path = dir + "/meta.db";
    o.blob_dir = dir + "/blobs";
    o.clock = [] { return kNow; };  // a still clock: every row stays fresh
    auto c = Cache::Open(&src, o);
    if (!c) abort();
    cache = std::move(*c);
  }
  ~Mirror() {
    (void)cache->Close();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  FakeSource src;
  std::unique_ptr<Cache> cache;
};

std::string TempDir() {
  char tmpl[] = "/tmp/quorvel-mirror-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  return tmpl;
}

constexpr int kFiles = 1000;

// Built on first use. Initialization of a function-local static runs once even when several
// benchmark threads arrive together, so the threaded runs share one filled mirror.
Mirror& LookupMirror() {
  static Mirror* m = [] {
    auto* mirror = new Mirror(TempDir());
    for (int i = 0; i < kFiles; i++) {
      // Writes the row straight into the mirror, bypassing the service, which keeps src's call
      // count at zero for the check in BM_LookupFresh.
      if (!PartsOf(*mirror->cache)
               .mirror->ApplyOne(kNow, FakeSource::File("/d/f" + std::to_string(i), 100)))
        abort();
    }
    return mirror;
  }();
  return *m;
}

void BM_LookupFresh(benchmark::State& state) {
  Mirror& m = LookupMirror();
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; i++) paths.push_back("/d/f" + std::to_string(i));
  base::Context ctx = base::Context::Background();
  // Threads start 7 paths apart (thread 3 begins at /d/f21) so that they do not all ask for the
  // same row in step; the modulo wraps each one at 1000.
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto n = m.cache->Lookup(ctx, paths[i++ % paths.size()]);
    if (!n) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(n);
  }
  if (m.src.TotalCalls() != 0) state.SkipWithError("fresh lookups reached the service");
}
BENCHMARK(BM_LookupFresh)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_ReaddirMirror(benchmark::State& state) {
  constexpr int kChildren = 10000;
  Mirror m(TempDir());
  api::ListResponse l;
  l.path = "/big";
  l.entry = FakeSource::Dir("/big");
  for (int i = 0; i < kChildren; i++)
    l.children.push_back(FakeSource::File("/big/f" + std::to_string(i), 10));
  // One listing carries all 10000 children, and it is applied before the timed loop.
  if (!PartsOf(*m.cache).mirror->ApplyListing("/big", l, kNow)) abort();
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto kids = m.cache->Readdir(ctx, "/big");
    if (!kids || kids->size() != kChildren) state.SkipWithError("readdir failed");
    benchmark::DoNotOptimize(kids);
  }
  if (m.src.TotalCalls() != 0) state.SkipWithError("listing reached the service");
  state.SetItemsProcessed(state.iterations() * kChildren);
}
BENCHMARK(BM_ReaddirMirror)->Unit(benchmark::kMillisecond);

void BM_Seed(benchmark::State& state) {
  constexpr int kEntries = 100000;
  constexpr int kPage = 1000;
  std::vector<api::TreePage> pages;
  for (int i = 0; i < kEntries; i++) {
    if (i % kPage == 0) pages.emplace_back();
    // Every hundredth entry is a directory, followed by its 99 files: i = 200 gives /d2, i = 201
    // gives /d2/f201. A parent thus always precedes its children.
    api::Entry e =
        i % 100 == 0
            ? FakeSource::Dir("/d" + std::to_string(i / 100))
            : FakeSource::File("/d" + std::to_string(i / 100) + "/f" + std::to_string(i), 4096);
    e.mtime = e.atime = e.ctime = e.crtime = "2024-05-06T07:08:09.123456789Z";
    pages.back().entries.push_back(std::move(e));
    // The last entry of a page names the next: i = 999 sets "p1". The final page gets no cursor,
    // which ends the listing.
    if (i % kPage == kPage - 1 && i + 1 < kEntries)
      pages.back().next_cursor = "p" + std::to_string(i / kPage + 1);
  }
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    // Seeding needs an empty mirror, so each iteration opens a new one off the clock.
    state.PauseTiming();
    auto m = std::make_unique<Mirror>(TempDir());
    m->src.SetTreePagesOnce(pages);
    state.ResumeTiming();
    if (!m->cache->Seed(ctx)) state.SkipWithError("seed failed");
    // Closing the cache and deleting its directory stay untimed; timing resumes before the
    // iteration ends because the next one begins by pausing it.
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Seed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel::cache
