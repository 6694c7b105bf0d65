#include "auth/browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/file.h"

namespace quorvel::auth {
namespace {

// Runs the test from a scratch directory whose "xdg-open" and "bin/xdg-open"
// are executables a search path must never reach by a relative element.
class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-browser-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_TRUE(base::MakeDirs(dir_ + "/bin", 0755).has_value());
    ASSERT_TRUE(base::MakeDirs(dir_ + "/abs", 0755).has_value());
    for (const char* p : {"/xdg-open", "/bin/xdg-open", "/abs/xdg-open"}) {
      ASSERT_TRUE(base::WriteFileAtomic(dir_ + p, "#!/bin/sh\nexit 0\n", 0755).has_value());
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    if (const char* p = getenv("PATH")) path_ = p;
  }
  void TearDown() override {
    if (path_)
      setenv("PATH", path_->c_str(), 1);
    else
      unsetenv("PATH");
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
    std::system(("rm -rf " + dir_).c_str());
  }

  std::string dir_, cwd_;
  std::optional<std::string> path_;
};

TEST_F(OpenBrowserTest, SearchesOnlyAbsoluteDirectories) {
  struct Case {
    std::optional<std::string> path;  // nullopt: unset
    bool found;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {":", false},
      {".", false},
      {"bin", false},
      {"/nonexistent::bin:./", false},
      {"/nonexistent::$ABS", true},
  };
  for (const auto& c : cases) {
    std::string shown = c.path ? "\"" + *c.path + "\"" : "unset";
    if (c.path) {
      std::string p = *c.path;
      if (auto at = p.find("$ABS"); at != std::string::npos) p.replace(at, 4, dir_ + "/abs");
      setenv("PATH", p.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    auto st = OpenBrowser("http://127.0.0.1:1/authorize");
    EXPECT_EQ(st.has_value(), c.found) << "PATH " << shown;
    if (!c.found && !st) {
      EXPECT_EQ(st.error().message(), "exec: \"xdg-open\": executable file not found in $PATH")
          << "PATH " << shown;
    }
  }
}

}  // namespace
}  // namespace quorvel::auth
