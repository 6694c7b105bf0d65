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
#include <vector>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

// For each argument "path:size:seed", writes `size` bytes drawn from `seed`
// to `path` in 256 KiB pieces; then fsyncs every file, then closes every
// file (so one flush carries them all). Prints "ok" or "<errno name> at
// <call>" for the first call that failed.
constexpr const char* kWriter = R"(import errno, os, random, sys
files = [a.rsplit(":", 2) for a in sys.argv[1:]]
fds, call = [], "open"
try:
    for path, size, seed in files:
        data = random.Random(int(seed)).randbytes(int(size))
        call = "open"
        fds.append(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
        call = "write"
        done = 0
        while done < len(data):
            done += os.write(fds[-1], data[done:done + 262144])
    call = "fsync"
    for fd in fds:
        os.fsync(fd)
    call = "close"
    while fds:
        os.close(fds.pop())
except OSError as e:
    print(f"{errno.errorcode.get(e.errno, e.errno)} at {call}")
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass
    sys.exit(0)
print("ok")
)";

// A file kWriter writes.
struct PlannedFile {
  std::string name;
  int size;
  int seed;
};

class FullDiskE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string src = dir_ / "src";
    ASSERT_EQ(Sh("mkdir -p '" + src + "' && printf 'original\\n' > '" + src + "/keep.txt'").status,
              0);
    server_ = std::make_unique<Server>(dir_);
    server_->Import(src);
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(expected_.c_str(), 0755), 0);
    ASSERT_EQ(Sh("cp '" + src + "/keep.txt' '" + expected_ + "'").status, 0);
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

  // Runs kWriter on `files` in the mount: "ok", or the errno name and the
  // call that failed. The same bytes go to expected_ first.
  std::string Write(const std::vector<PlannedFile>& files) {
    EXPECT_EQ(RunWriter(expected_, files), "ok");
    return RunWriter(mnt_, files);
  }
  static std::string RunWriter(const std::string& dir, const std::vector<PlannedFile>& files) {
    std::string cmd = "python3 -c '" + std::string(kWriter) + "'";
    for (const PlannedFile& f : files) {
      cmd += " '" + dir + "/" + f.name + ":" + std::to_string(f.size) + ":" +
             std::to_string(f.seed) + "'";
    }
    CmdResult r = Sh(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  // Whether `name` holds the expected bytes in each of `dirs`.
  void ExpectContent(const std::vector<std::string>& names, const std::vector<std::string>& dirs) {
    for (const std::string& name : names) {
      for (const std::string& d : dirs) {
        EXPECT_TRUE(Same(expected_ + "/" + name, d + "/" + name)) << name << " in " << d;
      }
    }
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
  const std::string expected_ = dir_ / "expected";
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
    ASSERT_EQ(Write({{"shipped0", 1 << 20, 0},
                     {"shipped1", 1 << 20, 1},
                     {"shipped2", 1 << 20, 2},
                     {"shipped3", 1 << 20, 3}}),
              "ok");
    ASSERT_EQ(Write({{"needs-room", 3 << 20, 10}}), "ok") << m.proc().Stderr();

    // More than the disk holds: one call fails with ENOSPC, never EIO.
    std::string big = Write({{"big", 20 << 20, 11}});
    EXPECT_TRUE(big.starts_with("ENOSPC at ")) << big << "\n" << m.proc().Stderr();

    // The mount keeps answering, and what was committed before is intact
    // on the service. (The disk is full of the lost+found copy of what
    // "big" got before the failure, so content not cached cannot be read
    // until there is room.)
    EXPECT_EQ(Sh("ls '" + mnt_ + "' | grep -cxE 'keep.txt|shipped[0-3]|needs-room'").out, "6\n");
    EXPECT_EQ(Sh("stat -c %s '" + mnt_ + "/shipped2'").out, "1048576\n");
    ExpectContent({"keep.txt", "shipped0", "shipped3", "needs-room"}, {Export()});

    // Room again: new writes succeed and ship, and everything reads back.
    CmdResult grown = Sh("mount -o remount,size=64m '" + cache_ + "'");
    ASSERT_EQ(grown.status, 0) << grown.err;
    ASSERT_EQ(mkdir((mnt_ + "/d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((expected_ + "/d").c_str(), 0755), 0);
    ASSERT_EQ(Write({{"after", 2 << 20, 12}, {"d/x", 1, 13}}), "ok") << m.proc().Stderr();
    const std::string out = Export();
    ExpectContent(
        {"keep.txt", "shipped0", "shipped1", "shipped2", "shipped3", "needs-room", "after", "d/x"},
        {out, mnt_});

    m.proc().Signal(SIGINT);
    ASSERT_EQ(m.proc().Wait(60s), 0) << m.proc().Stderr();
  }
  CmdResult check = Sh("sqlite3 '" + db + "' 'PRAGMA integrity_check'");
  EXPECT_EQ(check.out, "ok\n") << check.err;
}

}  // namespace
}  // namespace quorvel::e2e
