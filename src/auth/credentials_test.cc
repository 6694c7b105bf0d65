/*
 * Exercises the credential store through its public calls against a real file in a scratch
 * directory. The fixture passes the location to the store through the environment, and the tests
 * save, delete and resolve entries, then compare the results with the bytes and modes on disk.
 * Environment and umask belong to the whole process, so a test that changes them sets them again
 * before it ends.
 */
#include "auth/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace quorvel::auth {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither cfg nor sub is created here, so the first save has to make the directories itself
    // and NoFile can check that a delete does not.
    dir_ = tmp_ / "cfg/sub";
    setenv("QUORVEL_CONFIG_DIR", dir_.c_str(), 1);
    unsetenv("QUORVEL_TOKEN");
  }
  void TearDown() override { unsetenv("QUORVEL_CONFIG_DIR"); }
  std::string path() const { return dir_ + "/credentials.json"; }
  testkit::TempDir tmp_{"quorvel-cred"};
  std::string dir_;
};

TEST_F(CredentialsTest, NoFile) {
  auto r = ResolveToken("http://h");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.resolved.source, "none");
  auto removed = DeleteCredential("http://h");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
  EXPECT_NE(access(dir_.c_str(), F_OK), 0);  // nothing created
}

TEST_F(CredentialsTest, SaveFormatModeAndReplace) {
  // With the mask cleared, no permission bits are filtered out, so the 0600 and 0700 checked below
  // must come from the store's own code.
  umask(0);
  ASSERT_TRUE(SaveCredential("http://b", "t1", "Bearer", std::vector<std::string>{"repo:read"},
                             1740992700500000000));
  ASSERT_TRUE(SaveCredential("http://a", "t2", "Bearer", std::nullopt, 0));
  ASSERT_TRUE(SaveCredential("http://b", "t3", "Bearer", std::vector<std::string>{}, 0));
  umask(022);
  auto data = base::ReadFile(path());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data,
            "{\n"
            "  \"credentials\": {\n"
            "    \"http://a\": {\n"
            "      \"apiBase\": \"http://a\",\n"
            "      \"token\": \"t2\",\n"
            "      \"tokenType\": \"Bearer\",\n"
            "      \"scopes\": null,\n"
            "      \"createdAt\": \"1970-01-01T00:00:00Z\"\n"
            "    },\n"
            "    \"http://b\": {\n"
            "      \"apiBase\": \"http://b\",\n"
            "      \"token\": \"t3\",\n"
            "      \"tokenType\": \"Bearer\",\n"
            "      \"scopes\": [],\n"
            "      \"createdAt\": \"1970-01-01T00:00:00Z\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto r = ResolveToken("http://b");
  EXPECT_EQ(r.resolved.token, "t3");
  EXPECT_EQ(r.resolved.source, "file");
  setenv("QUORVEL_TOKEN", "envtok", 1);
  r = ResolveToken("http://b");
  EXPECT_EQ(r.resolved.token, "envtok");
  EXPECT_EQ(r.resolved.source, "env");
  unsetenv("QUORVEL_TOKEN");
}

TEST_F(CredentialsTest, BrokenFileAndEmptyToken) {
  // An empty token can be saved, but resolving treats it as no credential.
  ASSERT_TRUE(SaveCredential("http://h", "", "Bearer", std::nullopt, 0));
  EXPECT_EQ(ResolveToken("http://h").resolved.source, "none");
  std::ofstream(path()) << "not json";
  auto r = ResolveToken("http://h");
  ASSERT_TRUE(r.err);
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // parser's own wording open.
  EXPECT_EQ(r.err->message().rfind("parse " + path() + ": ", 0), 0u) << r.err->message();
  EXPECT_EQ(r.resolved.source, "none");
  setenv("QUORVEL_TOKEN", "x", 1);
  EXPECT_FALSE(ResolveToken("http://h").err);
  unsetenv("QUORVEL_TOKEN");
}

// A save rewrites the whole file, so two unserialised saves could each start from the same content
// and the later would drop the other's entry. The names are distinct, so 4 processes with 15 saves
// must leave 60 entries.
TEST_F(CredentialsTest, ConcurrentSavesFromProcessesKeepEveryEntry) {
  constexpr int kProcs = 4, kEach = 15;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; i++) {
        std::string base = "http://p" + std::to_string(p) + "-" + std::to_string(i);
        if (!SaveCredential(base, "t", "Bearer", std::nullopt, 0)) _exit(1);
      }
      // _exit keeps the child from returning into the test runner and from running the fixture's
      // cleanup, which would act on the directory the parent still uses.
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto store = LoadStore();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->size(), static_cast<size_t>(kProcs * kEach));
}

TEST(ClientNameTest, StartsWithPrefix) {
  EXPECT_EQ(DefaultClientName().rfind("Quorvel CLI on ", 0), 0u);
}

}  // namespace
}  // namespace quorvel::auth
