// The read side of a mount compared with the same tree on the local disk,
// with the service stopped part of the way: what a failed fetch, a removal
// on the service, old times, impossible names, long link targets, usage
// figures and execute permission look like to ordinary tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/metrics_test_util.h"
#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

class ReadE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "src";
    mnt_ = dir_ / "mnt";
    // A chunked file of 24 MiB, files with and without execute bits, and
    // a file from before 1970.
    CmdResult r = Sh("set -e; mkdir -p '" + src_ + "/bin' '" + mnt_ + "'; cd '" + src_ +
                     "'; head -c 25165824 /dev/urandom > big.bin; echo hello > plain.txt;"
                     " echo keep > kept.txt; printf '#!/bin/sh\\n' > bin/run; chmod 755 bin/run;"
                     " cp bin/run bin/group-only; chmod 610 bin/group-only; cp bin/run bin/none;"
                     " chmod 600 bin/none; echo old > old.txt;"
                     " touch -d '1969-06-01 00:00:00.5 UTC' old.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    server_ = std::make_unique<Server>(dir_);
    server_->Import(src_);
  }

  std::unique_ptr<Mount> StartMount(std::vector<std::string> extra = {},
                                    std::map<std::string, std::string> env = {}) {
    auto m = std::make_unique<Mount>(dir_, *server_, mnt_, std::move(extra), std::move(env));
    EXPECT_TRUE(m->WaitMounted()) << m->proc().Stderr();
    return m;
  }

  // Posts one batch of changes to the service, as another client would.
  void Change(const std::string& entries_json) {
    std::string body = "{\"message\":\"e2e\",\"entries\":" + entries_json + "}";
    std::ofstream(dir_ / "change.json") << body;
    CmdResult r =
        Sh("curl -sS -f -X POST -H 'Authorization: Bearer " + server_->token() +
           "' -H 'Content-Type: application/json' --data-binary @'" + (dir_ / "change.json") +
           "' '" + server_->origin() + "/api/repos/demo/sample/fs/snapshot'");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Whether `script` succeeds within 30 s.
  static bool EventuallySucceeds(const std::string& script) {
    return Eventually([&] { return Sh(script).status == 0; });
  }

  // The getattr requests the mount has answered, from the /metrics of its
  // profiling listener at `addr`; -1 when it could not be read.
  static double Getattrs(const std::string& addr) {
    CmdResult r = Sh("curl -sS --fail http://" + addr + "/metrics");
    if (r.status != 0) return -1;
    auto e = base::ParseExposition(r.out);
    return e ? e->Sum("quorvel_fuse_requests_total", {{"op", "getattr"}}) : -1;
  }

  std::string Stat(const std::string& path, const std::string& format) {
    return Sh("TZ=UTC stat -c '" + format + "' '" + path + "' 2>&1").out;
  }

  TempDir dir_;
  std::string src_, mnt_;
  std::unique_ptr<Server> server_;
};

// With the service gone, a copy of a file whose later chunks were never
// fetched fails instead of ending early with a shorter file, and the
// file's size does not change.
TEST_F(ReadE2ETest, FailedChunkFetchFailsTheCopy) {
  auto m = StartMount();
  // The first chunk only (chunks are at least 256 KiB; readahead is less).
  ASSERT_EQ(Sh("dd if='" + mnt_ + "/big.bin' of=/dev/null bs=4k count=1 status=none").status, 0);
  server_->Stop();
  CmdResult cp = Sh("cp '" + mnt_ + "/big.bin' '" + (dir_ / "copy") + "'");
  EXPECT_NE(cp.status, 0);
  EXPECT_NE(cp.err.find("Input/output error"), std::string::npos) << cp.err;
  EXPECT_EQ(Stat(mnt_ + "/big.bin", "%s"), "25165824\n");
  EXPECT_NE(m->proc().Stderr().find("quorvel-fs: read \"/big.bin\" at "), std::string::npos)
      << m->proc().Stderr();
  server_->Restart();
  ASSERT_TRUE(EventuallySucceeds("curl -s -o /dev/null '" + server_->origin() + "'"));
  CmdResult cmp = Sh("cmp '" + src_ + "/big.bin' '" + mnt_ + "/big.bin'");
  EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
}

// A descriptor opened before the service removed the file keeps reading,
// as on a local disk after an unlink. (The kernel refreshes the size of an
// open file for reads and for seeks to the end through its handle; fstat
// asks by path, without one.)
TEST_F(ReadE2ETest, OpenFileOutlivesItsRemovalOnTheService) {
  // The kernel keeps attributes for a millisecond; the mount's request
  // counts show when it has asked again.
  const std::string pprof = "127.0.0.1:" + std::to_string(FreePort());
  auto m = StartMount({}, {{"QUORVEL_ATTR_TTL", "1ms"}, {"QUORVEL_PPROF", pprof}});
  int fd = open((mnt_ + "/plain.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Change(R"([{"path":"/plain.txt","kind":"delete"}])");
  ASSERT_TRUE(EventuallySucceeds("! stat '" + mnt_ + "/plain.txt' 2>/dev/null"));
  // Repeats `call` until one of them made the kernel ask the mount for the
  // file's attributes again; every one of them must see the file.
  auto until_asked = [&](const std::function<void()>& call) {
    return Eventually([&] {
      const double before = Getattrs(pprof);
      call();
      return before >= 0 && Getattrs(pprof) > before;
    });
  };
  EXPECT_TRUE(until_asked([&] {
    char buf[64] = {};
    EXPECT_EQ(pread(fd, buf, sizeof(buf), 0), 6) << strerror(errno);
    EXPECT_STREQ(buf, "hello\n");
  }));
  EXPECT_TRUE(until_asked([&] { EXPECT_EQ(lseek(fd, 0, SEEK_END), 6) << strerror(errno); }));
  close(fd);
  EXPECT_EQ(Sh("cat '" + mnt_ + "/kept.txt'").out, "keep\n");
}

TEST_F(ReadE2ETest, TimesBefore1970) {
  auto m = StartMount();
  std::string want = Stat(src_ + "/old.txt", "%y %Y");
  EXPECT_EQ(want, "1969-06-01 00:00:00.500000000 +0000 -18489600\n");
  EXPECT_EQ(Stat(mnt_ + "/old.txt", "%y %Y"), want);
}

// Without seeding, so that the mirror does not know every name already.
TEST_F(ReadE2ETest, NamesTheRepositoryCannotHold) {
  auto m = StartMount({"--no-seed"});
  struct Case {
    std::string name;
    std::string err;
  } cases[] = {
      {std::string(256, 'n'), "File name too long"},
      {"bin/" + std::string(300, 'n'), "File name too long"},
      {"bad\xff", "No such file or directory"},
      {std::string(255, 'n'), "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string out = Stat(mnt_ + "/" + c.name, "%n");
    EXPECT_NE(out.find(c.err), std::string::npos) << out;
  }
}

// df keeps answering with the service's last figures, and df -i shows
// plenty of free inodes.
TEST_F(ReadE2ETest, UsageFiguresWhileTheServiceIsAway) {
  auto m = StartMount();
  CmdResult online = Sh("df -B1 --output=size,avail,itotal,iused,iavail '" + mnt_ + "' | tail -1");
  ASSERT_EQ(online.status, 0) << online.err;
  long long size, avail, itotal, iused, ifree;
  std::istringstream(online.out) >> size >> avail >> itotal >> iused >> ifree;
  EXPECT_GT(iused, 0);
  EXPECT_GT(ifree, 1000 * iused) << online.out;
  EXPECT_EQ(itotal, iused + ifree);
  server_->Stop();
  CmdResult offline = Sh("df -B1 --output=size,avail,itotal,iused,iavail '" + mnt_ + "' | tail -1");
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, online.out);
}

// A link target longer than the kernel takes (4095 bytes) but within what the
// service stores (4096) is refused by name; the link is still listed, and the
// library logs nothing.
TEST_F(ReadE2ETest, LinkTargetLongerThanTheKernelTakes) {
  Change(R"([{"path":"/long-link","kind":"symlink","target":")" + std::string(4096, 't') +
         R"("}])");
  auto m = StartMount();
  EXPECT_NE(Sh("ls '" + mnt_ + "'").out.find("long-link\n"), std::string::npos);
  EXPECT_EQ(Stat(mnt_ + "/long-link", "%F %s"), "symbolic link 4096\n");
  CmdResult r = Sh("readlink -v '" + mnt_ + "/long-link'");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
  EXPECT_EQ(m->proc().Stderr().find("fuse:"), std::string::npos) << m->proc().Stderr();
}

// find -executable (access with X_OK, as root) sees what it sees on disk.
TEST_F(ReadE2ETest, ExecutableFilesAsOnDisk) {
  auto m = StartMount();
  std::string on_disk = Sh("cd '" + src_ + "' && find . -executable | sort").out;
  EXPECT_EQ(on_disk, ".\n./bin\n./bin/group-only\n./bin/run\n");
  EXPECT_EQ(Sh("cd '" + mnt_ + "' && find . -executable | sort").out, on_disk);
  EXPECT_NE(Sh("test -x '" + mnt_ + "/plain.txt'").status, 0);
}

}  // namespace
}  // namespace quorvel::e2e
