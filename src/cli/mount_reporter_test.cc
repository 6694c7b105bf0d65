#include "cli/mount_reporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;

// A service manager's end: a datagram socket in a private directory.
class ManagerSocket {
 public:
  ManagerSocket() {
    path_ = tmp_ / "notify";
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::optional<base::NotifyAddress> a = base::ParseNotifyAddress(path_);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a->addr), a->len), 0);
    struct timeval limit = {30, 0};  // only a safety net for a report that never comes
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  const std::string& path() const { return path_; }
  // The next report; "<none>" when none is queued (or, when `wait`, none
  // came).
  std::string Next(bool wait = false) {
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  testkit::TempDir tmp_{"quorvel-reporter"};
  std::string path_;
  base::Fd fd_;
};

// A terminal whose output the test reads back.
class Pty {
 public:
  Pty() {
    master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_EQ(::grantpt(master_.get()), 0);
    EXPECT_EQ(::unlockpt(master_.get()), 0);
    tty_.Reset(::open(::ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    struct termios raw;
    EXPECT_EQ(::tcgetattr(tty_.get(), &raw), 0);
    ::cfmakeraw(&raw);
    EXPECT_EQ(::tcsetattr(tty_.get(), TCSANOW, &raw), 0);
    ::fcntl(master_.get(), F_SETFL, O_NONBLOCK);
  }
  int tty() const { return tty_.get(); }
  std::string Output() {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(master_.get(), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  base::Fd master_, tty_;
};

// Polls too rarely to interfere: only the stage calls report.
constexpr MountReporter::Intervals kNoPolls{1h, 1h};

// Each stage reports once, in its order: READY, then STOPPING with the
// changes to send (and the drain's line on the terminal), then the last
// status with the line finished.
TEST(MountReporterTest, EachStageReportsOnce) {
  ManagerSocket manager;
  Pty pty;
  base::Notifier notifier(manager.path());
  std::atomic<int> pending = 2;
  MountReporter r(
      &notifier, pty.tty(), "demo/sample at /mnt", [&] { return pending.load(); }, kNoPolls);
  r.Mounted();
  r.Mounted();
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Mounted demo/sample at /mnt; 2 queued changes");
  EXPECT_EQ(manager.Next(), "<none>");
  EXPECT_EQ(pty.Output(), "");

  r.Unmounting();
  r.Unmounting();
  EXPECT_EQ(manager.Next(),
            "STOPPING=1\nSTATUS=Unmounting demo/sample at /mnt; 2 queued changes to send");
  EXPECT_EQ(manager.Next(), "<none>");
  EXPECT_EQ(pty.Output(), "\r\x1b[Kquorvel: unmounting: 2 queued changes still to send");

  pending = 0;
  r.Drained();
  r.Stop();
  EXPECT_EQ(manager.Next(), "STATUS=Unmounted demo/sample at /mnt; every queued change sent");
  EXPECT_EQ(manager.Next(), "<none>");
  EXPECT_EQ(pty.Output(), "\r\x1b[Kquorvel: unmounting: every queued change sent\n");
}

// A drain with nothing to send prints nothing on the terminal; a mount
// stopped before it was mounted still says it is stopping.
TEST(MountReporterTest, QuietDrainAndStopBeforeMounted) {
  ManagerSocket manager;
  Pty pty;
  base::Notifier notifier(manager.path());
  MountReporter r(
      &notifier, pty.tty(), "demo/sample at /mnt", [] { return 0; }, kNoPolls);
  r.Unmounting();
  r.Mounted();  // too late: ignored
  r.Drained();
  r.Stop();
  EXPECT_EQ(manager.Next(),
            "STOPPING=1\nSTATUS=Unmounting demo/sample at /mnt; 0 queued changes to send");
  EXPECT_EQ(manager.Next(), "STATUS=Unmounted demo/sample at /mnt; every queued change sent");
  EXPECT_EQ(manager.Next(), "<none>");
  EXPECT_EQ(pty.Output(), "");
}

// While mounted, a change of the count reaches the manager without any
// stage call.
TEST(MountReporterTest, StatusFollowsTheCount) {
  ManagerSocket manager;
  base::Notifier notifier(manager.path());
  std::atomic<int> pending = 0;
  MountReporter r(
      &notifier, -1, "demo/sample at /mnt", [&] { return pending.load(); },
      MountReporter::Intervals{1ms, 1h});
  r.Mounted();
  EXPECT_EQ(manager.Next(true), "READY=1\nSTATUS=Mounted demo/sample at /mnt; 0 queued changes");
  pending = 5;
  EXPECT_EQ(manager.Next(true), "STATUS=Mounted demo/sample at /mnt; 5 queued changes");
  r.Stop();
}

}  // namespace
}  // namespace quorvel::cli
