/*
 * Drives the prefetcher against a fake source, with the blob store and mirror of an opened cache,
 * and checks which ids are requested, how they are grouped, what is stored and what is logged.
 * Some tests use the cache's own prefetcher; others build a second one over the same parts, which
 * allows a tiny queue and offers made before Start. Fetches run on worker threads, so a test waits
 * before it checks: for ids to leave the in-flight set when it made the offers itself, for stored
 * blobs when a background thread makes them.
 */
#include "cache/prefetch/prefetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "blobfmt/container.h"
#include "blobfmt/test_util.h"
#include "cache/content/content_reader.h"
#include "testing/cache_peer.h"
#include "testing/content_test_util.h"

namespace quorvel::cache {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// A well-formed id that passes the offer checks but has no blob at the fake source, so fetching it
// stores nothing.
std::string Id(int i) { return base::Sha256Hex("missing " + std::to_string(i)); }

class PrefetcherTest : public ContentTest {
 public:
  // The size is taken as given, not measured, so an entry may claim a size that differs from its
  // blob's.
  static api::Entry FileWith(const std::string& path, const std::string& oid, int64_t size) {
    api::Entry e = FakeSource::File(path, size);
    e.blob_oid = oid;
    return e;
  }
  // Every id asked for in any batch.
  std::set<std::string> Asked() {
    // The set merges repeats and batch borders; a test that depends on those reads Batches
    // directly.
    std::set<std::string> out;
    for (const auto& b : src_.Batches()) out.insert(b.begin(), b.end());
    return out;
  }
  // The ids of a fetched batch are released after its blobs are staged and its failures logged, so
  // both can be checked once this returns true. An id that was not offered yet counts as idle too,
  // so the offers must come first.
  static bool Idle(Prefetcher& p, const std::vector<std::string>& ids) {
    return Eventually([&] {
      for (const auto& id : ids) {
        if (p.InFlight(id)) return false;
      }
      return true;
    });
  }
};

TEST_F(PrefetcherTest, ReadaheadOffersSmallFilesOnly) {
  OpenOptions o = Options();
  o.readahead = true;
  Cache* c = Open(o);
  ASSERT_NE(c, nullptr);
  const std::string small = src_.PutContent(std::string(100, 's'));
  // This is exactly kMaxBlobSize and still accepted, since only greater sizes are refused; the
  // next blob is one byte over.
  const std::string limit = src_.PutContent(std::string(262144, 'l'));
  const std::string big = src_.PutContent(std::string(262145, 'b'));
  api::Entry no_blob = FakeSource::File("/empty", 0);
  api::Entry dir = FakeSource::Dir("/d");
  // The directory and the link carry blob ids, so that only their kind keeps them out.
  dir.blob_oid = src_.PutContent("dir");
  api::Entry link = FakeSource::Make("/l", "symlink");
  link.blob_oid = src_.PutContent("link");
  PartsOf(*c).prefetcher->Readahead({FileWith("/small", small, 100),
                                     FileWith("/limit", limit, 262144),
                                     FileWith("/big", big, 262145), no_blob, dir, link});
  // Readahead marks its ids in flight before it returns, so this wait cannot pass ahead of the
  // offers.
  ASSERT_TRUE(Idle(*PartsOf(*c).prefetcher, {small, limit}));
  EXPECT_EQ(Asked(), (std::set<std::string>{small, limit}));
  EXPECT_TRUE(PartsOf(*c).blobs->HasBlob(small));
  EXPECT_TRUE(PartsOf(*c).blobs->HasBlob(limit));
  EXPECT_EQ(src_.ReadBlobCalls(), 0);
  // Present blobs are not offered again.
  EXPECT_FALSE(PartsOf(*c).prefetcher->Offer(small, 100, false));
}

TEST_F(PrefetcherTest, WithReadaheadOffOnlyPrefetchWarms) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string a = src_.PutContent("aaa");
  const std::string big = src_.PutContent(std::string(262145, 'b'));
  // With readahead off the call returns before making an offer, so the two checks below need no
  // wait.
  PartsOf(*c).prefetcher->Readahead({FileWith("/a", a, 3)});
  EXPECT_FALSE(PartsOf(*c).prefetcher->InFlight(a));
  EXPECT_EQ(PartsOf(*c).prefetcher->Queued(), 0u);

  ASSERT_TRUE(PartsOf(*c).mirror->ApplyOne(now_, FileWith("/a", a, 3)).has_value());
  ASSERT_TRUE(PartsOf(*c).mirror->ApplyOne(now_, FileWith("/big", big, 262145)).has_value());
  c->Prefetch();
  // The warm-up offers from its own thread, so the id may not be in flight yet when Prefetch
  // returns. Idle alone could pass too early; the stored blob is awaited first.
  ASSERT_TRUE(Eventually([&] { return PartsOf(*c).blobs->HasBlob(a); }));
  ASSERT_TRUE(Idle(*PartsOf(*c).prefetcher, {a}));
  EXPECT_EQ(Asked(), (std::set<std::string>{a}));
}

// The first cold open of a small file offers the small files named after
// it in its folder; the folder is offered again only for a cold open
// outside what its last offer covered, or once the interval has passed.
TEST_F(PrefetcherTest, ColdOpenOffersItsFolderOnce) {
  OpenOptions o = Options();
  o.readahead = true;
  Cache* c = Open(o);
  ASSERT_NE(c, nullptr);
  std::map<std::string, std::string> id;
  for (std::string name : {"a", "b", "c", "d", "x"}) id[name] = src_.PutContent("content " + name);
  const std::string big = src_.PutContent(std::string(262145, 'e'));
  const std::string manifest = src_.PutContent("not read");
  Mirror& m = *PartsOf(*c).mirror;
  for (std::string d : {"/d", "/other"})
    ASSERT_TRUE(m.ApplyOne(now_, FakeSource::Dir(d)).has_value());
  for (std::string name : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(m.ApplyOne(now_, FileWith("/d/" + name, id[name], 9)).has_value());
  }
  ASSERT_TRUE(m.ApplyOne(now_, FileWith("/d/e", big, 262145)).has_value());
  // Small by size, but its blob id is that of a manifest, which a folder offer must leave out.
  api::Entry chunked = FileWith("/d/f", manifest, 9);
  chunked.encoding = "chunked";
  ASSERT_TRUE(m.ApplyOne(now_, chunked).has_value());
  ASSERT_TRUE(m.ApplyOne(now_, FileWith("/other/x", id["x"], 9)).has_value());
  Prefetcher& p = *PartsOf(*c).prefetcher;
  // A failed ASSERT in these lambdas ends only the lambda, not the test.
  auto open = [&](const std::string& path) {
    auto n = c->Lookup(ctx_, path);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    auto r = c->OpenContent(ctx_, *n);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  // Deletes the stored file directly, which makes the next open of that name a cold one.
  auto forget = [&](const std::string& name) {
    ASSERT_EQ(unlink(PartsOf(*c).blobs->BlobPath(id[name]).c_str()), 0);
  };

  // The offer starts after "b": c and d are queued, a sorts before it, e is too large, f is
  // chunked and x is in another folder. The folder worker does this in the background, hence the
  // wait for d's blob before Idle.
  open("/d/b");
  ASSERT_TRUE(Eventually([&] { return PartsOf(*c).blobs->HasBlob(id["d"]); }));
  ASSERT_TRUE(Idle(p, {id["c"], id["d"]}));
  EXPECT_EQ(p.FolderOffers(), 1u);
  // The folder offer excludes b itself; its id is here because the open asked for it.
  EXPECT_EQ(Asked(), (std::set<std::string>{id["b"], id["c"], id["d"]}));
  EXPECT_EQ(src_.ReadBlobCalls(), 0);

  // Within what the offer covered: only the file itself is fetched.
  forget("d");
  // The last offer has first "b", and "d" is covered whether that offer is still marked running or
  // has recorded "d" as its last name. The clock has not moved, so the interval has not passed
  // either.
  open("/d/d");
  EXPECT_EQ(p.FolderOffers(), 1u);
  // Before it: offered again (what is here is not asked for).
  open("/d/a");
  EXPECT_EQ(p.FolderOffers(), 2u);
  // Opening a file that is here offers nothing.
  open("/d/c");
  EXPECT_EQ(p.FolderOffers(), 2u);
  // After the interval the folder is offered again.
  now_ += Prefetcher::kFolderIntervalNs;
  forget("c");
  open("/d/c");
  EXPECT_EQ(p.FolderOffers(), 3u);
  ASSERT_TRUE(Idle(p, {id["d"]}));
  std::set<std::string> asked = Asked();
  EXPECT_FALSE(asked.contains(big));
  EXPECT_FALSE(asked.contains(manifest));
  EXPECT_FALSE(asked.contains(id["x"]));
  EXPECT_EQ(src_.ReadBlobCalls(), 0);
}

TEST_F(PrefetcherTest, OffersAreQueuedOnce) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  Prefetcher p(&src_, PartsOf(*c).blobs.get(), PartsOf(*c).mirror.get(), PartsOf(*c).env, true,
               16);  // not started: offers stay queued
  const std::string a = Id(1), b = Id(2);
  p.Readahead({FileWith("/x/a", a, 10), FileWith("/x/b", b, 10)});
  // The same blob under another path is dropped, because the in-flight set is keyed by blob id.
  p.Readahead({FileWith("/y/a", a, 10)});
  EXPECT_FALSE(p.Offer(b, 10, true));
  EXPECT_EQ(p.Queued(), 2u);
  EXPECT_TRUE(p.InFlight(a));
  EXPECT_FALSE(p.Offer("", 10, false));
  EXPECT_FALSE(p.Offer("not-an-id", 10, false));
}

TEST_F(PrefetcherTest, AFullQueueDropsReadaheadOffers) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  Prefetcher p(&src_, PartsOf(*c).blobs.get(), PartsOf(*c).mirror.get(), PartsOf(*c).env, true, 2);
  EXPECT_TRUE(p.Offer(Id(1), 1, false));
  EXPECT_TRUE(p.Offer(Id(2), 1, false));
  // The id enters the in-flight set before the push is tried and is taken out again when the queue
  // is full.
  EXPECT_FALSE(p.Offer(Id(3), 1, false));
  EXPECT_FALSE(p.InFlight(Id(3)));  // free to be offered later
}

TEST_F(PrefetcherTest, Batching) {
  struct Case {
    const char* name;
    int offers;
    int64_t size;
    std::vector<size_t> batch_sizes;
  } cases[] = {
      {"small offers share one batch", 10, 100, {10}},
      // 16 * (262144 + 72) reaches 4 MiB: the batch closes there.
      {"split at the size estimate", 20, 262144, {16, 4}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    Cache* c = Open();
    ASSERT_NE(c, nullptr);
    // Declared inside the loop, so it is destroyed before the next round's TearDown, as it points
    // into the cache's parts.
    Prefetcher p(&src_, PartsOf(*c).blobs.get(), PartsOf(*c).mirror.get(), PartsOf(*c).env, true,
                 64);
    const size_t before = src_.Batches().size();
    std::vector<std::string> ids;
    for (int i = 0; i < k.offers; i++) {
      ids.push_back(Id(i));
      ASSERT_TRUE(p.Offer(ids.back(), k.size, false));
    }
    // Everything is queued before the workers start, so the grouping does not depend on how fast
    // the offers are made.
    p.Start();
    ASSERT_TRUE(src_.WaitBatches(before + k.batch_sizes.size()));
    ASSERT_TRUE(Idle(p, ids));
    p.Stop();
    std::vector<size_t> sizes;
    auto batches = src_.Batches();
    for (size_t i = before; i < batches.size(); i++) sizes.push_back(batches[i].size());
    EXPECT_EQ(sizes, k.batch_sizes);
  }
}

TEST_F(PrefetcherTest, BatchAnswers) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string good = src_.PutContent("good content");
  const std::string omitted = Id(1);
  // Stored under the hash of "real" but holding other bytes, so verification against the id fails.
  const std::string forged = src_.PutBlob(base::Sha256Hex("real"), "forged");
  Prefetcher p(&src_, PartsOf(*c).blobs.get(), PartsOf(*c).mirror.get(), PartsOf(*c).env, true, 16);
  for (const auto& id : {good, omitted, forged}) ASSERT_TRUE(p.Offer(id, 10, false));
  p.Start();
  ASSERT_TRUE(Idle(p, {good, omitted, forged}));
  EXPECT_TRUE(PartsOf(*c).blobs->HasBlob(good));
  EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(omitted));
  EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(forged));
  // The omitted id leaves no log line, since only blobs present in the reply are examined; its
  // in-flight mark is still released, because that goes by the requests.
  EXPECT_THAT(Logs(),
              ElementsAre(HasSubstr("quorvel-fs: prefetch blob " + forged + " rejected: ")));
  // The omitted id may be offered again; the rejected one is fetched on demand.
  EXPECT_TRUE(p.Offer(omitted, 10, false));
  src_.PutBlob(forged, "real");
  auto fd = PartsOf(*c).blobs->OpenBlob(ctx_, forged);
  EXPECT_TRUE(fd.has_value());
  p.Stop();
}

// A batch answer is decoded only within the size the mirror expects for
// each blob: a longer one, or a container declaring more, is refused.
TEST_F(PrefetcherTest, AnswersLargerThanExpectedAreRefused) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string plain(5000, 'p');
  const std::string longer = src_.PutContent(plain);
  const std::string bomb = base::Sha256Hex(std::string(100, 'z'));
  // The id matches the 100 body bytes and the body is short, so only the declared size of
  // 536870912 gives it away, before anything is decoded.
  src_.PutBlob(bomb, blobfmt::testing::Container(blobfmt::Codec::kStored, uint64_t{1} << 29,
                                                 std::string(100, 'z')));
  Prefetcher p(&src_, PartsOf(*c).blobs.get(), PartsOf(*c).mirror.get(), PartsOf(*c).env, true, 16);
  ASSERT_TRUE(p.Offer(longer, 100, false));
  ASSERT_TRUE(p.Offer(bomb, 100, false));
  p.Start();
  ASSERT_TRUE(Idle(p, {longer, bomb}));
  EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(longer));
  EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(bomb));
  EXPECT_THAT(Logs(), UnorderedElementsAreArray(
                          {"quorvel-fs: prefetch blob " + longer +
                               " refused: more than 4212 bytes for an object of 100",
                           "quorvel-fs: prefetch blob " + bomb +
                               " refused: container declares 536870912 bytes, expected 100"}));
  p.Stop();
}

TEST_F(PrefetcherTest, FailedBatchIsLoggedAndReleased) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  src_.SetBlobError(base::Error("fake: down"));
  Prefetcher p(&src_, PartsOf(*c).blobs.get(), PartsOf(*c).mirror.get(), PartsOf(*c).env, true, 16);
  ASSERT_TRUE(p.Offer(Id(1), 10, false));
  p.Start();
  // A failed call releases its ids too, and does so after logging.
  ASSERT_TRUE(Idle(p, {Id(1)}));
  EXPECT_THAT(Logs(), ElementsAre("quorvel-fs: prefetch batch failed (ignored): fake: down"));
}

TEST_F(PrefetcherTest, PrefetchWaitsForRoomAndQueuesEverything) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < 60; i++) {
    ids.push_back(src_.PutContent("file " + std::to_string(i)));
    ASSERT_TRUE(PartsOf(*c)
                    .mirror->ApplyOne(now_, FileWith("/f" + std::to_string(i), ids.back(), 6))
                    .has_value());
  }
  Prefetcher p(&src_, PartsOf(*c).blobs.get(), PartsOf(*c).mirror.get(), PartsOf(*c).env, true,
               4);  // far fewer slots than files
  // Start must come first: Prefetch does nothing while the pool is not running.
  p.Start();
  p.Prefetch();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& id : ids) {
      if (!PartsOf(*c).blobs->HasBlob(id)) return false;
    }
    return true;
  }));
  EXPECT_THAT(Asked(), UnorderedElementsAreArray(ids));
  p.Stop();
}

// A warm-up that has finished does not block the next one: a later call
// warms what the mirror gained since.
TEST_F(PrefetcherTest, PrefetchAfterAFinishedWarmUpWarmsAgain) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string a = src_.PutContent("first"), b = src_.PutContent("second");
  ASSERT_TRUE(PartsOf(*c).mirror->ApplyOne(now_, FileWith("/a", a, 5)).has_value());
  Prefetcher p(&src_, PartsOf(*c).blobs.get(), PartsOf(*c).mirror.get(), PartsOf(*c).env, false,
               16);
  p.Start();
  p.Prefetch();
  ASSERT_TRUE(Eventually([&] { return PartsOf(*c).blobs->HasBlob(a); }));
  // The first warm-up read its whole list before it offered "a", so it cannot include "b"; only a
  // second one can fetch it.
  ASSERT_TRUE(PartsOf(*c).mirror->ApplyOne(now_, FileWith("/b", b, 6)).has_value());
  // Called until the first warm-up has ended; each call while it runs does
  // nothing.
  EXPECT_TRUE(Eventually([&] {
    p.Prefetch();
    return PartsOf(*c).blobs->HasBlob(b);
  }));
  p.Stop();
}

// A warm-up offer waiting for room returns when the prefetcher stops, and
// its id is released. Every fetch is held at a gate so the queue stays full.
TEST_F(PrefetcherTest, ConcurrentStopReleasesWaitingOffer) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  src_.SetBlobHook([&](std::string_view op, const std::vector<std::string>&) {
    if (op != "GetBlobsInline") return;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  });
  Prefetcher p(&src_, PartsOf(*c).blobs.get(), PartsOf(*c).mirror.get(), PartsOf(*c).env, true, 1);
  p.Start();
  std::atomic<int> refused_at{-1};
  std::thread offerer([&] {
    // More offers than can be taken in: three batches of 16 and one queue slot hold 49, so the
    // offer with index 49 waits.
    for (int i = 0; i < 200; i++) {
      if (!p.Offer(Id(i), 262144, true)) {
        refused_at = i;
        return;
      }
    }
  });
  // Three batches (of 16 each, normally) are held in fetch and the queue is
  // full: the next offer waits.
  ASSERT_TRUE(src_.WaitBatches(3));
  ASSERT_TRUE(Eventually([&] { return p.Queued() == 1; }));
  EXPECT_EQ(refused_at.load(), -1);

  // Stop joins workers that are held at the gate, so it needs its own thread. The offerer must
  // return while the gate is still shut.
  std::thread stopper([&] { p.Stop(); });
  offerer.join();
  // Everything before the refused offer is held in a batch or queued.
  size_t held = 1;
  for (const auto& b : src_.Batches()) held += b.size();
  ASSERT_EQ(refused_at.load(), static_cast<int>(held));
  EXPECT_FALSE(p.InFlight(Id(refused_at.load())));
  {
    std::lock_guard<std::mutex> l(mu);
    open = true;
  }
  cv.notify_all();
  stopper.join();
}

}  // namespace
}  // namespace quorvel::cache
