// Test fixture of the adapter: an FS over a Cache over the in-memory fake
// service, in a private directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/sha256.h"
#include "cache/cache.h"
#include "cache/cache_parts.h"
#include "cache/content/blob_store.h"
#include "fusefs/fs.h"
#include "testing/cache_peer.h"
#include "testing/fake_source.h"
#include "testing/temp_dir.h"

namespace quorvel::fusefs {

// The fake service with usage figures a test can set.
class TestSource : public cache::FakeSource {
 public:
  base::Result<api::Statfs> Statfs(const base::Context& ctx) override {
    QV_TRY(FakeSource::Statfs(ctx));
    return statfs_;
  }
  api::Statfs statfs_;  // set before the mount serves requests
};

class FsTest : public ::testing::Test {
 public:
  void SetUp() override { src_.Put(cache::FakeSource::Dir("/")); }
  void TearDown() override {
    fs_.reset();
    if (cache_) (void)cache_->Close();
    cache_.reset();
  }

  // Opens the cache and the adapter on it; `seed` first copies what the
  // fake holds into the mirror (so every directory is completely listed).
  void Start(Options opts = {}, bool seed = true) {
    cache::OpenOptions o;
    o.db_path = dir_ + "/repos/o/r/meta.db";
    o.blob_dir = dir_ + "/blobs";
    auto c = cache::Cache::Open(&src_, std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    cache_ = std::move(*c);
    if (seed) {
      auto st = cache_->Seed(base::Context::Background());
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    fs_ = FS::New(cache_.get(), std::move(opts));
  }

  // Records for the fake service; a file's content is staged in the blob
  // store under its digest so that reads need no service call.
  void Dir(const std::string& path, uint32_t mode = 0755) {
    api::Entry e = cache::FakeSource::Dir(path);
    e.mode = mode;
    src_.Put(e);
  }
  api::Entry File(const std::string& path, const std::string& content) {
    api::Entry e = cache::FakeSource::File(path, static_cast<int64_t>(content.size()));
    if (!content.empty()) {
      e.blob_oid = base::Sha256Hex(content);
      contents_.emplace_back(*e.blob_oid, content);
    }
    src_.Put(e);
    return e;
  }
  void Put(api::Entry e) { src_.Put(std::move(e)); }
  // Stages the content of every File; call after Start.
  void StageContents() {
    for (const auto& [oid, data] : contents_) {
      auto st = PartsOf(*cache_).blobs->StageBlob(oid, data);
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
  }

  testkit::TempDir tmp_{"quorvel-fusefs-test"};
  std::string dir_ = tmp_.path();
  TestSource src_;
  std::unique_ptr<cache::Cache> cache_;
  std::unique_ptr<FS> fs_;
  std::vector<std::pair<std::string, std::string>> contents_;
};

}  // namespace quorvel::fusefs
