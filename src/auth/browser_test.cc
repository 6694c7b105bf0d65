#include "auth/browser.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace quorvel::auth {
namespace {

// Runs the test from a scratch directory whose "xdg-open" and "bin/xdg-open"
// are executables a search path must never reach by a relative element.
class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  }

  testkit::TempDir tmp_{"quorvel-browser"};
  std::string dir_ = tmp_.path();
  std::string cwd_;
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

// The opener is not left as a child of this process: by the time
// OpenBrowser returns there is nothing to reap or join, while the opener
// itself (held on a FIFO here) is still running with the URL it was given.
TEST_F(OpenBrowserTest, LeavesNoChildAndNoThreadBehind) {
  ASSERT_EQ(mkfifo((dir_ + "/hold").c_str(), 0600), 0);
  // The arguments are written before the FIFO is opened, so they are there
  // once the test's own open of the FIFO returns.
  ASSERT_TRUE(base::WriteFileAtomic(
                  dir_ + "/abs/xdg-open",
                  "#!/bin/sh\nprintf '%s' \"$1\" > " + dir_ + "/args\nread x < " + dir_ + "/hold\n",
                  0755)
                  .has_value());
  setenv("PATH", (dir_ + "/abs").c_str(), 1);
  ASSERT_TRUE(OpenBrowser("https://127.0.0.1:1/authorize?x=1").has_value());
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Let the opener finish: opening the FIFO for writing waits for its reader.
  int fd = open((dir_ + "/hold").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  auto args = base::ReadFile(dir_ + "/args");
  EXPECT_EQ(args ? *args : "", "https://127.0.0.1:1/authorize?x=1");
}

TEST_F(OpenBrowserTest, OnlyWebURLsAreOpened) {
  setenv("PATH", (dir_ + "/abs").c_str(), 1);
  struct Case {
    const char* url;
    bool web;
  } cases[] = {
      {"http://h/x", true},
      {"HTTPS://h", true},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"", false},
      {"ftp://h/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWebURL(c.url), c.web) << c.url;
    auto st = OpenBrowser(c.url);
    EXPECT_EQ(st.has_value(), c.web) << c.url;
    if (!c.web && !st) {
      EXPECT_EQ(st.error().message(), "not an http or https URL") << c.url;
    }
  }
}

}  // namespace
}  // namespace quorvel::auth
