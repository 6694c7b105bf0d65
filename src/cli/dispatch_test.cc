// The program as a user runs it: exit statuses and the exact output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/time.h"
#include "cli/commands.h"
#include "testing/temp_dir.h"

namespace quorvel::cli {
namespace {

struct RunResult {
  int status;
  std::string out, err;
};

// Each test gets its own temporary directory, which holds both the configuration and the captured
// output. State carries over between runs inside one test, which the double logout relies on, but
// not from one test to the next.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* b = std::getenv("QUORVEL_BUILD_DIR");
    bin_ = std::string(b ? b : "build") + "/quorvel";
  }
  // Runs build/quorvel with a private configuration directory.
  RunResult Quorvel(const std::string& args, const std::string& env = "") {
    // The two variables are unset first, so the developer's own environment cannot leak in; `env`
    // comes after and may set them again. `args` reaches the shell as it stands, so a caller must
    // quote special characters itself.
    std::string cmd = "env -u QUORVEL_TOKEN -u QUORVEL_SERVER QUORVEL_CONFIG_DIR=" + dir_ + " " +
                      env + " " + bin_ + " " + args + " >" + dir_ + "/out 2>" + dir_ + "/err";
    // std::system returns a wait status, not the exit code: on Linux an exit of 2 arrives as 512
    // until WEXITSTATUS extracts it.
    int rc = std::system(cmd.c_str());
    return RunResult{WEXITSTATUS(rc), Slurp(dir_ + "/out"), Slurp(dir_ + "/err")};
  }
  static bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  // A file that cannot be read gives "", the same as an empty one.
  static std::string Slurp(const std::string& p) {
    auto d = base::ReadFile(p);
    return d ? *d : "";
  }
  testkit::TempDir tmp_{"quorvel-cli"};
  // Must stay declared after tmp_, since members are initialized in declaration order and this one
  // calls tmp_.path().
  std::string dir_ = tmp_.path();
  std::string bin_;
};

TEST_F(DispatchTest, UsageHelpVersionAndUnknown) {
  RunResult r = Quorvel("");
  EXPECT_EQ(r.status, 2);
  // Usage shown for a missing command goes to standard error with status 2; help that was asked
  // for goes to standard output with 0.
  EXPECT_EQ(r.err, UsageText());
  EXPECT_EQ(r.out, "");
  for (const char* w : {"help", "-h", "--help"}) {
    r = Quorvel(w);
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, UsageText()) << w;
  }
  r = Quorvel("version");
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // version itself open.
  EXPECT_EQ(r.out.rfind("quorvel ", 0), 0u);
  EXPECT_EQ(r.out.back(), '\n');
  r = Quorvel("Mount");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "unknown command \"Mount\"\n\n" + UsageText());
}

TEST_F(DispatchTest, OptionErrorsAndHelpInsideACommand) {
  RunResult r = Quorvel("status --nope");
  EXPECT_EQ(r.status, 2);
  // The message shows one dash although two were typed.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "flag provided but not defined: -nope");
  r = Quorvel("logout -h");
  EXPECT_EQ(r.status, 0);
  // Help inside a command goes to standard error, unlike the top-level help, yet still exits 0.
  EXPECT_EQ(r.err, "Usage of logout:\n  -server string\n    \t" + ServerHelp() + "\n");
}

TEST_F(DispatchTest, StatusAndLogout) {
  RunResult r = Quorvel("status --server http://h/");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Server: http://h\nAuth:     not signed in (run `quorvel login`)\n");

  r = Quorvel("status --server http://h", "QUORVEL_TOKEN=secret");
  EXPECT_EQ(r.out, "Server: http://h\nAuth:     using QUORVEL_TOKEN from the environment\n");
  EXPECT_EQ(r.out.find("secret"), std::string::npos);

  // A stored credential created at 09:05 local time on 3 March 2025.
  std::ofstream(dir_ + "/credentials.json")
      << R"({"credentials":{"http://h":{"apiBase":"http://h","token":"tok","tokenType":"Bearer",)"
      << R"("scopes":["repo:read","repo:write"],"createdAt":"2025-03-03T09:05:00Z"}}})";
  // The stored time is UTC and is shown in the zone of TZ: 09:05Z reads 09:05 here and 10:05 in
  // Berlin, which is an hour ahead in early March.
  r = Quorvel("status --server http://h", "TZ=UTC");
  EXPECT_EQ(r.out,
            "Server: http://h\nAuth:     signed in (scopes: [repo:read repo:write], since "
            "2025-03-03 09:05)\n");
  EXPECT_EQ(r.out.find("tok\n"), std::string::npos);
  r = Quorvel("status --server http://h", "TZ=Europe/Berlin");
  EXPECT_NE(r.out.find("since 2025-03-03 10:05"), std::string::npos) << r.out;

  r = Quorvel("logout --server http://h");
  EXPECT_EQ(r.out, "Logged out of http://h.\n");
  r = Quorvel("logout --server http://h");
  EXPECT_EQ(r.out, "No stored credential for http://h.\n");
}

TEST_F(DispatchTest, BrokenStoreIsAnErrorAndNotOverwritten) {
  std::ofstream(dir_ + "/credentials.json") << "{not json";
  RunResult r = Quorvel("status --server http://h");
  EXPECT_EQ(r.status, 1);
  // The server line is printed before the store is read, so it appears even though the command
  // fails.
  EXPECT_EQ(r.out, "Server: http://h\n");
  EXPECT_EQ(r.err.rfind("error: parse " + dir_ + "/credentials.json: ", 0), 0u) << r.err;
  EXPECT_EQ(Slurp(dir_ + "/credentials.json"), "{not json");
  // The environment token wins without reading the store.
  r = Quorvel("status --server http://h", "QUORVEL_TOKEN=x");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DispatchTest, MountRefusesRepoNamesThatLeaveTheCacheFolder) {
  // The cache sits two folders down so that an escaping path still lands inside the temporary
  // directory, where the checks below can see it: cache/repos/../../meta.db would be a/b/meta.db.
  std::string cache = dir_ + "/a/b/cache";
  ASSERT_TRUE(base::MakeDirs(cache, 0755).has_value());
  ASSERT_TRUE(base::MakeDirs(dir_ + "/mnt", 0755).has_value());
  // The owner is checked before the repository, so "../.." is reported for its owner. The single
  // quotes in the last case carry the tab through the shell.
  struct Case {
    const char* repo;
    const char* message;
  } cases[] = {
      {"../..", "error: invalid owner \"..\": not a name\n"},
      {"me/..", "error: invalid repository \"..\": not a name\n"},
      {"./x", "error: invalid owner \".\": not a name\n"},
      {"'me/a\tb'", "error: invalid repository \"a\\tb\": contains a control character\n"},
  };
  for (const auto& c : cases) {
    RunResult r =
        Quorvel(std::string("mount ") + c.repo + " " + dir_ + "/mnt --server http://127.0.0.1:1",
                "QUORVEL_CACHE_DIR=" + cache);
    EXPECT_EQ(r.status, 2) << c.repo;
    EXPECT_EQ(r.err, c.message) << c.repo;
  }
  // Nothing was created beside or above the cache folder.
  EXPECT_FALSE(Exists(dir_ + "/a/b/repos"));
  EXPECT_FALSE(Exists(dir_ + "/a/meta.db"));
  EXPECT_FALSE(Exists(dir_ + "/a/b/meta.db"));
}

TEST_F(DispatchTest, ProfilingListenerNeverAffectsTheCommand) {
  // Hold a port so the listener cannot bind it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string env = "QUORVEL_PPROF=127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Two ways for the listener to fail, a port in use and an address that does not parse; neither
  // may change the status or standard output.
  for (std::string pprof : {env, std::string("QUORVEL_PPROF=not-an-address")}) {
    RunResult r = Quorvel("status --server http://h", pprof);
    EXPECT_EQ(r.status, 0) << pprof;
    EXPECT_EQ(r.out, "Server: http://h\nAuth:     not signed in (run `quorvel login`)\n");
  }
  // Closed only after both runs, so the port stays taken while the program tries to bind it.
  close(fd);
}

}  // namespace
}  // namespace quorvel::cli
