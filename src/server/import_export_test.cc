/*
 * Runs ImportTree and ExportTree on real files below dir_ and checks the outcome through the
 * store, the entries the server returns and the exported tree. The tests cover a full round trip,
 * the loss of privileges on a default export, files swapped during the walk, and a linked root
 * with a bad name beside it. Device nodes and owners need root, so those checks are skipped or
 * narrowed for other users.
 */
#include "server/import_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "server/test_fixture.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is written and closed before the next statement runs.
// Existing content is replaced.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Sets access and modification time alike, on a link itself and not its target. ASSERT_EQ needs a
// function that returns void, and on failure it leaves only this helper.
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
  // 8388608 + 12345 = 8400953 bytes, just above kChunkThreshold, so this file takes the chunked
  // path in both directions.
  std::string big = RandomBytes((8 << 20) + 12345, 7);
  WriteFile(src + "/dir/big.bin", big);
  WriteFile(src + "/dir/deep/exec.sh", "#!/bin/sh\n");
  // The set-user-ID bit comes back only because the export below preserves privileges.
  ASSERT_EQ(chmod((src + "/dir/deep/exec.sh").c_str(), 04755), 0);
  ASSERT_EQ(chmod((src + "/dir").c_str(), 0750), 0);
  // The walk sorts names and so meets "/dir/hard" first; "/small.txt" is then recorded as the link
  // to it.
  ASSERT_EQ(link((src + "/small.txt").c_str(), (src + "/dir/hard").c_str()), 0);
  ASSERT_EQ(symlink("../small.txt", (src + "/dir/sym").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0604), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chown((src + "/small.txt").c_str(), 1234, 5678), 0);
  }
  // The NUL in the middle shows whether values are handled by length and not as C strings. Where
  // the file system refuses the attribute, the check at the end is left out.
  bool have_xattrs = setxattr((src + "/small.txt").c_str(), "user.note", "v\0x", 3, 0) == 0;
  // The times are set after the last entry is created, since adding one moves the folder's own
  // time. The odd nanoseconds show that nothing is rounded to seconds.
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
  // The entry reports the size of the file, not that of its manifest.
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
    // lstat looks at "/dir/sym" itself and not at the file it points to.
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
  // Equal link counts do not prove that the two names share a file; equal inode numbers do.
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

// Anyone with a write token can store a set-user-ID root file with file
// capabilities, device nodes and a world-writable root; export (often run
// as root) recreates none of that unless asked to.
TEST_F(ImportExportTest, ExportDropsPrivilegesUnlessAsked) {
  // The second export creates device nodes, which takes root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string oid = PutBlob("#!/bin/sh\n");
  // A valid file capability (version 2, CAP_NET_BIND_SERVICE permitted).
  std::string cap(
      "\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  nlohmann::json xattrs = {
      {"security.capability", XattrValueJson(cap)}, {"trusted.note", "t"}, {"user.note", "u"}};
  // The entries are sent through Snapshot and not through ImportTree, so no such files have to
  // exist locally. The fifo has a set-user-ID bit because special files get their mode in another
  // branch than regular ones, and one device lies in a subfolder to show that skipping works below
  // the root as well.
  Reply w = Snapshot(nlohmann::json::array(
      {{{"path", "/"}, {"kind", "meta"}, {"mode", 0777}},
       {{"path", "/suid"},
        {"kind", "file"},
        {"oid", oid},
        {"mode", 06755},
        {"uid", 0},
        {"gid", 0},
        {"xattrs", xattrs}},
       {{"path", "/shared"}, {"kind", "dir"}, {"mode", 02775}},
       {{"path", "/null"}, {"kind", "char"}, {"mode", 0666}, {"devMajor", 1}, {"devMinor", 3}},
       {{"path", "/shared/disk"},
        {"kind", "block"},
        {"mode", 0666},
        {"devMajor", 7},
        {"devMinor", 0}},
       {{"path", "/fifo"}, {"kind", "fifo"}, {"mode", 04644}}}));
  ASSERT_EQ(w.status, 200) << w.raw;
  auto repo = store_->AdminRepo("alice", "r");
  ASSERT_TRUE(repo);
  auto snap = store_->SnapshotId(repo->id, "");
  ASSERT_TRUE(snap);
  // A size of zero asks only for the length, so an empty value also counts as present.
  auto has_xattr = [](const std::string& path, const char* name) {
    return lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
  };
  // A lambda that returns a value cannot use ASSERT_EQ, hence EXPECT_EQ.
  auto mode = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };

  std::string out = dir_ + "/out";
  // The folder exists beforehand with a mode other than the 0777 stored for "/", which shows
  // whether the export touches it.
  ASSERT_EQ(mkdir(out.c_str(), 0750), 0);
  auto safe = ExportTree(*store_, *snap, out);
  ASSERT_TRUE(safe) << safe.error().message();
  EXPECT_EQ(mode(out), 0750u);
  // The mask 01777 turns 06755 into 0755, 02775 into 0775 and 04644 into 0644.
  EXPECT_EQ(mode(out + "/suid"), 0755u);
  EXPECT_EQ(mode(out + "/shared"), 0775u);
  EXPECT_EQ(mode(out + "/fifo"), 0644u);
  // symlink_status does not follow links, so anything at all under this name would be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/null")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/shared/disk")));
  // Both devices are counted, but only the path of the first is kept.
  EXPECT_EQ(safe->skipped_devices, 2);
  EXPECT_EQ(safe->first_skipped, "/null");
  EXPECT_FALSE(has_xattr(out + "/suid", "security.capability"));
  EXPECT_FALSE(has_xattr(out + "/suid", "trusted.note"));

  std::string full = dir_ + "/full";
  // This folder does not exist yet: the export makes it with 0700, and the entry for "/" then
  // gives it 0777.
  auto faithful = ExportTree(*store_, *snap, full, {.preserve_privileges = true});
  ASSERT_TRUE(faithful) << faithful.error().message();
  EXPECT_EQ(faithful->skipped_devices, 0);
  EXPECT_EQ(mode(full), 0777u);
  EXPECT_EQ(mode(full + "/suid"), 06755u);
  EXPECT_EQ(mode(full + "/shared"), 02775u);
  struct stat dev;
  ASSERT_EQ(lstat((full + "/null").c_str(), &dev), 0);
  EXPECT_TRUE(S_ISCHR(dev.st_mode));
  EXPECT_EQ(dev.st_rdev, makedev(1, 3));
  // Where the file system keeps these attributes at all, only the faithful
  // copy has them.
  if (has_xattr(full + "/suid", "user.note")) {
    EXPECT_TRUE(has_xattr(out + "/suid", "user.note"));
    EXPECT_TRUE(has_xattr(full + "/suid", "trusted.note"));
  }
}

// Import reads each file through the descriptor it checked: a file or folder
// swapped for a link, or replaced by another file, during the walk is never
// read in its place, and a failed import attaches no blob.
TEST_F(ImportExportTest, ImportReadsOnlyWhatTheWalkSaw) {
  auto repo = store_->AdminRepo("alice", "r");
  ASSERT_TRUE(repo);
  auto snap = store_->SnapshotId(repo->id, "");
  ASSERT_TRUE(snap);
  // The names "secret" and "x" hold content that must never reach the repository; "x" also exists
  // in the source folder "/b", so a walk by path would pick up the wrong one.
  std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  WriteFile(outside + "/secret", "secret");
  WriteFile(outside + "/x", "secret x");
  // One swap made in the middle of an import. With fails set, the import must report an error;
  // otherwise it must succeed with the original content.
  struct Case {
    const char* name;
    std::string when;  // repository path of the file whose hook swaps
    bool opened;       // the hook after the open, else before it
    std::function<void(const std::string& src)> swap;
    bool fails;
  };
  // The original is only renamed, so descriptors already open on it keep reading it. The new name
  // ending in ".orig" is not visited, since the folder's names were collected before.
  auto to_link = [&](const std::string& path, const std::string& target) {
    fs::rename(path, path + ".orig");
    fs::create_symlink(target, path);
  };
  // The walk goes "/a0", "/b", "/b/a", "/b/x", "/f". In the second case "/b" becomes a link while
  // "/b/a" is open, and "/b/x" must still come from the folder opened earlier. In the last two the
  // swap falls between the look and the open, where OpenSame finds a link in one and another inode
  // in the other.
  std::vector<Case> cases = {
      {"file swapped for a link after the open", "/f", true,
       [&](const std::string& src) { to_link(src + "/f", outside + "/secret"); }, false},
      {"folder swapped for a link during the walk", "/b/a", true,
       [&](const std::string& src) { to_link(src + "/b", outside); }, false},
      {"file swapped for a link before the open", "/f", false,
       [&](const std::string& src) { to_link(src + "/f", outside + "/secret"); }, true},
      {"file replaced by another file before the open", "/f", false,
       [&](const std::string& src) { fs::rename(outside + "/secret", src + "/f"); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = dir_ + "/src" + std::to_string(n++);
    fs::create_directories(src + "/b");
    // Sorted first, this file is read before any swap. Its content names the case's own folder, so
    // its hash cannot have been attached by an earlier case.
    WriteFile(src + "/a0", "early " + src);
    WriteFile(src + "/b/a", "a");
    WriteFile(src + "/b/x", "x");
    WriteFile(src + "/f", "f");
    // The last case moves this file away, so it is made again whenever it is gone, and the cases
    // do not depend on their order.
    if (!fs::exists(outside + "/secret")) WriteFile(outside + "/secret", "secret");
    ImportOptions opts;
    // The hook runs inside ImportTree, twice for each regular file; the swap happens only at the
    // one path and stage that the case names.
    opts.on_file = [&](const std::string& path, bool opened) {
      if (path == c.when && opened == c.opened) c.swap(src);
    };
    auto st = ImportTree(*store_, *repo, *snap, src, opts);
    // These two hold for successful and failed imports alike.
    EXPECT_FALSE(*store_->RepoHasBlob(repo->id, base::Sha256Hex("secret")));
    EXPECT_FALSE(*store_->RepoHasBlob(repo->id, base::Sha256Hex("secret x")));
    if (c.fails) {
      EXPECT_FALSE(st);
      // "/a0" was already read when the import failed, yet its blob must not be attached to the
      // repository.
      EXPECT_FALSE(*store_->RepoHasBlob(repo->id, base::Sha256Hex("early " + src)));
      continue;
    }
    // Reports the failure and goes on, so the remaining cases still run.
    if (!st) {
      ADD_FAILURE() << st.error().message();
      continue;
    }
    // The content from before the swap, read through descriptors that were already open.
    EXPECT_EQ(Entry("/f").body["entry"]["blobOid"], base::Sha256Hex("f"));
    EXPECT_EQ(Entry("/b/x").body["entry"]["blobOid"], base::Sha256Hex("x"));
  }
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
  // The relative target is resolved from the folder that holds the link, so it names dir_ +
  // "/tree".
  ASSERT_EQ(symlink("tree", (dir_ + "/linked").c_str()), 0);
  auto st = ImportTree(*store_, *repo, *snap, dir_ + "/linked");
  ASSERT_TRUE(st) << st.error().message();
  // VisitDir sends the root as a "meta" change, and the entry is still a folder afterwards.
  EXPECT_EQ(Entry("/").body["entry"]["kind"], "dir");
  EXPECT_EQ(Entry("/sub/a.txt").body["entry"]["size"], 1);

  fs::create_directories(dir_ + "/bad");
  // The byte 0xe9 begins a three-byte sequence in UTF-8, but here the name ends right after it.
  WriteFile(dir_ + "/bad/caf\xe9", "x");
  auto bad = ImportTree(*store_, *repo, *snap, dir_ + "/bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("not valid UTF-8"), std::string::npos)
      << bad.error().message();
  EXPECT_EQ(Entry("/sub/a.txt").status, 200);  // nothing of the failed import was applied
}

}  // namespace
}  // namespace quorvel::server
