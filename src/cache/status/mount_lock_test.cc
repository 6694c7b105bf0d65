// Tests of the mount lock: one holder at a time, named to the others,
// released on Release, on destruction and when the holding process dies;
// probes that see the holder without disturbing it.
#include "cache/status/mount_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace quorvel::cache {
namespace {

class MountLockTest : public ::testing::Test {
 protected:
  std::optional<MountHolder> Probe() {
    auto held = ProbeMountLock(db_);
    EXPECT_TRUE(held.has_value()) << held.error().message();
    return held ? *held : std::nullopt;
  }

  testkit::TempDir tmp_{"quorvel-mount-lock"};
  std::string dir_ = tmp_.path();
  std::string db_ = dir_ + "/repos/o/r/meta.db";
};

TEST_F(MountLockTest, SecondHolderIsRefusedWithTheFirstOnesMountPoint) {
  EXPECT_EQ(Probe(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(MountLockPath(db_))) << "a probe creates nothing";

  auto first = MountLock::Acquire(db_, "/mnt/first one");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::optional<MountHolder> seen = Probe();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->pid, ::getpid());
  EXPECT_EQ(seen->mountpoint, "/mnt/first one");
  EXPECT_TRUE(Probe().has_value()) << "a probe leaves the holder's lock in place";

  auto second = MountLock::Acquire(db_, "/mnt/second");
  ASSERT_FALSE(second.has_value());
  const auto* in_use = second.error().As<MirrorInUseDetail>();
  ASSERT_NE(in_use, nullptr) << second.error().message();
  EXPECT_EQ(in_use->holder.mountpoint, "/mnt/first one");
  EXPECT_EQ(in_use->holder.pid, ::getpid());

  // Release, and the destruction of a moved-to lock, each free the mirror.
  first->Release();
  EXPECT_EQ(Probe(), std::nullopt);
  {
    auto again = MountLock::Acquire(db_, "/mnt/second");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    MountLock moved = std::move(*again);
    EXPECT_EQ(Probe()->mountpoint, "/mnt/second");
  }
  EXPECT_EQ(Probe(), std::nullopt);
}

TEST_F(MountLockTest, ReleasedWhenTheHoldingProcessDies) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = MountLock::Acquire(db_, "/mnt/child");
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);  // no destructor runs: only the kernel can release it
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::optional<MountHolder> seen = Probe();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->pid, child);
  EXPECT_FALSE(MountLock::Acquire(db_, "/mnt/parent").has_value());

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  EXPECT_EQ(Probe(), std::nullopt) << "the dead holder's file still names it, but counts no more";
  auto taken = MountLock::Acquire(db_, "/mnt/parent");
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(Probe()->mountpoint, "/mnt/parent");
}

TEST_F(MountLockTest, AReaderIsNotTakenForAMount) {
  { auto made = MountLock::Acquire(db_, "/mnt/x"); }  // leaves the file behind
  base::Fd reader(::open(MountLockPath(db_).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  ASSERT_EQ(::flock(reader.get(), LOCK_SH), 0);
  // A reader that never lets go makes Acquire give up, but not with the
  // refusal that names a mount.
  auto blocked = MountLock::Acquire(db_, "/mnt/y");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().As<MirrorInUseDetail>(), nullptr) << blocked.error().message();
  EXPECT_EQ(Probe(), std::nullopt) << "a shared holder is no mount";
  ASSERT_EQ(::flock(reader.get(), LOCK_UN), 0);
  EXPECT_TRUE(MountLock::Acquire(db_, "/mnt/y").has_value());
}

}  // namespace
}  // namespace quorvel::cache
