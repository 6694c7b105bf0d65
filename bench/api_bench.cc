// Service client figures: a request round trip over one reused loopback
// connection, and decoding of the replies that seeding and inline fetches
// receive in bulk.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "api/blob_frame.h"
#include "api/client.h"
#include "api/recording_server.h"
#include "api/repo_client.h"
#include "api/types.h"

namespace quorvel::api {
namespace {

// Times decoding and a client call on inputs prepared before each timed loop, so building them is
// not measured. TreePageText encodes a synthetic page for BM_DecodeTreePage to parse, and the
// frame benchmark pairs EncodeBlobFrames with DecodeBlobFrames in the same way. The round trip
// calls Statfs against a local RecordingServer that gives every request the same JSON reply.
std::string TreePageText(int entries) {
  TreePage page;
  for (int i = 0; i < entries; i++) {
    Entry e;
    e.id = fmt::format("e{}", i);
    e.path = fmt::format("/dir{}/file{}.txt", i / 100, i);
    e.parent_path = fmt::format("/dir{}", i / 100);
    e.name = fmt::format("file{}.txt", i);
    e.inode_id = fmt::format("i{}", i);
    e.kind = "file";
    e.mode = 0644;
    e.blob_oid = std::string(64, 'a');
    e.size = 1000 + i;
    e.nlink = 1;
    e.mtime = e.atime = e.ctime = e.crtime = "2024-01-02T03:04:05.123456789Z";
    page.entries.push_back(std::move(e));
  }
  page.next_cursor = "next";
  return EncodeJson(page);
}

void BM_DecodeTreePage(benchmark::State& state) {
  std::string text = TreePageText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = DecodeJson<TreePage>(text);
    benchmark::DoNotOptimize(page);
  }
  // Bytes count the encoded JSON, items count entries: with Arg(1000) each iteration adds 1000
  // items.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeTreePage)->Arg(1000);

void BM_DecodeBlobFrames(benchmark::State& state) {
  std::vector<InlineBlob> blobs;
  // Zero-padding the index to 64 digits gives each frame a distinct id as long as a hex SHA-256;
  // the payloads total 4,096,000 bytes.
  for (int i = 0; i < 1000; i++)
    blobs.push_back({fmt::format("{:064d}", i), std::string(4096, 'x')});
  std::string stream = EncodeBlobFrames(blobs);
  for (auto _ : state) {
    auto frames = DecodeBlobFrames(stream);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeBlobFrames);

void BM_StatfsRoundTrip(benchmark::State& state) {
  testing::RecordingServer server;
  server.OnRequest([](const testing::RecordedRequest&) {
    return testing::CannedReply{200, R"({"bytesUsed":1,"bytesFree":2})"};
  });
  auto client = Client::New(server.origin());
  RepoClient repo = client->Repo("o", "r");
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto st = repo.Statfs(ctx);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
// Wall time is used because the calling thread's CPU time would leave out its wait for the server.
BENCHMARK(BM_StatfsRoundTrip)->UseRealTime();

}  // namespace
}  // namespace quorvel::api
