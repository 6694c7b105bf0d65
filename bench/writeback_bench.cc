// The write-back journal: queuing local changes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "cache/cache.h"
#include "cache/cache_parts.h"
#include "cache/writeback/writeback.h"
#include "testing/cache_peer.h"
#include "testing/fake_source.h"

namespace quorvel::cache {
namespace {

// "meta" changes of distinct paths, one Enqueue each (one transaction:
// coalescing probe and row insert), on a single thread. The marks are
// lifted: nothing drains the journal here.
void BM_EnqueueMeta(benchmark::State& state) {
  char tmpl[] = "/tmp/quorvel-writeback-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  const std::string dir = tmpl;
  FakeSource src;
  OpenOptions o;
  o.db_path = dir + "/meta.db";
  o.blob_dir = dir + "/blobs";
  auto c = Cache::Open(&src, o);
  if (!c) abort();
  CacheParts& p = PartsOf(*(*c));
  WritebackMarks marks;
  marks.high_rows = marks.high_bytes = std::numeric_limits<int64_t>::max();
  Writeback wb(p.db.get(), p.journal.get(), p.env, marks);

  api::SnapshotEntry e;
  e.kind = "meta";
  e.mode = 0600;
  int64_t i = 0;
  for (auto _ : state) {
    e.path = "/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    i++;
    if (!wb.Enqueue(base::Context::Background(), e, 0, nullptr).has_value()) abort();
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*c)->Close();
  c->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnqueueMeta);

}  // namespace
}  // namespace quorvel::cache
