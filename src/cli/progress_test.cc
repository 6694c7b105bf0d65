#include "cli/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "base/file.h"

namespace quorvel::cli {
namespace {

TEST(ProgressTextTest, SeedAndDrain) {
  struct Case {
    int64_t entries, elapsed_ns;
    std::string want;
  };
  for (const Case& c :
       {Case{0, 0, "quorvel: seeding: 0 entries"}, Case{1, 50'000'000, "quorvel: seeding: 1 entry"},
        Case{1200, 3'000'000'000, "quorvel: seeding: 1200 entries, 400 entries/s"},
        Case{5, 100'000'000, "quorvel: seeding: 5 entries, 50 entries/s"}}) {
    EXPECT_EQ(SeedProgressText(c.entries, c.elapsed_ns), c.want) << c.entries;
  }
  EXPECT_EQ(DrainProgressText(3), "quorvel: unmounting: 3 queued changes still to send");
  EXPECT_EQ(DrainProgressText(1), "quorvel: unmounting: 1 queued change still to send");
  EXPECT_EQ(DrainProgressText(0), "quorvel: unmounting: every queued change sent");
}

// Bytes waiting on `fd`, read without blocking.
std::string Drain(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// On a terminal the line is rewritten in place and ends with one newline;
// on anything else it writes nothing at all.
TEST(ProgressLineTest, RewritesOnATerminalOnly) {
  base::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  base::Fd tty(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(tty.valid());
  struct termios raw;
  ASSERT_EQ(::tcgetattr(tty.get(), &raw), 0);
  ::cfmakeraw(&raw);  // no newline translation
  ASSERT_EQ(::tcsetattr(tty.get(), TCSANOW, &raw), 0);
  {
    ProgressLine line(tty.get());
    EXPECT_TRUE(line.active());
    line.Show("a: 1");
    line.Show("a: 22");
    line.Finish();
    line.Finish();  // nothing shown since: no second newline
    line.Show("b");
  }  // destruction finishes the line
  ::fcntl(master.get(), F_SETFL, O_NONBLOCK);
  EXPECT_EQ(Drain(master.get()), "\r\x1b[Ka: 1\r\x1b[Ka: 22\n\r\x1b[Kb\n");

  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  base::Fd rd(p[0]), wr(p[1]);
  {
    ProgressLine line(wr.get());
    EXPECT_FALSE(line.active());
    line.Show("a");
  }
  EXPECT_EQ(Drain(rd.get()), "");
}

}  // namespace
}  // namespace quorvel::cli
