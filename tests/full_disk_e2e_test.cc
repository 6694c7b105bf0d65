// A mount whose cache directory sits on a small disk of its own (a tmpfs):
// writing more than fits fails the writing call with ENOSPC, what was
// committed before stays intact and reaches the service, the mount keeps
// answering, and once there is room again it works as before. Real
// quorvel-server, real mount.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

// Writes argv[2] bytes (seeded by argv[3]) to argv[1] in 256 KiB pieces,
// then fsync and close. Prints "ok" or "<errno name> at <call>", the
// errors of every call kept apart.
constexpr const char* kWriter = R"(import errno, os, random, sys
path, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = random.Random(seed).randbytes(size)
call = "open"
try:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    call = "write"
    done = 0
    while done < size:
        done += os.write(fd, data[done:done + 262144])
    call = "fsync"
    os.fsync(fd)
except OSError as e:
    print(f"{errno.errorcode.get(e.errno, e.errno)} at {call}")
    try:
        os.close(fd)
    except OSError:
        pass
    sys.exit(0)
call = "close"
try:
    os.close(fd)
except OSError as e:
    print(f"{errno.errorcode.get(e.errno, e.errno)} at {call}")
    sys.exit(0)
print("ok")
)";

class FullDiskE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string src = dir_ / "src";
    ASSERT_EQ(Sh("mkdir -p '" + src + "' && printf 'original\\n' > '" + src + "/keep.txt'").status,
              0);
    server_ = std::make_unique<Server>(dir_);
    server_->Import(src);
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
    CmdResult r = Sh("mount -t tmpfs -o size=8m tmpfs '" + cache_ + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    tmpfs_ = true;
  }
  void TearDown() override {
    if (tmpfs_) {
      EXPECT_EQ(::umount2(cache_.c_str(), MNT_DETACH), 0);
    }
  }

  // Runs kWriter: "ok", or the errno name and the call that failed.
  std::string Write(const std::string& name, int size, int seed) {
    CmdResult r = Sh("python3 -c '" + std::string(kWriter) + "' '" + mnt_ + "/" + name + "' " +
                     std::to_string(size) + " " + std::to_string(seed));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  // Whether `a` and `b` hold the same bytes.
  static bool Same(const std::string& a, const std::string& b) {
    return Sh("cmp -s '" + a + "' '" + b + "'").status == 0;
  }
  // A new export of the repository into a fresh folder; returns it.
  std::string Export() {
    std::string out = dir_ / ("export" + std::to_string(exports_++));
    CmdResult r = server_->Admin("export demo/sample '" + out + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  TempDir dir_;
  const std::string mnt_ = dir_ / "mnt";
  const std::string cache_ = dir_ / "cache";  // QUORVEL_CACHE_DIR of ClientEnv
  std::unique_ptr<Server> server_;
  bool tmpfs_ = false;
  int exports_ = 0;
};

TEST_F(FullDiskE2ETest, WritingMoreThanFitsFailsWithENOSPCAndRecovers) {
  const std::string db = cache_ + "/repos/demo/sample/meta.db";
  {
    Mount m(dir_, *server_, mnt_);
    ASSERT_TRUE(m.WaitMounted()) << m.proc().Stderr();

    // Shipped files fill half of the disk with cached copies; a file that
    // needs their room pushes them out rather than failing.
    for (int i = 0; i < 4; i++) {
      ASSERT_EQ(Write("shipped" + std::to_string(i), 1 << 20, i), "ok");
    }
    ASSERT_EQ(Write("needs-room", 3 << 20, 10), "ok") << m.proc().Stderr();

    // More than the disk holds: one call fails with ENOSPC, never EIO.
    std::string big = Write("big", 20 << 20, 11);
    EXPECT_TRUE(big.starts_with("ENOSPC at ")) << big << "\n" << m.proc().Stderr();

    // The mount keeps answering, and what was committed before is intact
    // here and on the service.
    EXPECT_EQ(Sh("cat '" + mnt_ + "/keep.txt'").out, "original\n");
    EXPECT_EQ(Sh("ls '" + mnt_ + "' | wc -l").out, "7\n");
    std::string out = Export();
    for (const char* name : {"shipped0", "shipped3", "needs-room"}) {
      EXPECT_TRUE(Same(out + "/" + name, mnt_ + "/" + name)) << name;
    }

    // Room again: new writes succeed and ship.
    CmdResult grown = Sh("mount -o remount,size=64m '" + cache_ + "'");
    ASSERT_EQ(grown.status, 0) << grown.err;
    ASSERT_EQ(Write("after", 2 << 20, 12), "ok") << m.proc().Stderr();
    ASSERT_EQ(Sh("mkdir '" + mnt_ + "/d' && printf x > '" + mnt_ + "/d/x'").status, 0);
    ASSERT_EQ(Sh("sync -f '" + mnt_ + "/d/x'").status, 0);
    out = Export();
    EXPECT_TRUE(Same(out + "/after", mnt_ + "/after"));
    EXPECT_TRUE(Same(out + "/d/x", mnt_ + "/d/x"));
    EXPECT_TRUE(Same(out + "/shipped1", mnt_ + "/shipped1"));

    m.proc().Signal(SIGINT);
    ASSERT_EQ(m.proc().Wait(60s), 0) << m.proc().Stderr();
  }
  CmdResult check = Sh("sqlite3 '" + db + "' 'PRAGMA integrity_check'");
  EXPECT_EQ(check.out, "ok\n") << check.err;
}

}  // namespace
}  // namespace quorvel::e2e
