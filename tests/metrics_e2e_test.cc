// The profiling listener's /metrics during a small workload in a real
// mount: the exposition passes the strict reader and shows the workload.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/metrics_test_util.h"
#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

// Runs a small workload through a mount whose profiling listener is on, polls that listener until
// the written data has been uploaded, then checks the counters of the last parsed scrape against
// what the workload must have caused.
TEST(MetricsE2ETest, ScrapeDuringAWorkloadShowsItInTheTextFormat) {
  TempDir dir;
  ASSERT_EQ(
      Sh("mkdir -p '" + dir / "src/d" + "' && printf 'original\\n' > '" + dir / "src/a.txt" + "'")
          .status,
      0);
  Server server(dir);
  server.Import(dir / "src");
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Mount m(dir, server, mnt, {}, {{"QUORVEL_PPROF", addr}});
  ASSERT_TRUE(m.WaitMounted()) << m.proc().Stderr();

  // List, read, write a file of 256 KiB.
  CmdResult work = Sh("set -e; cd '" + mnt +
                      "'; ls -la . d >/dev/null; cat a.txt >/dev/null;"
                      " head -c 262144 /dev/urandom > new.bin; sync new.bin");
  // With set -e the script stops at the first failing command, so this status covers the listing,
  // the read, the write and the sync.
  ASSERT_EQ(work.status, 0) << work.err;

  // Scrapes until the flusher has shipped the new file; every scrape must
  // pass the strict reader.
  std::optional<base::Exposition> last;
  std::string failure;
  // Returning true only ends the polling: it happens on a finished upload and also on a scrape
  // that does not parse. A failed curl is simply tried again.
  bool flushed = Eventually([&] {
    CmdResult r = Sh("curl -sS --fail -D '" + dir / "headers" + "' http://" + addr + "/metrics");
    if (r.status != 0) return false;
    auto parsed = base::ParseExposition(r.out);
    if (!parsed) {
      failure = parsed.error().message();
      return true;
    }
    last = std::move(*parsed);
    // An empty queue alone proves little, since it also holds when nothing has been queued; the
    // uploaded bytes show that data was really shipped.
    return last->Sum("quorvel_queued_changes") == 0 &&
           last->Sum("quorvel_uploaded_bytes_total") > 0;
  });
  // Checked before flushed, which is also true after a parse error.
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_TRUE(flushed && last) << m.proc().Stderr();
  CmdResult headers = Sh("cat '" + dir / "headers" + "'");
  EXPECT_NE(headers.out.find("text/plain; version=0.0.4"), std::string::npos) << headers.out;

  const base::Exposition& e = *last;
  for (const char* op : {"lookup", "read", "write", "getattr"}) {
    EXPECT_GT(e.Sum("quorvel_fuse_requests_total", {{"op", op}}), 0) << op;
    // Both sums come from one scrape, so later requests cannot skew the comparison.
    EXPECT_EQ(e.Sum("quorvel_fuse_request_duration_seconds_count", {{"op", op}}),
              e.Sum("quorvel_fuse_requests_total", {{"op", op}}))
        << op;
  }
  EXPECT_EQ(e.families.at("quorvel_fuse_request_duration_seconds").type, "histogram");
  EXPECT_EQ(e.families.at("quorvel_fuse_errors_total").type, "counter");
  EXPECT_GT(e.Sum("quorvel_api_requests_total", {{"status", "2xx"}}), 0);
  EXPECT_GT(e.Sum("quorvel_api_requests_total", {{"call", "snapshot"}}), 0);
  EXPECT_GT(e.Sum("quorvel_api_request_duration_seconds_count"), 0);
  // 256 * 1024 = 262144 bytes is the size of new.bin; other uploads may add to it.
  EXPECT_GE(e.Sum("quorvel_uploaded_bytes_total"), 262144);
  EXPECT_GT(e.Sum("quorvel_flush_attempts_total"), 0);
  EXPECT_GT(e.Sum("quorvel_mirror_hits_total") + e.Sum("quorvel_mirror_misses_total"), 0);
  EXPECT_GT(e.Sum("quorvel_blob_store_bytes"), 0);
  // These may rightly be zero here, so only their presence is checked.
  for (const char* family : {"quorvel_queued_bytes", "quorvel_oldest_queued_change_age_seconds",
                             "quorvel_flush_failures_total", "quorvel_conflicts_total",
                             "quorvel_rejected_rows_total", "quorvel_blob_store_evictions_total"}) {
    EXPECT_TRUE(e.families.contains(family)) << family;
  }
}

}  // namespace
}  // namespace quorvel::e2e
