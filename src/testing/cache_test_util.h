// Test fixture of the cache: a Cache over a FakeSource in a private
// directory, with a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/cache_parts.h"
#include "testing/cache_peer.h"
#include "testing/fake_source.h"
#include "testing/temp_dir.h"

namespace quorvel::cache {

inline constexpr int64_t kSec = 1'000'000'000;

class CacheTest : public ::testing::Test {
 public:
  // An arbitrary wall-clock start, far from 0 so that stamp 0 is "never".
  static constexpr int64_t kT0 = 1'700'000'000 * kSec;

  // Each SetUp starts from a fresh folder (a test may set up again for each
  // of its cases); every one goes with the fixture.
  void SetUp() override {
    dirs_.push_back(std::make_unique<testkit::TempDir>("quorvel-cache-test"));
    dir_ = dirs_.back()->path();
  }
  void TearDown() override {
    if (cache_) (void)cache_->Close();
    cache_.reset();
  }

  OpenOptions Options() {
    OpenOptions o;
    o.db_path = dir_ + "/repos/o/r/meta.db";
    o.blob_dir = dir_ + "/blobs";
    o.clock = [this] { return now_.load(); };
    o.logf = [this](std::string_view line) {
      std::lock_guard<std::mutex> l(log_mu_);
      logs_.emplace_back(line);
    };
    return o;
  }
  void OpenCache(OpenOptions o) {
    auto c = Cache::Open(&src_, std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    cache_ = std::move(*c);
  }
  void OpenCache() { OpenCache(Options()); }

  void Advance(int64_t ns) { now_ += ns; }

  // Every line the cache logged so far.
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> l(log_mu_);
    return logs_;
  }

  // One integer from the mirror (-1 when there is no row).
  int64_t SqlInt(const std::string& sql) {
    Row r = PartsOf(*cache_).db->QueryRow(sql);
    if (r.Err()) return -1;
    return r.Int64(0);
  }
  int64_t Count(const std::string& table, const std::string& where = "1=1") {
    return SqlInt("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  void Exec(const std::string& sql) {
    auto r = PartsOf(*cache_).db->Exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Stores `e` as if the service had answered it at `at`.
  void Store(const api::Entry& e, int64_t at) {
    auto st = PartsOf(*cache_).mirror->ApplyOne(at, e);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::vector<std::unique_ptr<testkit::TempDir>> dirs_;  // outlive everything below
  std::string dir_;
  std::atomic<int64_t> now_{kT0};
  FakeSource src_;
  std::unique_ptr<Cache> cache_;
  base::Context ctx_ = base::Context::Background();
  std::mutex log_mu_;
  std::vector<std::string> logs_;  // guarded by log_mu_
};

}  // namespace quorvel::cache
