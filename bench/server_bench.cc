// quorvel-server throughput: tree pages of a 100,000-entry repository and
// snapshot batches of 256 small files, each over HTTP on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "api/blob_frame.h"
#include "base/sha256.h"
#include "server/server.h"
#include "server/store.h"

namespace {

using nlohmann::json;
using quorvel::server::Change;
using quorvel::server::Server;
using quorvel::server::Store;

// A running server over a store in its own temporary directory, with one seeded repository and a
// token that may read and write it. The server gets only a raw pointer to the store, so the store
// must outlive it.
struct Env {
  std::string dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Server> server;
  std::string token;

  explicit Env(int entries) {
    char tmpl[] = "/tmp/qvserver-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    store = std::move(*Store::Open(dir + "/data"));
    (void)store->CreateRepo("bench", "r");
    token = *store->CreateToken("bench", {"repo:read", "repo:write"});
    auto repo = *store->AdminRepo("bench", "r");
    int64_t snap = *store->SnapshotId(repo.id, "");
    std::vector<Change> changes;
    int per_dir = 100;
    // The batch stops at one change fewer than `entries`. For 100,000 that is 99,999: /d0 to /d998
    // bring 100 changes each, the directory and 99 files, and /d999 brings itself and 98 files.
    // For 1 the loop adds nothing.
    for (int i = 0; changes.size() + 1 < static_cast<size_t>(entries); ++i) {
      Change d;
      d.path = "/d" + std::to_string(i);
      d.kind = "dir";
      // The directory goes into the batch ahead of the files under it.
      changes.push_back(d);
      for (int j = 0; j < per_dir - 1 && changes.size() + 1 < static_cast<size_t>(entries); ++j) {
        Change f;
        f.path = d.path + "/f" + std::to_string(j);
        f.kind = "file";
        changes.push_back(f);
      }
    }
    (void)store->ApplyBatch(repo.id, snap, changes, {"seed", "bench"});
    server = std::move(*Server::Start(store.get(), {}));
  }
  ~Env() {
    // The server goes first because it points into the store, and the directory last, once nothing
    // has its files open.
    server.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + token}}; }
};

// The library calls this function several times with different iteration counts. A static Env is
// seeded once for the whole process, and outside the timed loop.
void BM_ServerTreePages(benchmark::State& state) {
  static Env env(100000);
  httplib::Client cli("127.0.0.1", env.server->port());
  std::string cursor;
  int64_t entries = 0;
  for (auto _ : state) {
    std::string url = "/api/repos/bench/r/fs/tree?limit=1000";
    if (!cursor.empty()) url += "&cursor=" + cursor;
    auto r = cli.Get(url.c_str(), env.Auth());
    if (!r || r->status != 200) {
      state.SkipWithError("tree request failed");
      break;
    }
    json page = json::parse(r->body);
    entries += static_cast<int64_t>(page["entries"].size());
    // A null cursor marks the last page. Clearing it makes the next request start again at the
    // first page, so the loop can run for more iterations than the tree has pages.
    cursor = page["nextCursor"].is_null() ? "" : page["nextCursor"].get<std::string>();
  }
  // kIsRate divides by the measured time, which UseRealTime makes wall-clock time. CPU time would
  // leave out what the client spends waiting for the server.
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerTreePages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerSnapshotBatch256(benchmark::State& state) {
  static Env env(1);
  httplib::Client cli("127.0.0.1", env.server->port());
  std::vector<quorvel::api::InlineBlob> blobs;
  for (int i = 0; i < 256; ++i) {
    std::string content = "small file number " + std::to_string(i) + "\n";
    blobs.push_back({quorvel::base::Sha256Hex(content), content});
  }
  // The contents are uploaded once, before timing starts. The loop then measures only snapshots
  // that refer to these blobs by id.
  auto up = cli.Post("/api/repos/bench/r/fs/blobs/batch", env.Auth(),
                     quorvel::api::EncodeBlobFrames(blobs), "application/vnd.quorvel.blobs");
  if (!up || up->status != 200) {
    state.SkipWithError("blob upload failed");
    return;
  }
  static int64_t batch = 0;  // the function runs several times on one Env
  for (auto _ : state) {
    json entries = json::array();
    for (int i = 0; i < 256; ++i) {
      entries.push_back({{"path", "/b" + std::to_string(batch) + "/f" + std::to_string(i)},
                         {"kind", "file"},
                         {"oid", blobs[i].oid},
                         {"size", blobs[i].data.size()},
                         {"mode", 0644},
                         {"expectedOid", ""}});
    }
    // Each request gets paths of its own, /b0/f0 to /b0/f255 and then /b1/f0 onwards, even across
    // calls of this function.
    ++batch;
    auto r = cli.Post("/api/repos/bench/r/fs/snapshot", env.Auth(),
                      json{{"entries", entries}, {"message", "bench"}}.dump(), "application/json");
    if (!r || r->status != 200) {
      static std::string why;
      // Without a reply there is no body to show, so the transport's error is used instead.
      why = "snapshot request failed: " + (r ? r->body : httplib::to_string(r.error()));
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * 256),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerSnapshotBatch256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
