#include "cli/pprof.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/metrics.h"
#include "base/metrics_test_util.h"
#include "testing/eventually.h"

namespace quorvel::cli {
namespace {

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The thread count once it has come back to `want`, or what it still is
// after a few seconds: a joined thread may still be counted for a moment
// while the kernel finishes its exit.
int ThreadCountSettledAt(int want) {
  int n = -1;
  testkit::Eventually(
      [&] {
        n = ThreadCount();
        return n == want;
      },
      std::chrono::seconds(5));
  return n;
}

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The listener's thread is owned: it serves until stopped, and stopping it
// (at once, or after serving) leaves no thread behind.
TEST(ProfilingListenerTest, ServesUntilStoppedAndLeavesNoThread) {
  const int before = ThreadCount();
  for (int i = 0; i < 20; i++) {
    ProfilingListener stopped_at_once("127.0.0.1:" + std::to_string(FreePort()));
  }
  EXPECT_EQ(ThreadCountSettledAt(before), before);

  int port = FreePort();
  {
    ProfilingListener listener("127.0.0.1:" + std::to_string(port));
    httplib::Client client("127.0.0.1", port);
    // Until it listens (polled under a deadline; no time is asserted).
    auto res = client.Get("/debug/pprof/figures");
    testkit::Eventually(
        [&] {
          if (!res) res = client.Get("/debug/pprof/figures");
          return static_cast<bool>(res);
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("threads "), std::string::npos);
    // The process's metrics, in the text format.
    base::Metrics::Global().GetCounter("quorvel_test_scrapes_total", "Test counter.").Inc();
    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), base::Metrics::kContentType);
    auto parsed = base::ParseExposition(metrics->body);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Sum("quorvel_test_scrapes_total"), 1);
    listener.Stop();
  }
  EXPECT_EQ(ThreadCountSettledAt(before), before);

  // An address it cannot use: the thread gives up by itself and is joined.
  { ProfilingListener bad("not-an-address"); }
  EXPECT_EQ(ThreadCountSettledAt(before), before);
}

}  // namespace
}  // namespace quorvel::cli
