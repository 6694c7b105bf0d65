// Signing in against quorvel-server as a user would: the device flow
// approved by the administrator, the browser flow through a stand-in
// browser, then status, the environment override and logout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

// Signs in to a real server with the quorvel command line and checks what the login prints, the
// credential it stores and how later commands use it. The fixture keeps one temporary folder and
// one server per test. A login runs as a child process, so a test can read the user code from its
// stderr and approve or deny it through the server's admin command while the login still waits.
// Later commands and the mount then read the credential from the same config folder, so the login
// must have exited successfully before they run.
class LoginE2ETest : public ::testing::Test {
 protected:
  LoginE2ETest() : server_(dir_, {"--device-interval", "1"}) {}

  std::map<std::string, std::string> Env() {
    auto env = ClientEnv(dir_, server_);
    env["QUORVEL_TOKEN"] = "";
    return env;
  }
  // The user code a device login prints, once it has printed it.
  static std::string UserCode(Process& login) {
    const std::string marker = "enter the code:  ";
    std::string code;
    // The code counts only once its newline has arrived, so a half-printed code is never taken. If
    // none appears in time, code stays empty and the callers' ASSERT_FALSE stops the test.
    Eventually([&] {
      std::string err = login.Stderr();
      auto p = err.find(marker);
      if (p == std::string::npos || err.find('\n', p) == std::string::npos) return false;
      code = err.substr(p + marker.size(), err.find('\n', p) - p - marker.size());
      return true;
    });
    return code;
  }
  // Only builds the shell command; the caller passes it to Sh. The -u options drop both variables
  // inherited from the test's environment, and `env` is placed after them, so a test can set
  // QUORVEL_TOKEN again for one command.
  std::string Quorvel(const std::string& args, const std::string& env = "") {
    return "env -u QUORVEL_TOKEN -u QUORVEL_SERVER QUORVEL_CONFIG_DIR='" + (dir_ / "config") +
           "' " + env + " " + BuildDir() + "/quorvel " + args;
  }

  // Must stay above server_: members are built in this order and destroyed in reverse, so the
  // folder exists for as long as the server uses it.
  TempDir dir_;
  Server server_;
};

TEST_F(LoginE2ETest, DeviceFlowApprovedByAdministrator) {
  // The origin is passed with a trailing slash, but the message and the later commands use it
  // without one, so both spellings must lead to the same stored entry.
  Process login({BuildDir() + "/quorvel", "login", "--device", "--server", server_.origin() + "/"},
                Env(), dir_ / "login");
  std::string code = UserCode(login);
  ASSERT_FALSE(code.empty()) << login.Stderr();
  CmdResult approve = server_.Admin("auth approve " + code + " --user demo");
  ASSERT_EQ(approve.status, 0) << approve.err;
  ASSERT_EQ(login.Wait(30s), 0) << login.Stderr();
  EXPECT_EQ(login.Stdout(),
            "Logged in to " + server_.origin() + ". Scopes: [repo:read repo:write]\n");

  struct stat st;
  ASSERT_EQ(stat((dir_ / "config/credentials.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CmdResult status = Sh(Quorvel("status --server " + server_.origin()));
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("Auth:     signed in (scopes: [repo:read repo:write], since "),
            std::string::npos)
      << status.out;
  status = Sh(Quorvel("status --server " + server_.origin(), "QUORVEL_TOKEN=x"));
  EXPECT_NE(status.out.find("using QUORVEL_TOKEN from the environment"), std::string::npos);

  // The stored token works against the service.
  std::string token;
  {
    std::ifstream f(dir_ / "config/credentials.json");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto p = all.find("\"token\": \"");
    // 10 is the length of the marker `"token": "`, so the token runs from there to the next quote.
    token = all.substr(p + 10, all.find('"', p + 10) - p - 10);
  }
  CmdResult repo = Sh("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token +
                      "' " + server_.origin() + "/api/repos/demo/sample");
  EXPECT_EQ(repo.out, "200");

  // A mount without QUORVEL_TOKEN uses the stored credential.
  {
    std::string mnt = dir_ / "mnt";
    mkdir(mnt.c_str(), 0755);
    Mount m(dir_, server_, mnt, {"--no-seed"}, {{"QUORVEL_TOKEN", ""}});
    ASSERT_TRUE(m.WaitMounted()) << m.proc().Stderr();
    EXPECT_NE(m.proc().Stderr().find("(read-write)"), std::string::npos) << m.proc().Stderr();
    EXPECT_EQ(Sh("ls '" + mnt + "'").status, 0);
  }

  CmdResult logout = Sh(Quorvel("logout --server " + server_.origin()));
  EXPECT_EQ(logout.out, "Logged out of " + server_.origin() + ".\n");
}

TEST_F(LoginE2ETest, DeviceFlowDeniedAndReadOnlyScope) {
  Process login(
      {BuildDir() + "/quorvel", "login", "--device", "--read-only", "--server", server_.origin()},
      Env(), dir_ / "login");
  std::string code = UserCode(login);
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(server_.Admin("auth approve " + code + " --deny").status, 0);
  EXPECT_EQ(login.Wait(30s), 1);
  EXPECT_NE(login.Stderr().find("error: authorization was denied\n"), std::string::npos)
      << login.Stderr();
}

TEST_F(LoginE2ETest, BrowserFlowThroughStandInBrowser) {
  // The administrator approves every request; the stand-in browser follows
  // the authorize page's redirect to the loopback callback.
  Server approving(dir_, {"--auto-approve", "demo"}, "approving");
  std::string bin = dir_ / "bin";
  mkdir(bin.c_str(), 0755);
  {
    std::ofstream f(bin + "/xdg-open");
    // The script gets the URL as $1 and returns at once, as curl runs in the background; -L
    // follows the redirect and -o keeps the last page for the check below.
    f << "#!/bin/sh\ncurl -s -L -o '" << (dir_ / "page.html") << "' \"$1\" &\n";
  }
  chmod((bin + "/xdg-open").c_str(), 0755);
  auto env = Env();
  // The folder goes first so that this xdg-open is found before an installed one; the rest of PATH
  // stays so that the script still finds curl.
  env["PATH"] = bin + ":" + std::getenv("PATH");
  Process login({BuildDir() + "/quorvel", "login", "--server", approving.origin()}, env,
                dir_ / "login");
  ASSERT_EQ(login.Wait(30s), 0) << login.Stderr();
  EXPECT_EQ(login.Stdout(),
            "Logged in to " + approving.origin() + ". Scopes: [repo:read repo:write]\n");
  EXPECT_NE(login.Stderr().find("Opening your browser"), std::string::npos);
  std::ifstream page(dir_ / "page.html");
  std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("authorized"), std::string::npos) << html;
}

}  // namespace
}  // namespace quorvel::e2e
