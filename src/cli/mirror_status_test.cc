// The mirror lines of `quorvel status`: their fixed shape is what scripts
// read, so it is pinned here case by case.
#include "cli/mirror_status.h"

#include <gtest/gtest.h>

#include "base/duration.h"

namespace quorvel::cli {
namespace {

// A fixed time keeps the expected ages the same on every run.
constexpr int64_t kNow = 1'800'000'000 * base::kSecond;

// Sets only the names; the cases rely on the defaults reading as not mounted, without error and
// quiet.
cache::QueueReport Mirror(std::string file) {
  cache::QueueReport r;
  r.owner = "o";
  r.repo = "r";
  r.file = std::move(file);
  return r;
}

// Each report is formatted alone and compared as whole text, so spacing and line ends count as
// well.
TEST(MirrorStatusTest, OneLineWhenQuietElseAFixedBlock) {
  struct Case {
    const char* name;
    cache::QueueReport report;
    std::string want;
  };
  // The %20 has to come back as a space inside the quoted snapshot name.
  cache::QueueReport mounted = Mirror("meta@night%20ly.db");
  mounted.mounted = cache::MountHolder{42, "/mnt/n"};
  cache::QueueReport starting = Mirror("meta.db");
  // A default holder has no positive pid, which selects the plain "mounted" wording.
  starting.mounted = cache::MountHolder{};
  cache::QueueReport odd = Mirror("copy.db");
  odd.error = base::Error("cache: read mirror open: file is not a database");
  cache::QueueReport busy = Mirror("meta.db");
  // Counts of 1 check the singular forms, against the plural of the 2 rejected rows.
  busy.queued = 1;
  busy.queued_bytes = 1;
  // One nanosecond past 125 s, so the age must round down to 2m5s.
  busy.oldest_ns = kNow - 125 * base::kSecond - 1;
  busy.rejected = 2;
  busy.lost_found = 1;
  cache::QueueReport kept = Mirror("meta.db");
  // Kept files alone make the report not quiet, hence a full block with 0 queued changes.
  kept.lost_found = 3;
  const Case cases[] = {
      {"quiet", Mirror("meta.db"), "Mirror:   o/r: not mounted, nothing queued\n"},
      {"mounted snapshot", mounted,
       "Mirror:   o/r (snapshot \"night ly\"): mounted at /mnt/n (pid 42), nothing queued\n"},
      {"holder not written yet", starting, "Mirror:   o/r: mounted, nothing queued\n"},
      {"unreadable, unknown name", odd,
       "Mirror:   o/r (copy.db): not mounted, unreadable (cache: read mirror open: file is not a "
       "database)\n"},
      {"queued", busy,
       "Mirror:   o/r: not mounted, 1 queued change\n"
       "  queued:      1 change, 1 byte, oldest 2m5s ago\n"
       "  flush error: none\n"
       "  rejected:    2 journal rows\n"
       "  lost+found:  1 file\n"},
      {"only kept files", kept,
       "Mirror:   o/r: not mounted, 0 queued changes\n"
       "  queued:      none\n"
       "  flush error: none\n"
       "  rejected:    0 journal rows\n"
       "  lost+found:  3 files\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatQueueReports({c.report}, 0, "/c/lost+found", kNow), c.want) << c.name;
  }
  // With no reports the Kept line stands alone.
  EXPECT_EQ(FormatQueueReports({}, 2, "/c/lost+found", kNow),
            "Kept:     2 staging files of interrupted writers in /c/lost+found\n");
}

}  // namespace
}  // namespace quorvel::cli
