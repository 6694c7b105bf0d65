// Real mounts through /dev/fuse: an adapter over a cache over the fake
// service, served by the host on a thread of this process and examined with
// ordinary tools. Needs root; skipped otherwise. Every test unmounts what it
// mounted, also when it fails.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "fusefs/fs_test_util.h"
#include "fusefs/host.h"
#include "fusefs/mount_opts.h"

namespace quorvel::fusefs {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;

// Bounds each wait on a session, so a hang becomes a test failure instead of a stuck run.
constexpr auto kSessionTimeout = seconds(20);

// Whether `mp` is a mount point of this system, and its type.
std::string MountTypeAt(const std::string& mp) {
  // Gives "source type" of the first line whose directory equals `mp`, or an empty string when
  // nothing is mounted there. The callers use the empty result as proof that an unmount was
  // complete.
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string src, dir, type;
    f >> src >> dir >> type;
    if (dir == mp) return src + " " + type;
  }
  return "";
}

// `status` is the exit code, or -1 when the shell could not be started or did not exit normally.
struct Output {
  int status = -1;
  std::string text;  // stdout and stderr
};

// Runs a shell command with a time limit.
Output Sh(const std::string& cmd) {
  Output out;
  std::string full = "timeout 20 " + cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.text.append(buf, n);
  int st = pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Fixture for one mount at a time. Launch creates the host and runs its blocking Mount on thread_,
// session_ carries Mount's result back, and the adapter's log lines tell the test when the kernel
// has connected. A test may end the session itself or leave that to TearDown.
class MountTest : public FsTest {
 public:
  void SetUp() override {
    // Checked before anything is set up, so on a skip mp_ stays empty, which is how TearDown knows
    // there is nothing to undo.
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "mount tests need root and /dev/fuse";
    }
    FsTest::SetUp();
    mp_ = dir_ + "/mnt";
    ASSERT_EQ(mkdir(mp_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (mp_.empty()) return;  // skipped
    if (host_) {
      host_->Unmount();
      // The future is valid only if Launch ran and nobody has taken the result yet; after
      // UnmountAndWait it is not, and the wait is skipped. Detaching a stuck mount is meant to let
      // Mount return, as the join below would otherwise block.
      if (session_.valid() && session_.wait_for(kSessionTimeout) != std::future_status::ready) {
        ADD_FAILURE() << "session did not end; detaching the mount";
        umount2(mp_.c_str(), MNT_DETACH);
      }
      if (thread_.joinable()) thread_.join();
    }
    // Looked up after the join, when Mount has returned and can no longer change the mount table.
    if (!MountTypeAt(mp_).empty()) {
      ADD_FAILURE() << "mount left behind";
      umount2(mp_.c_str(), MNT_DETACH);
    }
    FsTest::TearDown();
  }

  // The adapter's options with a logger that notes the session start.
  Options Opts(bool read_only = false) {
    Options o;
    o.read_only = read_only;
    // The logger may be called from the session's threads while the test waits, so logs_ is
    // changed under mu_ and each message wakes the waiter.
    o.logf = [this](std::string_view m) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.emplace_back(m);
      cv_.notify_all();
    };
    return o;
  }
  // Starts the session on a thread of its own.
  void Launch(bool read_only = false) {
    // Replaces the previous host, so an earlier session must have ended and its thread been
    // joined: assigning to a joinable std::thread terminates the process.
    host_ = NewHost(fs_.get());
    MountConfig cfg;
    cfg.mountpoint = mp_;
    cfg.fsname = "quorvel:o/r";
    cfg.read_only = read_only;
    std::vector<std::string> opts = MountOpts(cfg);
    // The options are captured by value because the task outlives this call. The future becomes
    // ready when Mount returns, which lets callers wait with a time limit, something a plain join
    // cannot do.
    std::packaged_task<bool()> task([this, opts] { return host_->Mount(mp_, opts); });
    session_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  // Starts the session and waits until the kernel has connected.
  void MountAndWait(bool read_only = false) {
    Launch(read_only);
    std::unique_lock<std::mutex> l(mu_);
    // The predicate searches the stored messages, so one logged before the wait began is not
    // missed. logs_ is never cleared: a second wait in the same test would be satisfied by the
    // first session's message.
    ASSERT_TRUE(cv_.wait_for(l, kSessionTimeout, [this] {
      return std::find(logs_.begin(), logs_.end(), "quorvel-fs: mounted") != logs_.end();
    })) << "session did not start";
  }
  // Ends the session and returns Mount's result.
  bool UnmountAndWait() {
    host_->Unmount();
    EXPECT_EQ(session_.wait_for(kSessionTimeout), std::future_status::ready) << "Unmount hung";
    // Taking the result leaves session_ invalid, and the join leaves thread_ not joinable;
    // TearDown tests for both and so does not wait twice.
    bool ok = session_.get();
    thread_.join();
    return ok;
  }
  std::string P(const std::string& rel) { return mp_ + rel; }

  std::string mp_;
  std::unique_ptr<Host> host_;
  std::future<bool> session_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;  // guarded by mu_
};

TEST_F(MountTest, ToolsSeeTheMirroredTree) {
  Dir("/d");
  File("/d/hello.txt", "hello, world\n");
  api::Entry x = File("/d/attrs", "");
  // File has already stored the entry; the attributes set on this copy reach the source through
  // the Put below.
  x.xattrs["user.color"] = api::XattrValue("blue");
  x.xattrs["user.empty"] = api::XattrValue("");
  Put(x);
  api::Entry l = cache::FakeSource::Make("/d/link", "symlink");
  l.target = "hello.txt";
  Put(l);
  api::Entry fifo = cache::FakeSource::Make("/d/pipe", "fifo");
  Put(fifo);
  api::Entry dev = cache::FakeSource::Make("/d/disk", "block");
  dev.dev_major = 8;
  dev.dev_minor = 1;
  dev.mode = 0660;
  Put(dev);
  Dir("/many");
  for (int i = 0; i < 300; i++) File("/many/f" + std::to_string(1000 + i), "");
  src_.statfs_.capacity_bytes = 1 << 30;
  src_.statfs_.bytes_free = 1 << 29;
  Start(Opts());
  StageContents();
  MountAndWait();

  // The kernel shows the fsname option as the source and puts "fuse." before the subtype.
  EXPECT_EQ(MountTypeAt(mp_), "quorvel:o/r fuse.quorvel");

  Output ls = Sh("ls -lR " + mp_);
  // ls exits with an error if it fails to read any entry, so 0 covers the whole tree, special
  // files included.
  EXPECT_EQ(ls.status, 0) << ls.text;
  EXPECT_THAT(ls.text, HasSubstr("link -> hello.txt"));
  EXPECT_THAT(ls.text, HasSubstr("8, 1"));  // the block device's numbers
  EXPECT_THAT(ls.text, testing::ContainsRegex("prw-r--r-- .* pipe"));
  // 13 is the size: twelve characters of "hello, world" and the newline.
  EXPECT_THAT(ls.text, testing::ContainsRegex("-rw-r--r-- .* 13 .*hello.txt"));

  // -f also lists "." and "..", hence 300 files + 2 = 302.
  Output many = Sh("ls -f " + P("/many") + " | wc -l");
  EXPECT_EQ(many.text, "302\n");  // every entry across several replies, dots included

  // The format prints size, octal mode, type and link count; the directory's size is left
  // unchecked, as its match begins after it.
  Output st = Sh("stat -c '%s %a %F %h' " + P("/d/hello.txt") + " " + P("/d"));
  EXPECT_THAT(st.text, testing::StartsWith("13 644 regular file 1\n"));
  EXPECT_THAT(st.text, HasSubstr(" 755 directory 2\n"));

  EXPECT_EQ(Sh("cat " + P("/d/hello.txt")).text, "hello, world\n");
  EXPECT_EQ(Sh("cat " + P("/d/link")).text, "hello, world\n");
  EXPECT_EQ(Sh("readlink " + P("/d/link")).text, "hello.txt\n");
  Output bad = Sh("readlink " + P("/d/hello.txt"));
  EXPECT_NE(bad.status, 0);

  // "-m -" lists attributes of every namespace instead of the default "user." ones.
  Output attrs = Sh("getfattr -d -m - " + P("/d/attrs"));
  EXPECT_THAT(attrs.text, HasSubstr("user.color=\"blue\""));
  EXPECT_THAT(attrs.text, HasSubstr("user.empty"));
  // --only-values writes the raw bytes without a newline, so the comparison is exact.
  Output one = Sh("getfattr --absolute-names --only-values -n user.color " + P("/d/attrs"));
  EXPECT_EQ(one.text, "blue");
  Output none = Sh("getfattr -n user.none " + P("/d/attrs"));
  EXPECT_NE(none.status, 0);
  EXPECT_THAT(none.text, HasSubstr("No such attribute"));

  // In blocks of 4096 bytes, the capacity of 2^30 is 262144 and the 2^29 free are 131072.
  Output df = Sh("df -B4096 --output=source,size,avail " + mp_);
  EXPECT_EQ(df.status, 0) << df.text;
  EXPECT_THAT(df.text, testing::ContainsRegex("quorvel:o/r +262144 +131072"));

  Output missing = Sh("stat " + P("/d/nothing"));
  EXPECT_NE(missing.status, 0);
  EXPECT_THAT(missing.text, HasSubstr("No such file or directory"));

  EXPECT_TRUE(UnmountAndWait());
  EXPECT_EQ(MountTypeAt(mp_), "");
}

TEST_F(MountTest, AttributeBuffersThroughTheKernel) {
  api::Entry x = File("/x", "");
  x.xattrs["user.color"] = api::XattrValue("blue");
  x.xattrs["user.e"] = api::XattrValue("");
  Put(x);
  Start(Opts());
  MountAndWait();
  std::string p = P("/x");
  char buf[64];
  // Size probes, short buffers and exact fits.
  EXPECT_EQ(getxattr(p.c_str(), "user.color", nullptr, 0), 4);
  // "blue" has four bytes: three are too few and give ERANGE, four fit exactly.
  EXPECT_EQ(getxattr(p.c_str(), "user.color", buf, 3), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(getxattr(p.c_str(), "user.color", buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "blue");
  // An empty value is a success of length 0, distinct from the missing attribute below, which
  // fails with ENODATA.
  EXPECT_EQ(getxattr(p.c_str(), "user.e", buf, sizeof(buf)), 0);
  EXPECT_EQ(getxattr(p.c_str(), "user.none", buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, ENODATA);

  // The list is the names one after another, each ended by a NUL: 11 + 7 = 18 bytes. A buffer of
  // 17 must fail, not return a shortened list.
  const std::string names = std::string("user.color") + '\0' + "user.e" + '\0';
  EXPECT_EQ(listxattr(p.c_str(), nullptr, 0), static_cast<ssize_t>(names.size()));
  EXPECT_EQ(listxattr(p.c_str(), buf, names.size() - 1), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(listxattr(p.c_str(), buf, sizeof(buf)), static_cast<ssize_t>(names.size()));
  EXPECT_EQ(std::string(buf, names.size()), names);
  EXPECT_TRUE(UnmountAndWait());
}

TEST_F(MountTest, ChangesAreRefused) {
  File("/f", "data");
  Start(Opts(/*read_only=*/true));
  StageContents();
  // Read-only is set twice, in the adapter's options above and here as the "ro" mount option.
  MountAndWait(/*read_only=*/true);
  Output touch = Sh("touch " + P("/new"));
  EXPECT_NE(touch.status, 0);
  EXPECT_THAT(touch.text, HasSubstr("Read-only file system"));
  // The inner sh performs the redirection, so its error message lands in the captured output and
  // its failure in the status.
  Output append = Sh("sh -c 'echo x >> " + P("/f") + "'");
  EXPECT_NE(append.status, 0);
  EXPECT_EQ(Sh("cat " + P("/f")).text, "data");
  EXPECT_TRUE(UnmountAndWait());
}

TEST_F(MountTest, UnmountEndsARunningSessionEvenWhenBusy) {
  File("/f", "busy");
  Start(Opts());
  StageContents();
  MountAndWait();
  // An open file keeps the mount busy; the session still ends at once.
  int fd = open(P("/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor is still open here, so this passes only if the unmount does not wait for open
  // files to be closed.
  EXPECT_TRUE(UnmountAndWait());
  close(fd);
  EXPECT_EQ(MountTypeAt(mp_), "");
  host_->Unmount();  // idempotent after the end
}

TEST_F(MountTest, UnmountBeforeTheSessionStarts) {
  Start(Opts());
  host_ = NewHost(fs_.get());
  // Runs on an idle host. The Mount below is called on the test's own thread and must return false
  // at once; if it served a session, it would block the test.
  host_->Unmount();
  MountConfig cfg;
  cfg.mountpoint = mp_;
  EXPECT_FALSE(host_->Mount(mp_, MountOpts(cfg)));
  EXPECT_EQ(MountTypeAt(mp_), "");
}

TEST_F(MountTest, UnmountWhileTheSessionIsStarting) {
  Start(Opts());
  // Unmount right behind the start lands before, during or after the
  // mount; every case must end the session promptly and leave no mount.
  for (int i = 0; i < 10; i++) {
    Launch();
    if (i % 2 == 1) std::this_thread::yield();
    // The result is ignored because both are right: false when Unmount came before the session,
    // true when the session had started. The call also joins the thread, which the next Launch
    // relies on.
    UnmountAndWait();
    EXPECT_EQ(MountTypeAt(mp_), "") << "round " << i;
  }
}

TEST_F(MountTest, UnmountFromOutsideEndsTheSession) {
  Start(Opts());
  MountAndWait();
  Output u = Sh("fusermount3 -u " + mp_);
  EXPECT_EQ(u.status, 0) << u.text;
  // Must be ready before get, which would otherwise block without a limit if the session missed
  // the outside unmount.
  ASSERT_EQ(session_.wait_for(kSessionTimeout), std::future_status::ready);
  // An unmount from outside counts as a normal end, so Mount reports true just as after Unmount.
  EXPECT_TRUE(session_.get());
  thread_.join();
  host_->Unmount();  // nothing left to end
}

TEST_F(MountTest, MountFailsOnAMissingMountPoint) {
  Start(Opts());
  host_ = NewHost(fs_.get());
  MountConfig cfg;
  // The directory was never created, so the mount is refused and Mount returns false on this
  // thread without serving anything.
  EXPECT_FALSE(host_->Mount(dir_ + "/no-such-dir", MountOpts(cfg)));
}

// A write past the page cache (an O_WRONLY open) reaches a reading open
// of the file at once, through its reads and its mapping, also when that
// open read the range again while the write was on its way (the read here
// fetches the old bytes before they are staged): the kernel drops its pages
// of the range both before it sends the write and after, so the adapter
// has nothing to drop itself.
TEST_F(MountTest, WritePastThePageCacheReachesReadersThatReadMeanwhile) {
  File("/f", "hello");
  Start(Opts());
  StageContents();
  int r = -1, w = -1;
  std::atomic<bool> armed{false};
  std::string read_meanwhile;
  fs_->SetTestHook([&](std::string_view point) {
    if (point != "write-staging" || !armed.exchange(false)) return;
    char buf[16];
    ssize_t n = pread(r, buf, sizeof(buf), 0);
    read_meanwhile.assign(buf, n > 0 ? n : 0);
  });
  MountAndWait();
  r = open(P("/f").c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  void* map = mmap(nullptr, 5, PROT_READ, MAP_SHARED, r, 0);
  ASSERT_NE(map, MAP_FAILED) << strerror(errno);
  EXPECT_EQ(std::string(static_cast<const char*>(map), 5), "hello");
  w = open(P("/f").c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  armed = true;
  ASSERT_EQ(pwrite(w, "J", 1, 0), 1);
  EXPECT_EQ(read_meanwhile, "hello");
  char buf[16];
  ssize_t n = pread(r, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "Jello");
  EXPECT_EQ(std::string(static_cast<const char*>(map), 5), "Jello");
  munmap(map, 5);
  close(w);
  close(r);
  EXPECT_TRUE(UnmountAndWait());
}

}  // namespace
}  // namespace quorvel::fusefs
