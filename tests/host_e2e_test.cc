// What the kernel keeps of a mount and when it lets go: inode numbers of
// hard links, files that lost their names while open, listings and pages
// kept across calls and dropped when the service changes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

class HostE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "src";
    mnt_ = dir_ / "mnt";
    ASSERT_EQ(Sh("set -e; mkdir -p '" + src_ + "/d' '" + mnt_ + "'; cd '" + src_ +
                 "'; printf 'first\\n' > d/f.txt; printf 'other\\n' > d/g.txt")
                  .status,
              0);
    server_ = std::make_unique<Server>(dir_);
    server_->Import(src_);
  }

  // A mount whose rows count as fresh for a second, so that the refresher
  // soon asks the service again.
  std::unique_ptr<Mount> StartMount(const TempDir& dir, const std::string& mnt) {
    auto m =
        std::make_unique<Mount>(dir, *server_, mnt, std::vector<std::string>{},
                                std::map<std::string, std::string>{{"QUORVEL_ATTR_TTL", "1s"}});
    EXPECT_TRUE(m->WaitMounted()) << m->proc().Stderr();
    return m;
  }

  std::string Out(const std::string& script) {
    CmdResult r = Sh(script);
    return r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.err;
  }

  TempDir dir_;
  std::string src_, mnt_;
  std::unique_ptr<Server> server_;
};

// Every name of a file shows the file's one inode number, which stays the
// same across a rename and a remount.
TEST_F(HostE2ETest, NamesOfOneFileShareItsInodeNumber) {
  std::string before;
  {
    auto m = StartMount(dir_, mnt_);
    ASSERT_EQ(Sh("cd '" + mnt_ + "' && ln d/f.txt d/link && mv d/link link2").status, 0);
    before = Out("stat -c %i '" + mnt_ + "/d/f.txt'");
    EXPECT_EQ(Out("stat -c %i '" + mnt_ + "/link2'"), before);
    EXPECT_NE(Out("stat -c %i '" + mnt_ + "/d/g.txt'"), before);
    EXPECT_EQ(Out("cd '" + mnt_ + "' && find . -samefile d/f.txt | sort"), "./d/f.txt\n./link2\n");
  }
  auto m = StartMount(dir_, mnt_);
  EXPECT_EQ(Out("stat -c %i '" + mnt_ + "/link2' '" + mnt_ + "/d/f.txt'"), before + before);
}

// Open files outlive their names: a reading and a writing open of removed
// files, and opens of files whose folder was renamed.
TEST_F(HostE2ETest, OpenFilesOutliveTheirNames) {
  auto m = StartMount(dir_, mnt_);
  const std::string d = mnt_ + "/d";
  int r = open((d + "/g.txt").c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  int w = open((d + "/new").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(pwrite(w, "abc", 3, 0), 3);
  int moved = open((d + "/f.txt").c_str(), O_RDWR);
  ASSERT_GE(moved, 0);
  ASSERT_EQ(unlink((d + "/g.txt").c_str()), 0);
  ASSERT_EQ(unlink((d + "/new").c_str()), 0);
  ASSERT_EQ(rename(d.c_str(), (mnt_ + "/e").c_str()), 0) << strerror(errno);

  char buf[16] = {};
  EXPECT_EQ(pread(r, buf, sizeof(buf), 0), 6) << strerror(errno);
  EXPECT_STREQ(buf, "other\n");
  ASSERT_EQ(pwrite(w, "de", 2, 3), 2) << strerror(errno);
  struct stat st;
  ASSERT_EQ(fstat(w, &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 5);
  std::memset(buf, 0, sizeof(buf));
  EXPECT_EQ(pread(w, buf, sizeof(buf), 0), 5) << strerror(errno);
  EXPECT_STREQ(buf, "abcde");

  ASSERT_EQ(pwrite(moved, "FIRST", 5, 0), 5) << strerror(errno);
  std::memset(buf, 0, sizeof(buf));
  EXPECT_EQ(pread(moved, buf, sizeof(buf), 0), 6) << strerror(errno);
  EXPECT_STREQ(buf, "FIRST\n");
  for (int fd : {r, w, moved}) EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(Out("cat '" + mnt_ + "/e/f.txt'"), "FIRST\n");
  EXPECT_EQ(Out("ls '" + mnt_ + "/e'"), "f.txt\n");
}

// A listing the kernel keeps shows a change made here at once, and one
// made by another client once the mount has asked the service again; so
// does a file whose old content the kernel holds in its page cache.
TEST_F(HostE2ETest, KeptListingsAndPagesFollowChanges) {
  auto m = StartMount(dir_, mnt_);
  const std::string d = mnt_ + "/d";
  EXPECT_EQ(Out("ls '" + d + "'"), "f.txt\ng.txt\n");
  EXPECT_EQ(Out("cat '" + d + "/f.txt'"), "first\n");
  ASSERT_EQ(Sh("printf x > '" + d + "/local'").status, 0);
  EXPECT_EQ(Out("ls '" + d + "'"), "f.txt\ng.txt\nlocal\n");

  TempDir other;
  const std::string mnt2 = other / "mnt";
  ASSERT_EQ(mkdir(mnt2.c_str(), 0755), 0);
  {
    auto second = StartMount(other, mnt2);
    ASSERT_EQ(Sh("set -e; cd '" + mnt2 +
                 "/d'; printf 'second version\\n' > f.txt; rm g.txt;"
                 " printf y > remote")
                  .status,
              0);
  }
  EXPECT_TRUE(Eventually([&] { return Out("ls '" + d + "'") == "f.txt\nlocal\nremote\n"; }))
      << Out("ls '" + d + "'");
  EXPECT_TRUE(Eventually([&] { return Out("cat '" + d + "/f.txt'") == "second version\n"; }))
      << Out("cat '" + d + "/f.txt'");
  EXPECT_NE(Sh("stat '" + d + "/g.txt'").status, 0);
}

}  // namespace
}  // namespace quorvel::e2e
