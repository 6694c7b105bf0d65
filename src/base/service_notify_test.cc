#include "base/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/temp_dir.h"

namespace quorvel::base {
namespace {

TEST(ParseNotifyAddressTest, PathsAndAbstractNames) {
  const size_t max_path = sizeof(sockaddr_un{}.sun_path) - 1;  // room for the NUL
  struct Case {
    std::string name;
    bool ok;
  };
  for (const Case& c :
       {Case{"/run/notify", true}, Case{"@quorvel-test", true},
        Case{"/" + std::string(max_path - 1, 'x'), true},
        Case{"/" + std::string(max_path, 'x'), false}, Case{"@" + std::string(max_path, 'x'), true},
        Case{"@" + std::string(max_path + 1, 'x'), false}, Case{"", false}, Case{"@", false},
        Case{"run/notify", false}}) {
    std::optional<NotifyAddress> a = ParseNotifyAddress(c.name);
    ASSERT_EQ(a.has_value(), c.ok) << c.name;
    if (!a) continue;
    const size_t base = offsetof(sockaddr_un, sun_path);
    if (c.name[0] == '@') {
      // The '@' is a NUL and nothing follows the name: its length counts.
      EXPECT_EQ(a->addr.sun_path[0], '\0') << c.name;
      EXPECT_EQ(std::string(a->addr.sun_path + 1, c.name.size() - 1), c.name.substr(1));
      EXPECT_EQ(a->len, base + c.name.size()) << c.name;
    } else {
      EXPECT_STREQ(a->addr.sun_path, c.name.c_str());
      EXPECT_EQ(a->len, base + c.name.size() + 1) << c.name;
    }
  }
}

// A datagram socket bound to `name`, as a service manager listens.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::optional<NotifyAddress> a = ParseNotifyAddress(name);
    EXPECT_TRUE(a.has_value());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a->addr), a->len), 0)
        << std::strerror(errno);
  }
  // The next datagram already queued; "<none>" when there is none.
  std::string Next() {
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  Fd fd_;
};

class NotifierTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_{"quorvel-notify"};
  std::string dir_ = tmp_.path();
};

// Each report is one datagram, delivered to a socket at a path and to one
// in the abstract namespace alike.
TEST_F(NotifierTest, ReportsArriveAsOneDatagramEach) {
  const std::string abstract = "@quorvel-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir_ + "/sock", abstract}) {
    Listener l(name);
    Notifier n(name);
    ASSERT_TRUE(n.enabled()) << name;
    EXPECT_TRUE(n.Ready("Mounted demo/sample at /mnt; 0 queued changes"));
    EXPECT_TRUE(n.Status("Mounted demo/sample at /mnt; 3 queued changes"));
    EXPECT_TRUE(n.Stopping());
    EXPECT_EQ(l.Next(), "READY=1\nSTATUS=Mounted demo/sample at /mnt; 0 queued changes") << name;
    EXPECT_EQ(l.Next(), "STATUS=Mounted demo/sample at /mnt; 3 queued changes") << name;
    EXPECT_EQ(l.Next(), "STOPPING=1") << name;
    EXPECT_EQ(l.Next(), "<none>") << name;
  }
}

// Without NOTIFY_SOCKET nothing is sent; with it, the notifier reports
// there; a socket nobody listens on costs nothing but a false return.
TEST_F(NotifierTest, EnvironmentAndAbsentListener) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Notifier::FromEnv().enabled());
  EXPECT_FALSE(Notifier::FromEnv().Ready());
  ::setenv("NOTIFY_SOCKET", "relative/sock", 1);
  EXPECT_FALSE(Notifier::FromEnv().enabled());

  const std::string path = dir_ + "/sock";
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  {
    Notifier absent = Notifier::FromEnv();
    EXPECT_TRUE(absent.enabled());
    EXPECT_FALSE(absent.Ready());
    EXPECT_FALSE(absent.Stopping());  // logged once, still harmless
  }
  Listener l(path);
  EXPECT_TRUE(Notifier::FromEnv().Ready());
  EXPECT_EQ(l.Next(), "READY=1");
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace quorvel::base
