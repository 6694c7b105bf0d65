// quorvel mount against quorvel-server, used through real tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

// A server holding the sample tree (plus special files), and helpers to
// mount it.
class MountE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpServer({}); }

  // `add` puts more files into the source tree before it is imported.
  void SetUpServer(std::vector<std::string> serve_options,
                   const std::function<void(const std::string& src)>& add = nullptr) {
    src_ = dir_ / "src";
    CmdResult r = Sh(SourceDir() + "/scripts/sample-tree '" + src_ + "' --files 60");
    ASSERT_EQ(r.status, 0) << r.err;
    if (add) add(src_);
    ASSERT_EQ(mknod((src_ + "/chardev").c_str(), S_IFCHR | 0640, makedev(1, 3)), 0);
    ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(chown((src_ + "/docs").c_str(), 1234, 5678), 0);
    server_ = std::make_unique<Server>(dir_, std::move(serve_options));
    server_->Import(src_);
    mnt_ = dir_ / "mnt";
    mkdir(mnt_.c_str(), 0755);
  }

  std::unique_ptr<Mount> StartMount(std::vector<std::string> extra = {},
                                    std::map<std::string, std::string> env = {}) {
    auto m = std::make_unique<Mount>(dir_, *server_, mnt_, std::move(extra), std::move(env));
    EXPECT_TRUE(m->WaitMounted()) << m->proc().Stderr();
    return m;
  }

  // The device of the mounted file system (asked while the service answers).
  dev_t MountDevice() {
    struct stat st;
    EXPECT_EQ(stat(mnt_.c_str(), &st), 0);
    return st.st_dev;
  }

  // The mount command has taken the first signal.
  static bool Unmounting(Mount& m) {
    return m.proc().Stderr().find("quorvel: unmounting") != std::string::npos;
  }

  // Unmounts with SIGINT and returns the exit status.
  int Interrupt(Mount& m) {
    m.proc().Signal(SIGINT);
    return m.proc().Wait(30s);
  }

  TempDir dir_;
  std::string src_, mnt_;
  std::unique_ptr<Server> server_;
};

TEST_F(MountE2ETest, TreeMatchesSeededAndLazy) {
  for (std::vector<std::string> extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--no-seed"}}) {
    auto m = StartMount(extra);
    CmdResult diff =
        Sh("diff -r --no-dereference -x chardev -x fifo '" + src_ + "' '" + mnt_ + "'");
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    CmdResult ls = Sh("ls -lR '" + mnt_ + "' | wc -l; find '" + mnt_ + "' | wc -l; find '" + src_ +
                      "' | wc -l");
    std::istringstream in(ls.out);
    int ls_lines, found, want;
    in >> ls_lines >> found >> want;
    EXPECT_EQ(found, want);
    CmdResult tar = Sh("tar -C '" + mnt_ + "' -cf - . | tar -tvf - | wc -l");
    EXPECT_EQ(tar.status, 0) << tar.err;
    EXPECT_EQ(Interrupt(*m), 0) << m->proc().Stderr();
    EXPECT_FALSE(IsQuorvelMount(mnt_));
  }
}

TEST_F(MountE2ETest, AttributesLinksAndXattrs) {
  auto m = StartMount();
  // Compare stat fields of source and mount for a sample of paths.
  // Mode, owner, size (not of directories), links, device and modification
  // time to the nanosecond; the change time is the server's own.
  const std::string fmt = "%f %u %g %h %t:%T %y";
  for (std::string p : {"README.txt", "setid.bin", "run.sh", "docs", "chardev", "fifo",
                        "link-to-readme", "assets/large.bin", "empty.txt", "empty-dir"}) {
    std::string f = fmt + (p.find('.') != std::string::npos ? " %s" : "");
    CmdResult a = Sh("stat -c '" + f + "' '" + src_ + "/" + p + "'");
    CmdResult b = Sh("stat -c '" + f + "' '" + mnt_ + "/" + p + "'");
    EXPECT_EQ(a.out, b.out) << p;
  }
  EXPECT_EQ(Sh("stat -c %a '" + mnt_ + "/setid.bin'").out, "6755\n");
  EXPECT_EQ(Sh("stat -c %h '" + mnt_ + "/README.txt'").out, "2\n");
  EXPECT_EQ(Sh("readlink '" + mnt_ + "/link-to-readme'").out, "README.txt\n");
  EXPECT_EQ(Sh("readlink '" + mnt_ + "/dangling'").out, "does/not/exist\n");
  CmdResult x = Sh("getfattr -d --absolute-names '" + mnt_ + "/README.txt'");
  EXPECT_NE(x.out.find("user.empty=\"\""), std::string::npos) << x.out << x.err;
  EXPECT_NE(x.out.find("user.origin=\"sample\""), std::string::npos) << x.out;
  CmdResult missing = Sh("getfattr -n user.nope '" + mnt_ + "/README.txt'");
  EXPECT_NE(missing.status, 0);
  CmdResult df = Sh("df '" + mnt_ + "'");
  EXPECT_EQ(df.status, 0) << df.err;
  EXPECT_NE(df.out.find("quorvel:demo/sample"), std::string::npos) << df.out;
  // A writable mount takes changes; a read-only one refuses them.
  CmdResult w = Sh("touch '" + mnt_ + "/new-file'");
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(Interrupt(*m), 0);

  m.reset();  // its clean-up must not unmount the next mount
  m = StartMount({"--read-only", "--squash"});
  EXPECT_NE(m->proc().Stderr().find("(read-only)"), std::string::npos);
  CmdResult own = Sh("stat -c '%u %g' '" + mnt_ + "/docs'");
  EXPECT_EQ(own.out, std::to_string(getuid()) + " " + std::to_string(getgid()) + "\n")
      << own.err << m->proc().Stderr();
  CmdResult ro = Sh("mkdir '" + mnt_ + "/d' 2>&1");
  EXPECT_NE(ro.out.find("Read-only file system"), std::string::npos) << ro.out;
  EXPECT_EQ(Interrupt(*m), 0);
}

TEST_F(MountE2ETest, ChunkedFileSequentialAndRandomReads) {
  auto m = StartMount();
  std::string a = src_ + "/assets/large.bin", b = mnt_ + "/assets/large.bin";
  EXPECT_EQ(Sh("cmp '" + a + "' '" + b + "'").status, 0);
  // Random offsets, some across chunk boundaries.
  for (long off : {0L, 4095L, 2097151L, 4194303L, 8388600L, 12594000L}) {
    std::string cmd = "cmp <(dd if='" + a + "' bs=1 skip=" + std::to_string(off) +
                      " count=9000 status=none) <(dd if='" + b +
                      "' bs=1 skip=" + std::to_string(off) + " count=9000 status=none)";
    EXPECT_EQ(Sh(cmd).status, 0) << off;
  }
  EXPECT_EQ(Interrupt(*m), 0);
}

TEST_F(MountE2ETest, ReadsWhileServerIsDown) {
  auto m = StartMount();
  EXPECT_EQ(Sh("cat '" + mnt_ + "/README.txt'").status, 0);
  server_->Stop();
  // Metadata from the mirror and content already fetched still read.
  EXPECT_EQ(Sh("ls '" + mnt_ + "/src'").status, 0);
  EXPECT_EQ(Sh("cmp '" + src_ + "/README.txt' '" + mnt_ + "/README.txt'").status, 0);
  // Content never fetched (too large for the prefetcher) fails with EIO
  // instead of hanging.
  auto start = std::chrono::steady_clock::now();
  CmdResult r = Sh("cat '" + mnt_ + "/assets/large.bin' 2>&1 >/dev/null");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(Interrupt(*m), 0);
}

// The first interrupt ends requests still waiting on the service, so the
// unmount does not wait for their time limit.
TEST_F(MountE2ETest, InterruptEndsRequestsWaitingOnAHungService) {
  auto m = StartMount({"--no-seed"});
  dev_t dev = MountDevice();
  server_->Freeze();
  Process lister({"/bin/sh", "-c", "ls '" + mnt_ + "/src'"}, {}, dir_ / "lister");
  ASSERT_TRUE(Eventually([&] { return FuseRequestsWaiting(dev) > 0; }));
  ASSERT_TRUE(lister.Running());  // waiting on the service
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Interrupt(*m), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(lister.Wait(10s), 0);  // the waiting request failed
  server_->Thaw();
}

// Two interrupts while a chunk download waits on a frozen service: the
// process ends within seconds, by the unmount or by the forced exit, and
// leaves no mount behind. (A forced exit while this process itself waits on
// its own mount must not deadlock.)
TEST_F(MountE2ETest, TwoInterruptsWhileAReadWaitsOnAHungService) {
  auto m = StartMount();
  int held = open((mnt_ + "/assets/large.bin").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  dev_t dev = MountDevice();
  server_->Freeze();
  Process reader({"/bin/dd", "if=" + mnt_ + "/assets/large.bin", "of=/dev/null", "bs=4k", "count=1",
                  "skip=2000"},
                 {}, dir_ / "reader");
  ASSERT_TRUE(Eventually([&] { return FuseRequestsWaiting(dev) > 0; }));
  ASSERT_TRUE(reader.Running());  // waiting on the service
  auto start = std::chrono::steady_clock::now();
  m->proc().Signal(SIGINT);
  // The second signal once the first has been taken (or the process ended).
  Eventually([&] { return Unmounting(*m) || !m->proc().Running(); });
  m->proc().Signal(SIGINT);
  int st = m->proc().Wait(20s);
  EXPECT_TRUE(st == 0 || st == 130) << st;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  close(held);
  EXPECT_GE(reader.Wait(10s), 0);
  EXPECT_FALSE(IsQuorvelMount(mnt_));
  server_->Thaw();
}

TEST_F(MountE2ETest, MountFailureAndSignals) {
  // A missing mount point: the mounted line, then the failure.
  Mount bad(dir_, *server_, dir_ / "missing");
  EXPECT_EQ(bad.proc().Wait(60s), 1);
  std::string err = bad.proc().Stderr();
  EXPECT_NE(err.find("quorvel: mounted demo/sample at " + (dir_ / "missing")), std::string::npos);
  EXPECT_NE(err.find("error: mount failed (check that \"" + (dir_ / "missing") +
                     "\" is an existing empty directory and libfuse is installed)\n"),
            std::string::npos)
      << err;

  // One signal: unmount and exit 0.
  auto m = StartMount();
  EXPECT_EQ(Interrupt(*m), 0);
  EXPECT_NE(m->proc().Stderr().find("\nquorvel: unmounting (draining queued writes; press Ctrl-C "
                                    "again to force) ...\n"),
            std::string::npos);

  // Two signals while a reader holds the mount busy: forced exit 130.
  m.reset();
  m = StartMount();
  Process reader({"/bin/sh", "-c", "cd '" + mnt_ + "' && sleep 30"}, {}, dir_ / "reader");
  ASSERT_TRUE(Eventually([&] { return CwdOf(reader.pid()) == mnt_; }));
  m->proc().Signal(SIGINT);
  // The second signal once the first has been taken (or the process ended).
  Eventually([&] { return Unmounting(*m) || !m->proc().Running(); });
  m->proc().Signal(SIGINT);
  int st = m->proc().Wait(30s);
  if (st == 130) {
    EXPECT_NE(m->proc().Stderr().find("quorvel: forced exit"), std::string::npos);
  } else {
    EXPECT_EQ(st, 0);  // the lazy unmount finished before the second signal
  }
  reader.Signal(SIGKILL);
}

// Two different interrupt signals that reach the mount command together
// (held while the process is stopped, so neither can merge with the other):
// the second one is never lost, it forces the exit and leaves no mount.
TEST_F(MountE2ETest, SecondSignalArrivingWithTheFirstForcesTheExit) {
  auto m = StartMount();
  m->proc().Signal(SIGSTOP);
  m->proc().Signal(SIGINT);
  m->proc().Signal(SIGTERM);
  m->proc().Signal(SIGCONT);
  EXPECT_EQ(m->proc().Wait(30s), 130) << m->proc().Stderr();
  EXPECT_NE(m->proc().Stderr().find("quorvel: forced exit \xe2\x80\x94 queued writes are locally "
                                    "durable and resume on next mount.\n"),
            std::string::npos)
      << m->proc().Stderr();
  EXPECT_TRUE(Eventually([&] { return !IsQuorvelMount(mnt_); }));
}

// With --allow-other the kernel checks the mode bits shown: a 0600 file is
// readable by its owner only (by stored owner, or by the mounting user with
// --squash), whoever else on the machine tries.
class AllowOtherMountE2ETest : public MountE2ETest {
 protected:
  void SetUp() override {
    SetUpServer({}, [](const std::string& src) {
      ASSERT_TRUE(
          base::WriteFileAtomic(src + "/secret.txt", "only for its owner\n", 0600).has_value());
      ASSERT_EQ(chown((src + "/secret.txt").c_str(), 65534, 65534), 0);
    });
  }
};

TEST_F(AllowOtherMountE2ETest, ModeBitsAreChecked) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // others may reach the mount point
  auto as = [&](int uid, const std::string& file) {
    std::string id = std::to_string(uid);
    return Sh("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups cat '" + mnt_ + "/" +
              file + "' 2>&1");
  };
  {
    auto m = StartMount({"--allow-other"});
    CmdResult owner = as(65534, "secret.txt");
    EXPECT_EQ(owner.status, 0) << owner.out;
    EXPECT_EQ(owner.out, "only for its owner\n");
    CmdResult other = as(65533, "secret.txt");
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.out.find("Permission denied"), std::string::npos) << other.out;
    EXPECT_EQ(as(65533, "README.txt").status, 0);  // world-readable files stay readable
    EXPECT_EQ(Interrupt(*m), 0);
  }
  {
    // Squashed, the file shows as the mounting user's (root's) 0600 file.
    auto m = StartMount({"--allow-other", "--squash"});
    CmdResult stored_owner = as(65534, "secret.txt");
    EXPECT_NE(stored_owner.status, 0);
    EXPECT_NE(stored_owner.out.find("Permission denied"), std::string::npos) << stored_owner.out;
    EXPECT_EQ(Sh("cat '" + mnt_ + "/secret.txt'").status, 0);
    EXPECT_EQ(Interrupt(*m), 0);
  }
}

TEST_F(MountE2ETest, UsageErrors) {
  auto env = ClientEnv(dir_, *server_);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"mount", "demo/sample"}, "error: usage: quorvel mount <owner>/<repo> <mountpoint>\n"},
      {{"mount", "a/b/c", mnt_}, "error: invalid repo \"a/b/c\" (want <owner>/<repo>)\n"},
      {{"mount", "demo/sample", mnt_, "--squash", "false"},
       "error: usage: quorvel mount <owner>/<repo> <mountpoint>\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {BuildDir() + "/quorvel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, env, dir_ / "usage");
    EXPECT_EQ(p.Wait(30s), 1);
    EXPECT_EQ(p.Stderr(), c.err);
  }
}

TEST_F(MountE2ETest, ExpiredTokenNoticeOnce) {
  CmdResult t = server_->Admin("token create --user demo");
  std::string token = t.out.substr(0, t.out.find('\n'));
  auto m = StartMount({"--no-seed", "--read-only"}, {{"QUORVEL_TOKEN", token}});
  ASSERT_EQ(server_->Admin("token revoke " + token).status, 0);
  Sh("ls '" + mnt_ + "/src' '" + mnt_ + "/docs' '" + mnt_ + "/assets' 2>/dev/null");
  EXPECT_EQ(Interrupt(*m), 0);
  std::string err = m->proc().Stderr();
  std::string notice = "quorvel: received 401 from " + server_->origin();
  auto first = err.find(notice);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(notice, first + 1), std::string::npos) << err;
}

class CompressedMountE2ETest : public MountE2ETest {
 protected:
  void SetUp() override { SetUpServer({"--serve-compressed"}); }
};

TEST_F(CompressedMountE2ETest, ContainersDecodeToTheSameBytes) {
  auto m = StartMount();
  CmdResult diff = Sh("diff -r --no-dereference -x chardev -x fifo '" + src_ + "' '" + mnt_ + "'");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  EXPECT_EQ(Interrupt(*m), 0);
}

}  // namespace
}  // namespace quorvel::e2e
