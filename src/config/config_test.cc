/*
 * Checks how the configuration and cache directories and the service origin are chosen from the
 * environment and config.json. The fixture clears the variables in kVars and points
 * QUORVEL_CONFIG_DIR at a temporary directory, so a test sees only what it sets or writes itself.
 * Each lookup reads its sources anew, which lets one test change a variable or the file and simply
 * ask again.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace quorvel::config {
namespace {

const char* kVars[] = {"QUORVEL_CONFIG_DIR",
                       "XDG_CONFIG_HOME",
                       "QUORVEL_CACHE_DIR",
                       "XDG_CACHE_HOME",
                       "HOME",
                       "TMPDIR",
                       "QUORVEL_SERVER"};

// Clears the variables this package reads and restores them afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // Copied before unsetenv, which may invalidate the pointer. A variable that was unset gets
      // no entry; one set to "" is kept as such.
      if (const char* old = getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
    setenv("QUORVEL_CONFIG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Clears first, since a variable the test set but the environment lacked has no entry in
    // saved_.
    for (const char* v : kVars) unsetenv(v);
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // next Resolve.
  void WriteConfig(const std::string& content) { std::ofstream(dir_ + "/config.json") << content; }

  std::vector<std::pair<std::string, std::string>> saved_;
  testkit::TempDir tmp_{"quorvel-config"};
  // Must stay declared after tmp_, from which it is initialised.
  std::string dir_ = tmp_.path();
};

TEST_F(ConfigTest, Directories) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string dir, cache;
  } cases[] = {
      {{{"QUORVEL_CONFIG_DIR", "rel/cfg/"}, {"QUORVEL_CACHE_DIR", "c//"}}, "rel/cfg/", "c//"},
      {{{"XDG_CONFIG_HOME", "/x/"}, {"XDG_CACHE_HOME", "/y"}}, "/x/quorvel", "/y/quorvel"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/quorvel", "/home/u/.cache/quorvel"},
      {{{"HOME", ""}, {"TMPDIR", "/t"}}, "/t/quorvel", "/t/quorvel-cache"},
      {{}, "/tmp/quorvel", "/tmp/quorvel-cache"},
  };
  for (const auto& c : cases) {
    // Also drops the fixture's QUORVEL_CONFIG_DIR, which would otherwise win in every row.
    for (const char* v : kVars) unsetenv(v);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(Dir(), c.dir);
    EXPECT_EQ(CacheDir(), c.cache);
  }
  setenv("QUORVEL_CONFIG_DIR", "rel", 1);
  EXPECT_EQ(ConfigPath(), "rel/config.json");
}

TEST_F(ConfigTest, ResolveOrder) {
  EXPECT_EQ(Resolve("")->api_base, kDefaultOrigin);  // no file at all
  WriteConfig(R"({"Server": "http://file/", "other": 1})");
  EXPECT_EQ(Resolve("  ")->api_base, "http://file");
  setenv("QUORVEL_SERVER", " http://env/// ", 1);
  EXPECT_EQ(Resolve("  ")->api_base, "http://env");
  EXPECT_EQ(Resolve("\thttp://opt/\n")->api_base, "http://opt");
  // The environment outranks the file, so the file cases below need it gone.
  unsetenv("QUORVEL_SERVER");
  WriteConfig(R"({"server": "http://a", "SERVER": "http://b"})");
  EXPECT_EQ(Resolve("")->api_base, "http://b");
  WriteConfig(R"({"server": null})");
  EXPECT_EQ(Resolve("")->api_base, kDefaultOrigin);
  WriteConfig(R"({"server": "   "})");
  EXPECT_EQ(Resolve("")->api_base, kDefaultOrigin);
}

TEST_F(ConfigTest, BrokenFile) {
  std::string path = dir_ + "/config.json";
  // An empty file is an error, unlike a missing one, which yields the default.
  for (std::string content : {"", "[]", "{\"server\": 5}", "{nope"}) {
    WriteConfig(content);
    auto r = Resolve("");
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_EQ(r.error().message().rfind("parse " + path + ": ", 0), 0u) << r.error().message();
  }
  // Never read when the option or the environment gives the origin.
  EXPECT_EQ(Resolve("http://opt")->api_base, "http://opt");
  std::remove(path.c_str());
  mkdir(path.c_str(), 0700);  // a directory in the file's place
  auto r = Resolve("");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("read " + path + ": ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace quorvel::config
