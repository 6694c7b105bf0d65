#include "cache/writeback/blob_upload.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "blobfmt/container.h"
#include "blobfmt/decode.h"
#include "blobfmt/encode.h"
#include "blobfmt/test_util.h"
#include "chunk/manifest.h"
#include "testing/cache_peer.h"
#include "testing/content_test_util.h"
#include "testing/latch.h"

namespace quorvel::cache {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

std::string Random(size_t n, uint64_t seed) { return blobfmt::testing::RandomBytes(n, seed); }

// The uploader over the blob store of a real mirror in a private directory,
// sending to an in-memory service (svc_, fresh for each test).
class BlobUploadTest : public ContentTest {
 public:
  void SetUp() override {
    ContentTest::SetUp();
    cache_ = Open();
    ASSERT_NE(cache_, nullptr);
  }

  BlobStore* store() { return PartsOf(*cache_).blobs.get(); }
  // Stages `content`; returns its id.
  std::string Stage(const std::string& content) {
    std::string oid = base::Sha256Hex(content);
    auto st = store()->StageBlob(oid, content);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return oid;
  }
  // Stages `n` objects of `size` random bytes, seeds from `seed` on.
  std::vector<std::string> StageMany(int n, size_t size, uint64_t seed) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++) ids.push_back(Stage(Random(size, seed + i)));
    return ids;
  }
  base::Status Ensure(FakeSource& svc, const std::vector<std::string>& oids, bool bare = false) {
    BlobUploader up(&svc, store(), bare, PartsOf(*cache_).env);
    return up.EnsureBlobs(ctx_, oids);
  }
  base::Status Ensure(const std::vector<std::string>& oids, bool bare = false) {
    return Ensure(svc_, oids, bare);
  }
  // Every id the service was asked to presign, over all requests.
  static std::vector<std::string> PresignedIds(const FakeSource& svc) {
    std::vector<std::string> ids;
    for (const auto& req : svc.PresignRequests())
      for (const auto& item : req) ids.push_back(item.oid);
    return ids;
  }

  Cache* cache_ = nullptr;
  FakeSource svc_;
};

TEST_F(BlobUploadTest, ObjectsAboveTheInlineLimitArePresigned) {
  struct Case {
    size_t size;
    bool presigned;
  } cases[] = {{1, false}, {65536, false}, {65537, true}, {200000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FakeSource svc;
    const std::string content = Random(c.size, c.size);
    const std::string oid = Stage(content);
    ASSERT_TRUE(Ensure(svc, {oid}).has_value());
    EXPECT_EQ(svc.Received(oid), content);
    if (c.presigned) {
      ASSERT_EQ(svc.PresignRequests().size(), 1u);
      EXPECT_THAT(svc.PresignRequests()[0],
                  ElementsAre(api::PresignBatchItem{oid, static_cast<int64_t>(c.size), ""}));
      EXPECT_THAT(svc.PutIds(), ElementsAre(oid));
      EXPECT_THAT(svc.InlineRequests(), IsEmpty());
    } else {
      EXPECT_THAT(svc.InlineRequests(), ElementsAre(ElementsAre(oid)));
      EXPECT_THAT(svc.PresignRequests(), IsEmpty());
      EXPECT_THAT(svc.PutIds(), IsEmpty());
    }
  }
}

// Every object counts its 72-byte frame header against the 4 MiB of a
// request: 69 objects of 60,000 bytes take 4,144,968 bytes and a 70th would
// pass the budget; 64 objects of 65,536 bytes are exactly 4 MiB of content,
// but only 63 fit with their headers.
TEST_F(BlobUploadTest, InlineRequestsStayWithinTheirBudgetInOrder) {
  struct Case {
    int count;
    size_t size;
    size_t first;  // objects in the first request; the rest go in a second
  } cases[] = {{100, 60000, 69}, {64, 65536, 63}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FakeSource svc;
    const std::vector<std::string> ids = StageMany(c.count, c.size, c.size);
    ASSERT_TRUE(Ensure(svc, ids).has_value());
    EXPECT_THAT(svc.InlineRequests(),
                ElementsAre(std::vector<std::string>(ids.begin(), ids.begin() + c.first),
                            std::vector<std::string>(ids.begin() + c.first, ids.end())));
    for (const std::string& id : ids) EXPECT_TRUE(svc.Received(id)) << id;
  }
}

TEST_F(BlobUploadTest, ObjectsTheServiceHoldsAreNotSent) {
  const std::vector<std::string> ids = StageMany(3, 70000, 10);
  struct Case {
    const char* name;
    std::vector<std::string> held;
    std::vector<std::string> sent;
  } cases[] = {
      {"two of three held", {ids[0], ids[2]}, {ids[1]}},
      {"all held", ids, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource svc;
    for (const std::string& id : c.held) svc.HoldObject(id, "held");
    ASSERT_TRUE(Ensure(svc, ids).has_value());
    EXPECT_THAT(svc.PutIds(), UnorderedElementsAreArray(c.sent));
    for (const std::string& id : c.held) EXPECT_EQ(svc.Received(id), "held");
  }
}

// The refusal of one object fails the batch before any object, inline or
// presigned, is sent.
TEST_F(BlobUploadTest, PresignRefusalFailsTheBatchBeforeAnyUpload) {
  api::PresignBatchEntry refused;
  refused.error = "quota exceeded";
  api::PresignBatchEntry no_target;
  api::PresignBatchEntry empty_url;
  empty_url.presigned = api::Presigned{"", "PUT", {}};
  struct Case {
    const char* name;
    std::optional<api::PresignBatchEntry> entry;  // none: left out of the reply
    std::string want;                             // with "%" for the refused id
  } cases[] = {
      {"error text", refused, "presign-batch put %: quota exceeded"},
      {"no target", no_target, "presign-batch put for % returned no URL"},
      {"empty url", empty_url, "presign-batch put for % returned no URL"},
      {"left out", std::nullopt, "presign-batch put returned nothing for %"},
  };
  uint64_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource svc;
    const std::vector<std::string> ids = {Stage(Random(1000, seed++)), Stage(Random(70000, seed++)),
                                          Stage(Random(70000, seed++))};
    svc.SetPresignEntry(ids[2], c.entry);
    auto st = Ensure(svc, ids);
    ASSERT_FALSE(st.has_value());
    std::string want = c.want;
    want.replace(want.find('%'), 1, ids[2]);
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(svc.Calls("PutBlobsInline"), 0);
    EXPECT_EQ(svc.Calls("PutBlob"), 0);
  }
}

TEST_F(BlobUploadTest, WireForm) {
  chunk::Manifest m;
  for (int i = 0; i < 100; i++) m.chunks.push_back({std::string(64, 'a'), 1000});
  m.size = 100000;
  enum Form { kAsStaged, kCompressed, kStoredContainer };
  struct Case {
    const char* name;
    std::string content;
    Form form;  // without bare wire; with it, every object goes as staged
  } cases[] = {
      {"manifest", m.Encode(), kAsStaged},
      {"compressible, inline", std::string(4000, 'x'), kCompressed},
      {"compressible, presigned", std::string(100000, 'y'), kCompressed},
      {"incompressible, inline", Random(1000, 200), kAsStaged},
      {"incompressible, presigned", Random(300000, 201), kAsStaged},
      {"shaped like a container", blobfmt::IdentityWrap(Random(100, 202)), kStoredContainer},
  };
  for (bool bare : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bare ? ", bare" : ""));
      FakeSource svc;
      const std::string oid = Stage(c.content);
      ASSERT_TRUE(Ensure(svc, {oid}, bare).has_value());
      std::optional<std::string> got = svc.Received(oid);
      ASSERT_TRUE(got);
      switch (bare ? kAsStaged : c.form) {
        case kAsStaged:
          EXPECT_TRUE(*got == c.content);
          break;
        case kCompressed: {
          auto h = blobfmt::ParseHeader(*got);
          ASSERT_TRUE(h.has_value());
          EXPECT_EQ(h->codec, blobfmt::Codec::kZstd);
          EXPECT_LT(got->size(), c.content.size() / 4);
          EXPECT_EQ(blobfmt::Decode(*got).value_or(""), c.content);
          break;
        }
        case kStoredContainer:
          EXPECT_TRUE(*got == blobfmt::IdentityWrap(c.content));
          break;
      }
    }
  }
}

// Content that is gone from the store or no longer matches its id is not
// sent and is reported, once every other object is on the service (the
// flusher then sets the rows that name it aside and sends the rest again; what
// was sent comes back "already" on the presigned route).
TEST_F(BlobUploadTest, LostContentIsReportedAndTheRestIsSent) {
  const std::string small_ok = Stage(Random(1000, 300));
  const std::string small_missing = base::Sha256Hex(Random(1000, 301));  // never staged
  const std::string small_cut = Stage(Random(1000, 302));
  const std::string large_ok = Stage(Random(70000, 303));
  const std::string large_changed = Stage(Random(70000, 304));
  const std::string large_gone = Stage(Random(70000, 305));  // its row stays
  const std::string held_missing = base::Sha256Hex(Random(1000, 306));
  const std::string not_an_id = "not-an-object-id";
  svc_.HoldObject(held_missing, "held");

  ASSERT_EQ(::truncate(store()->BlobPath(small_cut).c_str(), 10), 0);
  const std::string changed = Random(70000, 307);
  std::ofstream(store()->BlobPath(large_changed), std::ios::binary | std::ios::trunc) << changed;
  ASSERT_EQ(::unlink(store()->BlobPath(large_gone).c_str()), 0);

  auto st = Ensure({small_ok, small_missing, small_cut, large_ok, large_changed, large_gone,
                    held_missing, not_an_id});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrStagedContentLost)) << st.error().message();
  const auto* lost = st.error().As<StagedContentLost>();
  ASSERT_NE(lost, nullptr);
  const std::string cut = Random(1000, 302).substr(0, 10);
  EXPECT_THAT(lost->objects,
              ElementsAre(StagedContentLost::Object{small_missing, "missing"},
                          StagedContentLost::Object{
                              small_cut, "10 bytes that hash to " + base::Sha256Hex(cut)},
                          StagedContentLost::Object{large_changed, "70000 bytes that hash to " +
                                                                       base::Sha256Hex(changed)},
                          StagedContentLost::Object{large_gone, "missing"},
                          StagedContentLost::Object{not_an_id, "not an object id"}));

  EXPECT_TRUE(svc_.Received(small_ok));
  EXPECT_TRUE(svc_.Received(large_ok));
  for (const auto& id : {small_missing, small_cut, large_changed, large_gone}) {
    EXPECT_FALSE(svc_.Received(id)) << id;
  }
  EXPECT_EQ(svc_.Received(held_missing), "held");
  EXPECT_THAT(Logs(), testing::Contains(testing::HasSubstr("staged object " + large_gone +
                                                           " is lost (missing)")));
}

// A read error that says nothing certain about the content fails the batch
// to be retried; it is not reported as lost.
TEST_F(BlobUploadTest, OtherReadErrorsFailTheBatch) {
  const std::string oid = Stage(Random(1000, 400));
  const std::string path = store()->BlobPath(oid);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  auto st = Ensure({oid});
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Is(ErrStagedContentLost)) << st.error().message();
  EXPECT_EQ(base::ErrnoOf(st.error()), EISDIR) << st.error().message();
}

// A failing request fails the batch with its error; no request that would
// follow it is sent.
TEST_F(BlobUploadTest, RequestErrorsFailTheBatch) {
  const std::vector<std::string> small = StageMany(70, 60000, 500);  // two inline requests
  const std::vector<std::string> large = StageMany(3, 70000, 600);
  std::vector<std::string> ids = small;
  ids.insert(ids.end(), large.begin(), large.end());
  struct Case {
    const char* op;
    int nth;
    int inline_requests;  // reached the service
    int puts;             // at most: the other puts may run beside the failing one
  } cases[] = {
      {"PresignBatch", 1, 0, 0},
      {"PutBlobsInline", 2, 1, 0},
      {"PutBlob", 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FakeSource svc;
    const base::Error boom(std::string("fake: ") + c.op + " failed");
    svc.FailCall(c.op, c.nth, boom);
    auto st = Ensure(svc, ids);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(boom)) << st.error().message();
    EXPECT_EQ(svc.InlineRequests().size(), static_cast<size_t>(c.inline_requests));
    EXPECT_LE(svc.PutIds().size(), static_cast<size_t>(c.puts));
  }
}

// Holds PutBlob calls at a gate so that a test sees how many run at once.
class PutGate {
 public:
  // Opens for everyone once `n` calls wait, or for `only` alone: the others
  // wait on until they are cancelled.
  PutGate(int n, std::string only = "") : all_in_(n), only_(std::move(only)) {}

  void Enter(std::string_view oid, const base::Context& ctx) {
    const int now_in = ++in_;
    int seen = max_.load();
    while (seen < now_in && !max_.compare_exchange_weak(seen, now_in)) {
    }
    all_in_.CountDown();
    // The bounds only keep a broken uploader from hanging the test.
    if (all_in_.Wait(ctx, kBound) && !only_.empty() && oid != only_) (void)ctx.WaitFor(kBound);
    in_--;
  }
  int max() const { return max_.load(); }

 private:
  static constexpr std::chrono::seconds kBound{10};
  testkit::Latch all_in_;
  const std::string only_;
  std::atomic<int> in_{0};
  std::atomic<int> max_{0};
};

TEST_F(BlobUploadTest, ConcurrentPutsRunThirtyTwoAtOnce) {
  const std::vector<std::string> ids = StageMany(40, 70000, 700);
  PutGate gate(BlobUploader::kMaxPutsInFlight);
  svc_.SetHook([&](std::string_view op, std::string_view arg, const base::Context& ctx) {
    if (op == "PutBlob") gate.Enter(arg, ctx);
  });
  ASSERT_TRUE(Ensure(ids).has_value());
  EXPECT_EQ(gate.max(), BlobUploader::kMaxPutsInFlight);
  EXPECT_THAT(svc_.PutIds(), UnorderedElementsAreArray(ids));
}

// The first failing put cancels those running, and those not yet started
// never start: 32 calls for 40 objects.
TEST_F(BlobUploadTest, ConcurrentPutsEndAtTheFirstFailure) {
  const std::vector<std::string> ids = StageMany(40, 70000, 800);
  // The first object's target is not the service's: its put fails once all
  // 32 run, the others wait until they are cancelled.
  api::PresignBatchEntry elsewhere;
  elsewhere.presigned = api::Presigned{"https://elsewhere/x", "PUT", {}};
  svc_.SetPresignEntry(ids[0], elsewhere);
  PutGate gate(BlobUploader::kMaxPutsInFlight, "https://elsewhere/x");
  svc_.SetHook([&](std::string_view op, std::string_view arg, const base::Context& ctx) {
    if (op == "PutBlob") gate.Enter(arg, ctx);
  });
  auto st = Ensure(ids);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), testing::HasSubstr("not a target of this service"));
  EXPECT_EQ(svc_.Calls("PutBlob"), BlobUploader::kMaxPutsInFlight);
  EXPECT_THAT(svc_.PutIds(), IsEmpty());
}

}  // namespace
}  // namespace quorvel::cache
