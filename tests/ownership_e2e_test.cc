// Owners and set-id bits through a mount other users may use
// (--allow-other): commands run as uid 65534 in the mount and in a folder
// of the local disk, and the mount, the service and a later mount must
// show what the local disk shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

constexpr const char* kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

class OwnershipE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // others may reach the mount point
    src_ = dir_ / "src";
    ASSERT_EQ(Sh("mkdir -p '" + src_ + "' && printf 'x' > '" + src_ + "/seed.txt'").status, 0);
    server_ = std::make_unique<Server>(dir_);
    server_->Import(src_);
    mnt_ = dir_ / "mnt";
    local_ = dir_ / "local";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(local_.c_str(), 0755), 0);
  }

  std::unique_ptr<Mount> StartMount() {
    auto m =
        std::make_unique<Mount>(dir_, *server_, mnt_, std::vector<std::string>{"--allow-other"});
    EXPECT_TRUE(m->WaitMounted()) << m->proc().Stderr();
    return m;
  }
  void Unmount(Mount& m) {
    m.proc().Signal(SIGINT);
    EXPECT_EQ(m.proc().Wait(30s), 0) << m.proc().Stderr();
  }

  // Runs `root_script` as root, then `nobody_script` as uid 65534, both in
  // folder `dir` with umask 022.
  static void Run(const std::string& dir, const std::string& root_script,
                  const std::string& nobody_script) {
    CmdResult r = Sh("cd '" + dir + "' && umask 022 && " + root_script);
    ASSERT_EQ(r.status, 0) << dir << ": " << r.out << r.err;
    r = Sh("cd '" + dir + "' && umask 022 && " + kNobody + " sh -ec '" + nobody_script + "' 2>&1");
    ASSERT_EQ(r.status, 0) << dir << ": " << r.out << r.err;
  }

  // Owner, mode and size of every path below `root` but `skip`, one line
  // each, sorted.
  static std::string Describe(const std::string& root, const std::string& skip = "") {
    CmdResult r =
        Sh("cd '" + root + "' && find . -mindepth 1 ! -path './" + skip +
           "' -printf '%p %y %U:%G %m %s\\n' | sed 's/ d \\(.*\\) [0-9]*$/ d \\1/' | sort");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Returns once the service has every change made so far: fsync of the
  // mount's root folder waits for the journal to drain.
  void Sync() {
    CmdResult r =
        Sh("python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); "
           "os.fsync(fd)' '" +
           mnt_ + "'");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // What the service holds, exported into a new folder of the test
  // directory with owners and set-id bits.
  std::string Export(const std::string& name) {
    std::string out = dir_ / name;
    CmdResult r = server_->Admin("export demo/sample '" + out + "' --preserve-privileges");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return out;
  }

  // Runs the scripts in the mount and on the local disk, and checks that
  // the mount, the service and a second mount all show what the disk shows.
  void ExpectLikeALocalDisk(const std::string& root_script, const std::string& nobody_script) {
    Run(local_, root_script, nobody_script);
    const std::string want = Describe(local_);
    auto m = StartMount();
    Run(mnt_, root_script, nobody_script);
    EXPECT_EQ(Describe(mnt_, "seed.txt"), want) << "the mount";
    Sync();
    EXPECT_EQ(Describe(Export("out"), "seed.txt"), want) << "the service";
    Unmount(*m);
    m.reset();
    m = StartMount();
    EXPECT_EQ(Describe(mnt_, "seed.txt"), want) << "a second mount";
    Unmount(*m);
  }

  TempDir dir_;
  std::string src_, mnt_, local_;
  std::unique_ptr<Server> server_;
};

// Files, folders, nodes and links made by uid 65534 are its own; in a
// set-group-ID folder they take the folder's group, and a folder the bit.
TEST_F(OwnershipE2ETest, NewEntriesBelongToTheirCreator) {
  ExpectLikeALocalDisk("mkdir -m 1777 w && mkdir -m 2777 g && chgrp 4321 g",
                       "echo a > w/x; echo b >> w/x; mkdir w/d; mkfifo w/p; ln -s x w/l; "
                       "touch g/f; mkdir g/sub; ln -s f g/l");
  // The example itself, spelled out.
  EXPECT_EQ(Sh("stat -c '%u:%g %s' '" + local_ + "/w/x'").out, "65534:65534 4\n");
}

// Writes and truncations by uid 65534 and changes of owner clear set-id
// bits as the kernel does on a local disk; root's writes keep them.
TEST_F(OwnershipE2ETest, SetIdBitsAreClearedAsOnALocalDisk) {
  ExpectLikeALocalDisk(
      "for f in s g l lg t o r c cl; do touch $f; done && "
      "chmod 4777 s && chmod 2777 g && chmod 2767 l && chgrp 65534 lg && chmod 2767 lg && "
      "chmod 6777 t o r && chmod 6755 c && chmod 2745 cl && "
      "echo x >> r && chown 1:1 c cl && mkdir -m 6755 d && chown 1:1 d",
      "echo x >> s; echo x >> g; echo x >> l; echo x >> lg; truncate -s 0 t; : > o");
  // The example itself, spelled out.
  EXPECT_EQ(Sh("stat -c %a '" + local_ + "/s'").out, "777\n");
}

}  // namespace
}  // namespace quorvel::e2e
