#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <map>

#include "base/file.h"
#include "cache/content/blob_store.h"
#include "cache/content/blob_test_util.h"
#include "cache/write/write_handle.h"
#include "testing/cache_peer.h"

namespace quorvel::cache {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class BlobScratchTest : public ContentTest {};

TEST_F(BlobScratchTest, OpenRemovesOldScratchFiles) {
  ASSERT_TRUE(base::MakeDirs(dir_ + "/blobs/tmp", 0700).has_value());
  const std::string tmp = dir_ + "/blobs/tmp/";
  struct Case {
    const char* name;
    int64_t age_s;
    bool stays;
  } cases[] = {
      {"blob-old", 3600, false},
      {"plain-old", 3600, false},
      {"blob-fresh", 10, true},
  };
  for (const Case& c : cases) {
    WriteFile(tmp + c.name, "x");
    SetMtime(tmp + c.name, c.age_s);
  }
  ASSERT_NE(Open(), nullptr);
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(tmp + c.name), c.stays) << c.name;
}

// A write handle's working copy or a staging file that no writer holds any
// more (its process died) keeps bytes a user wrote: opening a cache moves it
// to lost+found, or removes it when empty, whatever its age. One still
// locked by a live writer (of any mirror of the cache directory) stays.
TEST_F(BlobScratchTest, OpenRescuesScratchFilesLeftByACrash) {
  ASSERT_TRUE(base::MakeDirs(dir_ + "/blobs/tmp", 0700).has_value());
  const std::string tmp = dir_ + "/blobs/tmp/";
  std::vector<base::Fd> live;
  for (const char* prefix : {"write-", "stage-"}) {
    const std::string p = tmp + prefix;
    WriteFile(p + "dead", std::string("precious ") + prefix);
    WriteFile(p + "old", "old");
    SetMtime(p + "old", 2 * 86400);
    WriteFile(p + "empty", "");
    WriteFile(p + "live", "in use");
    live.emplace_back(::open((p + "live").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.back().get(), LOCK_EX), 0);
  }

  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("write-live", "stage-live"));
  std::map<std::string, std::string> saved;  // name without the stamp -> content
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/lost+found")) {
    const std::string name = e.path().filename().string();
    auto content = base::ReadFile(e.path().string());
    ASSERT_TRUE(content.has_value()) << name;
    saved[name.substr(0, name.find('@'))] = *content;
  }
  EXPECT_EQ(saved, (std::map<std::string, std::string>{
                       {"interrupted-stage-dead", "precious stage-"},
                       {"interrupted-stage-old", "old"},
                       {"interrupted-write-dead", "precious write-"},
                       {"interrupted-write-old", "old"},
                   }));
  EXPECT_THAT(Logs(), Contains(HasSubstr("2 staging file(s) of an interrupted run were moved to " +
                                         dir_ + "/lost+found")));

  // The working copy of a handle open in this process is locked as well.
  auto created = c->Create("/f", 0644);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_TRUE(created->handle->WriteAt("open", 0).has_value());
  EXPECT_EQ(PartsOf(*c).blobs->RemoveLeftovers(), 0);
  ASSERT_TRUE(created->handle->Close().has_value());
}

}  // namespace
}  // namespace quorvel::cache
