// Test fixture of the content store: a FakeSource that also serves blobs
// from memory, and a Cache over it in a private directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "cache/cache.h"
#include "cache/cache_parts.h"
#include "cache/content/blob_store.h"
#include "cache/prefetch/prefetcher.h"
#include "testing/cache_peer.h"
#include "testing/eventually.h"
#include "testing/fake_source.h"
#include "testing/temp_dir.h"

namespace quorvel::cache {

// Background work of the content store makes conditions true; the tests
// poll for them.
using testkit::Eventually;

// FakeSource plus a map of blob id to stored bytes (plain or a container),
// served by ReadBlob in small pieces and by GetBlobsInline. Every blob call
// is counted and passes a hook first (outside the lock), so a test can hold
// it at a latch. Thread-safe.
class FakeBlobSource : public FakeSource {
 public:
  using BlobHook = std::function<void(std::string_view op, const std::vector<std::string>& ids)>;

  // Stores `stored` under `oid`; returns the id.
  std::string PutBlob(const std::string& oid, std::string stored) {
    std::lock_guard<std::mutex> l(bmu_);
    blobs_[oid] = std::move(stored);
    return oid;
  }
  // Stores plain content under its own id; returns the id.
  std::string PutContent(const std::string& content) {
    return PutBlob(base::Sha256Hex(content), content);
  }
  void SetBlobHook(BlobHook h) {
    std::lock_guard<std::mutex> l(bmu_);
    hook_ = std::move(h);
  }
  void SetBlobError(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> l(bmu_);
    err_ = std::move(err);
  }
  // While held, ReadBlob and GetBlobsInline wait after their hook until
  // their token ends or the hold is lifted, like a service that never
  // answers.
  void HoldReads(bool on) {
    std::lock_guard<std::mutex> l(bmu_);
    held_ = on;
    cv_.notify_all();
  }
  // Waits up to 10 s until `n` reads are waiting in the hold.
  bool WaitHeld(int n) {
    std::unique_lock<std::mutex> l(bmu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return held_waiting_ >= n; });
  }
  int ReadBlobCalls() const {
    std::lock_guard<std::mutex> l(bmu_);
    return reads_;
  }
  // ReadBlob calls for `oid`.
  int ReadsOf(const std::string& oid) const {
    std::lock_guard<std::mutex> l(bmu_);
    auto it = reads_of_.find(oid);
    return it == reads_of_.end() ? 0 : it->second;
  }
  // Requests for blobs of either kind: ReadBlob calls and batches.
  int BlobRequests() const {
    std::lock_guard<std::mutex> l(bmu_);
    return reads_ + static_cast<int>(batches_.size());
  }
  // GetBlobsInline answers without `oid`, as a service may for an object
  // it sends only the other way.
  void LeaveOutOfBatches(const std::string& oid) {
    std::lock_guard<std::mutex> l(bmu_);
    left_out_.insert(oid);
  }
  // The id lists GetBlobsInline was called with, in order.
  std::vector<std::vector<std::string>> Batches() const {
    std::lock_guard<std::mutex> l(bmu_);
    return batches_;
  }
  // Waits up to 10 s until `n` batches were asked for.
  bool WaitBatches(size_t n) {
    std::unique_lock<std::mutex> l(bmu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return batches_.size() >= n; });
  }

  base::Status ReadBlob(const base::Context& ctx, std::string_view oid,
                        const api::BlobSink& sink) override {
    std::string data;
    {
      BlobHook hook;
      {
        std::lock_guard<std::mutex> l(bmu_);
        reads_++;
        reads_of_[std::string(oid)]++;
        hook = hook_;
      }
      if (hook) hook("ReadBlob", {std::string(oid)});
      Hold(ctx);
      std::lock_guard<std::mutex> l(bmu_);
      if (err_) return base::Fail(*err_);
      auto it = blobs_.find(std::string(oid));
      if (it == blobs_.end()) return base::Fail(base::Error("fake: no such blob"));
      data = it->second;
    }
    if (auto e = ctx.Err()) return base::Fail(*e);
    // Small pieces, so that the receiver really streams.
    for (size_t at = 0; at < data.size(); at += 1000) {
      QV_TRY(sink(std::string_view(data).substr(at, 1000)));
    }
    return {};
  }

  base::Result<std::map<std::string, std::string>> GetBlobsInline(
      const base::Context& ctx, const std::vector<std::string>& oids) override {
    BlobHook hook;
    {
      std::lock_guard<std::mutex> l(bmu_);
      batches_.push_back(oids);
      cv_.notify_all();
      hook = hook_;
    }
    if (hook) hook("GetBlobsInline", oids);
    Hold(ctx);
    if (auto e = ctx.Err()) return base::Fail(*e);
    std::lock_guard<std::mutex> l(bmu_);
    if (err_) return base::Fail(*err_);
    std::map<std::string, std::string> out;
    for (const std::string& id : oids) {
      auto it = blobs_.find(id);
      if (it != blobs_.end() && !left_out_.contains(id)) out[id] = it->second;
    }
    return out;
  }

 private:
  void Hold(const base::Context& ctx) {
    // Registered before the lock is taken: the callback takes it too, and
    // runs at once when the token has already ended.
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(bmu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(bmu_);
    if (!held_) return;
    held_waiting_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_ || ctx.Done(); });
    held_waiting_--;
  }

  mutable std::mutex bmu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> blobs_;       // guarded by bmu_
  std::vector<std::vector<std::string>> batches_;  // guarded by bmu_
  std::optional<base::Error> err_;                 // guarded by bmu_
  BlobHook hook_;                                  // guarded by bmu_
  int reads_ = 0;                                  // guarded by bmu_
  std::map<std::string, int> reads_of_;            // guarded by bmu_
  std::set<std::string> left_out_;                 // guarded by bmu_
  bool held_ = false;                              // guarded by bmu_
  int held_waiting_ = 0;                           // guarded by bmu_
};

class ContentTest : public ::testing::Test {
 public:
  // Each SetUp starts from a fresh folder (a test may set up again for each
  // of its cases); every one goes with the fixture.
  void SetUp() override {
    dirs_.push_back(std::make_unique<testkit::TempDir>("quorvel-content-test"));
    dir_ = dirs_.back()->path();
  }
  void TearDown() override {
    for (auto& c : caches_) (void)c->Close();
    caches_.clear();
  }

  // Options of the mirror of repository `repo`; every mirror shares one
  // blob directory.
  OpenOptions Options(const std::string& repo = "o/r") {
    OpenOptions o;
    o.db_path = dir_ + "/repos/" + repo + "/meta.db";
    o.blob_dir = dir_ + "/blobs";
    o.clock = [this] { return now_.load(); };
    o.logf = [this](std::string_view m) {
      std::lock_guard<std::mutex> l(log_mu_);
      logs_.emplace_back(m);
    };
    return o;
  }
  Cache* Open(OpenOptions o) {
    auto c = Cache::Open(&src_, std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return nullptr;
    caches_.push_back(std::move(*c));
    return caches_.back().get();
  }
  Cache* Open() { return Open(Options()); }

  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> l(log_mu_);
    return logs_;
  }
  std::vector<std::string> TmpFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/blobs/tmp"))
      out.push_back(e.path());
    return out;
  }
  static std::string ReadAll(Cache* c, const std::string& oid) {
    auto r = PartsOf(*c).blobs->ReadStagedBlob(oid);
    return r ? *r : "<" + r.error().message() + ">";
  }
  static int64_t SqlInt(Cache* c, const std::string& sql) {
    Row r = PartsOf(*c).db->QueryRow(sql);
    return r.Err() ? -1 : r.Int64(0);
  }
  static void Exec(Cache* c, const std::string& sql) {
    auto r = PartsOf(*c).db->Exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<std::unique_ptr<testkit::TempDir>> dirs_;  // outlive everything below
  std::string dir_;
  std::atomic<int64_t> now_{1'700'000'000'000'000'000};
  FakeBlobSource src_;
  std::vector<std::unique_ptr<Cache>> caches_;
  base::Context ctx_ = base::Context::Background();
  std::mutex log_mu_;
  std::vector<std::string> logs_;  // guarded by log_mu_
};

}  // namespace quorvel::cache
