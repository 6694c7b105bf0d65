#include "server/import_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "server/test_fixture.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void SetMtime(const std::string& path, int64_t sec, int64_t nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ImportExportTest : public ServerTest {};

TEST_F(ImportExportTest, RoundTripKeepsTheTree) {
  std::string src = dir_ + "/src", out = dir_ + "/out";
  fs::create_directories(src + "/dir/deep");
  WriteFile(src + "/small.txt", "hello\n");
  WriteFile(src + "/empty", "");
  std::string big = RandomBytes((8 << 20) + 12345, 7);
  WriteFile(src + "/dir/big.bin", big);
  WriteFile(src + "/dir/deep/exec.sh", "#!/bin/sh\n");
  ASSERT_EQ(chmod((src + "/dir/deep/exec.sh").c_str(), 04755), 0);
  ASSERT_EQ(chmod((src + "/dir").c_str(), 0750), 0);
  ASSERT_EQ(link((src + "/small.txt").c_str(), (src + "/dir/hard").c_str()), 0);
  ASSERT_EQ(symlink("../small.txt", (src + "/dir/sym").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0604), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chown((src + "/small.txt").c_str(), 1234, 5678), 0);
  }
  bool have_xattrs = setxattr((src + "/small.txt").c_str(), "user.note", "v\0x", 3, 0) == 0;
  SetMtime(src + "/dir/deep/exec.sh", 1000000000, 123456789);
  SetMtime(src + "/dir/deep", 1100000000, 5);
  SetMtime(src + "/dir", 1200000000, 0);

  auto repo = store_->AdminRepo("alice", "r");
  ASSERT_TRUE(repo);
  auto snap = store_->SnapshotId(repo->id, "");
  ASSERT_TRUE(snap);
  auto st = ImportTree(*store_, *repo, *snap, src);
  ASSERT_TRUE(st) << st.error().message();

  // Large files are stored chunked; hard links share one inode.
  nlohmann::json bigent = Entry("/dir/big.bin").body["entry"];
  EXPECT_EQ(bigent["encoding"], "chunked");
  EXPECT_EQ(bigent["size"], big.size());
  EXPECT_EQ(Entry("/dir/hard").body["entry"]["inodeId"],
            Entry("/small.txt").body["entry"]["inodeId"]);
  EXPECT_EQ(Entry("/small.txt").body["entry"]["nlink"], 2);
  EXPECT_EQ(Entry("/fifo").body["entry"]["kind"], "fifo");

  // A faithful copy, privileges included.
  auto ex = ExportTree(*store_, *snap, out, {.preserve_privileges = true});
  ASSERT_TRUE(ex) << ex.error().message();
  // diff compares regular files and links; special files it only names.
  EXPECT_EQ(
      system(
          ("diff -r --no-dereference -x fifo -x null " + src + " " + out + " >/dev/null").c_str()),
      0);

  for (std::string rel : {"/small.txt", "/empty", "/dir", "/dir/big.bin", "/dir/deep",
                          "/dir/deep/exec.sh", "/dir/hard", "/dir/sym", "/fifo"}) {
    SCOPED_TRACE(rel);
    struct stat a, b;
    ASSERT_EQ(lstat((src + rel).c_str(), &a), 0);
    ASSERT_EQ(lstat((out + rel).c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_size, b.st_size);
    EXPECT_EQ(a.st_nlink, b.st_nlink);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
    if (root) {
      EXPECT_EQ(a.st_uid, b.st_uid);
      EXPECT_EQ(a.st_gid, b.st_gid);
    }
  }
  struct stat hs, ss;
  ASSERT_EQ(stat((out + "/dir/hard").c_str(), &hs), 0);
  ASSERT_EQ(stat((out + "/small.txt").c_str(), &ss), 0);
  EXPECT_EQ(hs.st_ino, ss.st_ino);
  if (root) {
    struct stat ns;
    ASSERT_EQ(lstat((out + "/null").c_str(), &ns), 0);
    EXPECT_TRUE(S_ISCHR(ns.st_mode));
    EXPECT_EQ(ns.st_rdev, makedev(1, 3));
  }
  if (have_xattrs) {
    char buf[16];
    ssize_t n = getxattr((out + "/small.txt").c_str(), "user.note", buf, sizeof(buf));
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string(buf, 3), std::string("v\0x", 3));
  }
  EXPECT_FALSE(ExportTree(*store_, *snap, out));  // refuses a non-empty target
}

// The tree may be named through a symbolic link; a name that is not UTF-8
// fails the import as a whole instead of being stored unreachable.
TEST_F(ImportExportTest, LinkedRootAndNamesThatAreNotUtf8) {
  auto repo = store_->AdminRepo("alice", "r");
  ASSERT_TRUE(repo);
  auto snap = store_->SnapshotId(repo->id, "");
  ASSERT_TRUE(snap);

  fs::create_directories(dir_ + "/tree/sub");
  WriteFile(dir_ + "/tree/sub/a.txt", "a");
  ASSERT_EQ(symlink("tree", (dir_ + "/linked").c_str()), 0);
  auto st = ImportTree(*store_, *repo, *snap, dir_ + "/linked");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Entry("/").body["entry"]["kind"], "dir");
  EXPECT_EQ(Entry("/sub/a.txt").body["entry"]["size"], 1);

  fs::create_directories(dir_ + "/bad");
  WriteFile(dir_ + "/bad/caf\xe9", "x");
  auto bad = ImportTree(*store_, *repo, *snap, dir_ + "/bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("not valid UTF-8"), std::string::npos)
      << bad.error().message();
  EXPECT_EQ(Entry("/sub/a.txt").status, 200);  // nothing of the failed import was applied
}

}  // namespace
}  // namespace quorvel::server
