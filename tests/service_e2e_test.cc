// quorvel mount and quorvel-server run by a service manager: the reports
// they send to $NOTIFY_SOCKET, their answer to SIGTERM, and the unit files
// in contrib/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/service_notify.h"
#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

// The manager's end of the notification socket.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& path) : path_(path) {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::optional<base::NotifyAddress> a = base::ParseNotifyAddress(path_);
    EXPECT_TRUE(a.has_value()) << path_;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a->addr), a->len), 0);
    struct timeval limit = {60, 0};  // a report that never comes fails the test
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  const std::string& path() const { return path_; }
  // Reports up to and including the first that starts with `head`; the
  // last element is "<timeout>" when it never came.
  std::vector<std::string> Until(const std::string& head) {
    std::vector<std::string> got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0) {
        got.push_back("<timeout>");
        return got;
      }
      got.emplace_back(buf, static_cast<size_t>(n));
      if (got.back().starts_with(head)) return got;
    }
  }

 private:
  std::string path_;
  base::Fd fd_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "[" + s + "] ";
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// READY=1 comes once the mount point is live, STOPPING=1 at the stop
// signal; SIGTERM unmounts exactly as the first SIGINT does: the queued
// change drains to the service and the command exits with 0.
TEST(ServiceE2ETest, MountReportsReadyAndStoppingAndDrainsOnEitherSignal) {
  TempDir dir;
  Server server(dir);
  CmdResult tree = Sh(SourceDir() + "/scripts/sample-tree '" + dir / "src" + "' --files 20");
  ASSERT_EQ(tree.status, 0) << tree.err;
  server.Import(dir / "src");
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    ManagerSocket manager(dir / ("notify-" + std::to_string(sig)));
    Mount m(dir, server, mnt, {}, {{"NOTIFY_SOCKET", manager.path()}});
    std::vector<std::string> got = manager.Until("READY=1");
    ASSERT_EQ(got.back(), "READY=1\nSTATUS=Mounted demo/sample at " + mnt + "; 0 queued changes")
        << Joined(got) << m.proc().Stderr();
    // Live by then: the mount is there and answers.
    EXPECT_TRUE(IsQuorvelMount(mnt));
    EXPECT_EQ(ReadAll(mnt + "/README.txt"), ReadAll(dir / "src/README.txt"));
    EXPECT_EQ(got.front(), "STATUS=Seeding metadata of demo/sample") << Joined(got);

    const std::string name = "written-before-" + std::to_string(sig);
    { std::ofstream(mnt + "/" + name) << "queued at the stop\n"; }
    m.proc().Signal(sig);
    got = manager.Until("STOPPING=1");
    EXPECT_TRUE(got.back().starts_with("STOPPING=1\nSTATUS=Unmounting demo/sample at " + mnt))
        << Joined(got);
    EXPECT_EQ(m.proc().Wait(30s), 0) << m.proc().Stderr();
    EXPECT_FALSE(IsQuorvelMount(mnt));
    std::string err = m.proc().Stderr();
    EXPECT_NE(err.find("quorvel: unmounting (draining queued writes"), std::string::npos) << err;
    EXPECT_EQ(err.find("not sent yet"), std::string::npos) << err;
    // Standard error is no terminal: no progress lines.
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;

    const std::string out = dir / ("export-" + std::to_string(sig));
    CmdResult ex = server.Admin("export demo/sample '" + out + "'");
    ASSERT_EQ(ex.status, 0) << ex.err;
    EXPECT_EQ(ReadAll(out + "/" + name), "queued at the stop\n");
  }
}

// The server is ready once it listens (the status names where) and says it
// stops at SIGTERM, then exits cleanly.
TEST(ServiceE2ETest, ServerReportsReadyAndStopping) {
  TempDir dir;
  ManagerSocket manager(dir / "notify");
  Process p(
      {BuildDir() + "/quorvel-server", "serve", "--data", dir / "data", "--listen", "127.0.0.1:0"},
      {{"NOTIFY_SOCKET", manager.path()}}, dir / "server");
  std::vector<std::string> got = manager.Until("READY=1");
  ASSERT_TRUE(got.back().starts_with("READY=1\nSTATUS=Listening on http://127.0.0.1:"))
      << Joined(got) << p.Stderr();
  const std::string origin = got.back().substr(got.back().find("http://"));
  EXPECT_NE(p.Stdout().find("listening on " + origin + "\n"), std::string::npos) << p.Stdout();
  CmdResult ping = Sh("curl -s -o /dev/null -w '%{http_code}' '" + origin + "/'");
  EXPECT_NE(ping.out, "000") << "not listening at READY";
  p.Signal(SIGTERM);
  got = manager.Until("STOPPING=1");
  EXPECT_EQ(got.back(), "STOPPING=1") << Joined(got);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
}

// The unit files pass the service manager's own checks, when its tool is
// installed (with the programs where this build put them).
TEST(ServiceE2ETest, UnitFilesVerify) {
  if (Sh("command -v systemd-analyze").status != 0) GTEST_SKIP() << "no systemd-analyze";
  TempDir dir;
  for (const char* unit : {"quorvel@.service", "quorvel-server.service"}) {
    CmdResult cp = Sh("sed 's#/usr/local/bin/#" + BuildDir() + "/#' '" + SourceDir() + "/contrib/" +
                      unit + "' > '" + dir / unit + "'");
    ASSERT_EQ(cp.status, 0) << cp.err;
  }
  CmdResult r =
      Sh("cd '" + dir.path() + "' && systemd-analyze verify '" +
         dir / "quorvel@alice-notes.service" + "' '" + dir / "quorvel-server.service" + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "") << "warnings";
}

}  // namespace
}  // namespace quorvel::e2e
