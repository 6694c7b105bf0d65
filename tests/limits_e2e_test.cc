// The limits of a writable mount answer as a local disk's do: only a name's
// length is bounded (a tree of any depth is made one name at a time and
// reaches the service), a file beyond the largest size is "File too large",
// and a name the service cannot hold is refused with EILSEQ.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

class LimitsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sh("mkdir -p '" + (dir_ / "src") + "'").status, 0);
    server_ = std::make_unique<Server>(dir_);
    server_->Import(dir_ / "src");
    mnt_ = dir_ / "mnt";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    mount_ =
        std::make_unique<Mount>(dir_, *server_, mnt_, std::vector<std::string>{"--allow-other"});
    ASSERT_TRUE(mount_->WaitMounted()) << mount_->proc().Stderr();
    ASSERT_EQ(mkdir((mnt_ + "/t").c_str(), 0755), 0);
  }

  // Runs `script` in the fresh folder t of the mount.
  CmdResult InMount(const std::string& script) { return Sh("cd '" + mnt_ + "/t' && " + script); }

  TempDir dir_;
  std::string mnt_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Mount> mount_;
};

// Twenty levels of 250-byte names: 5,000 bytes of path below the mount,
// each call passing one short name. A second mount, with a cache of its own
// and no seeding, finds the file by asking the service for each level.
TEST_F(LimitsE2ETest, DeepTreeReachesTheService) {
  const std::string descend =
      "n=$(printf '%0250d' 0); for i in $(seq 20); do mkdir -p $n && cd $n || exit 1; done; ";
  CmdResult made = InMount(descend + "printf 'deep' > f && sync f && ls -la > /dev/null");
  ASSERT_EQ(made.status, 0) << made.err << mount_->proc().Stderr();
  mount_->proc().Signal(SIGINT);
  ASSERT_EQ(mount_->proc().Wait(30s), 0) << mount_->proc().Stderr();

  const std::string mnt2 = dir_ / "mnt2";
  ASSERT_EQ(mkdir(mnt2.c_str(), 0755), 0);
  Mount again(dir_, *server_, mnt2, {"--no-seed"}, {{"QUORVEL_CACHE_DIR", dir_ / "cache2"}});
  ASSERT_TRUE(again.WaitMounted()) << again.proc().Stderr();
  CmdResult read = Sh("cd '" + mnt2 + "/t' && " + descend + "cat f && find . | wc -l");
  EXPECT_EQ(read.status, 0) << read.err << again.proc().Stderr();
  EXPECT_EQ(read.out, "deep2\n");  // the content, then "." and f
}

// Beyond the largest file (2 TiB) a cut and a write are EFBIG, and the file
// keeps what it had.
TEST_F(LimitsE2ETest, FileTooLarge) {
  CmdResult r = InMount(R"(printf 'abc' > f
truncate -s 999999999999999 f 2> err; echo "truncate $?"; grep -c 'File too large' err
/usr/bin/python3 -c 'import errno, os
fd = os.open("f", os.O_WRONLY)
for size in (999999999999999, (2 << 40) + 1):
    try:
        os.ftruncate(fd, size); print("cut")
    except OSError as e:
        print(errno.errorcode[e.errno])
try:
    os.pwrite(fd, b"x", 2 << 40); print("written")
except OSError as e:
    print(errno.errorcode[e.errno])
os.close(fd)'
stat -c %s f; cat f; echo)");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "truncate 1\n1\nEFBIG\nEFBIG\nEFBIG\n3\nabc\n") << mount_->proc().Stderr();
}

// Every call that would make a name that is not UTF-8 fails with EILSEQ;
// looking one up finds nothing.
TEST_F(LimitsE2ETest, NamesThatAreNotUtf8) {
  CmdResult r = InMount(R"(printf 'x' > ok
/usr/bin/python3 -c 'import errno, os
bad = b"bad\xff"
calls = [
    ("mkdir", lambda: os.mkdir(bad)),
    ("create", lambda: os.close(os.open(bad, os.O_CREAT | os.O_WRONLY, 0o644))),
    ("mkfifo", lambda: os.mkfifo(bad)),
    ("symlink", lambda: os.symlink(b"ok", bad)),
    ("symlink target", lambda: os.symlink(b"t\xff", b"l")),
    ("link", lambda: os.link(b"ok", bad)),
    ("rename", lambda: os.rename(b"ok", bad)),
    ("setxattr", lambda: os.setxattr(b"ok", b"user.\xff", b"v")),
    ("stat", lambda: os.stat(bad)),
    ("unlink", lambda: os.unlink(bad)),
]
for what, call in calls:
    try:
        call(); print(what, "done")
    except OSError as e:
        print(what, errno.errorcode[e.errno])'
ls)");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "mkdir EILSEQ\ncreate EILSEQ\nmkfifo EILSEQ\nsymlink EILSEQ\nsymlink target EILSEQ\n"
            "link EILSEQ\nrename EILSEQ\nsetxattr EILSEQ\nstat ENOENT\nunlink ENOENT\nok\n")
      << mount_->proc().Stderr();
}

}  // namespace
}  // namespace quorvel::e2e
