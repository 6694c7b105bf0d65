/*
 * Runs the adapter's calls that change names and attributes against a mirror filled from a fake
 * source, and checks both the returned errno and what the mirror then holds. A test first seeds
 * entries with File, Dir or Put, then calls Start, and from there works through fs_, which answers
 * 0 or a negative errno. Results are read back from cache_ or through fs_ itself, and
 * cache_->Pending() shows whether a refused or empty change was queued all the same. The last test
 * also runs two calls on threads of their own and uses the adapter's test hook to fix their order.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "fusefs/fs.h"
#include "fusefs/fs_test_util.h"

namespace quorvel::fusefs {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class NsOpsTest : public FsTest {
 public:
  // The mirror's node of `path` (asserts that it exists).
  cache::Node NodeOf(const std::string& path) {
    auto n = cache_->Lookup(base::Context::Background(), path);
    // A failed expectation does not end the test, so the fallback below hands back an empty node
    // instead of reading a missing value. The message is built only on failure, when there is an
    // error to read.
    EXPECT_TRUE(n.has_value()) << path << ": " << n.error().message();
    return n.value_or(cache::Node{});
  }
  bool Exists(const std::string& path) {
    struct stat st;
    // Without a handle Getattr answers by path alone, so an open file whose name is gone cannot
    // make the path seem to exist. Any error counts as absent, not just -ENOENT.
    return fs_->Getattr(path, &st, FS::kNoHandle) == 0;
  }
  std::vector<std::string> XattrNames(const std::string& path) {
    std::vector<std::string> names;
    // The callback copies the name, since the view is only lent to it, and returns true to go on;
    // false would make Listxattr stop with -ERANGE.
    EXPECT_EQ(fs_->Listxattr(path,
                             [&](std::string_view n) {
                               names.emplace_back(n);
                               return true;
                             }),
              0);
    // Sorted so that tests can compare against a fixed list, whatever order the attributes are
    // stored in.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(NsOpsTest, ReadOnlyMountRefusesEveryChangeBeforeLookingAnythingUp) {
  File("/f", "x");
  Options o;
  o.read_only = true;
  Start(o);
  // Declared outside the table because the lambdas capture by reference and run only in the loop
  // below it.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // Missing paths too: the refusal comes before any lookup.
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"mkdir", [&] { return fs_->Mkdir("/d", 0755); }},
      {"mknod", [&] { return fs_->Mknod("/p", S_IFIFO | 0644, 0); }},
      {"unlink", [&] { return fs_->Unlink("/f"); }},
      {"rmdir", [&] { return fs_->Rmdir("/missing"); }},
      {"link", [&] { return fs_->Link("/f", "/g"); }},
      {"symlink", [&] { return fs_->Symlink("t", "/l"); }},
      {"rename", [&] { return fs_->Rename("/missing", "/x", 0); }},
      {"chmod", [&] { return fs_->Chmod("/f", 0600); }},
      {"chown", [&] { return fs_->Chown("/f", 1, 1); }},
      {"utimens", [&] { return fs_->Utimens("/f", times); }},
      {"setxattr", [&] { return fs_->Setxattr("/f", "user.a", "1", 0); }},
      {"removexattr", [&] { return fs_->Removexattr("/missing", "user.a"); }},
      {"create", [&] { return fs_->Create("/n", O_CREAT | O_WRONLY, 0644).err; }},
      {"create excl", [&] { return fs_->Create("/n", O_CREAT | O_EXCL | O_WRONLY, 0644).err; }},
      {"write", [&] { return fs_->Write("/f", "x", 0, FS::kNoHandle); }},
      {"truncate", [&] { return fs_->Truncate("/f", 0, FS::kNoHandle); }},
  };
  for (const auto& [name, op] : cases) EXPECT_EQ(op(), -EROFS) << name;
  // Syncing a folder changes nothing, so a read-only mount still grants it.
  EXPECT_EQ(fs_->Fsyncdir("/"), 0);
  EXPECT_EQ(cache_->Pending(), 0);
}

TEST_F(NsOpsTest, MakesDirectoriesSpecialFilesAndLinks) {
  Dir("/d");
  File("/d/child", "c");
  File("/f", "hello");
  Start();
  // The mode comes with its file type bits, as from the kernel; the node must keep the permission
  // bits alone, with the type told by its kind.
  EXPECT_EQ(fs_->Mkdir("/new", S_IFDIR | 0755), 0);
  EXPECT_EQ(NodeOf("/new").kind, "dir");
  EXPECT_EQ(NodeOf("/new").mode, 0755u);

  struct Special {
    const char* path;
    uint32_t mode;
    // Packed as Linux does it: the major in bits 8 to 19, the minor in bits 0 to 7 and from bit 20
    // up. So 0x801 is major 8, minor 1, and 0x100800 is major 8, minor 0x100, that is 256, which a
    // decoder reading only the low byte would take for 0.
    uint64_t dev;
    const char* kind;
    uint32_t major, minor;
  };
  const Special specials[] = {
      {"/fifo", S_IFIFO | 0644, 0, "fifo", 0, 0},
      {"/blk", S_IFBLK | 0660, 0x801, "block", 8, 1},
      {"/chr", S_IFCHR | 0600, 0x100800, "char", 8, 256},  // minor above 255
      {"/sock", S_IFSOCK | 0755, 0, "socket", 0, 0},
  };
  for (const Special& s : specials) {
    ASSERT_EQ(fs_->Mknod(s.path, s.mode, s.dev), 0) << s.path;
    cache::Node n = NodeOf(s.path);
    EXPECT_EQ(n.kind, s.kind) << s.path;
    EXPECT_EQ(n.mode, s.mode & 07777) << s.path;
    // Pipes and sockets need no device number, so the pair is compared only where the node carries
    // one.
    if (n.has_dev) {
      EXPECT_EQ(n.dev_major, s.major) << s.path;
      EXPECT_EQ(n.dev_minor, s.minor) << s.path;
    }
  }
  // The loop passes over a node without a device number; this makes sure that the block device was
  // not passed over.
  EXPECT_TRUE(NodeOf("/blk").has_dev);
  // A regular file through mknod is an empty committed file.
  ASSERT_EQ(fs_->Mknod("/reg", S_IFREG | 0600, 0), 0);
  cache::Node reg = NodeOf("/reg");
  EXPECT_EQ(reg.kind, "file");
  EXPECT_EQ(reg.mode, 0600u);
  EXPECT_EQ(reg.size, 0);

  // The host's order is target first, then the link's own path.
  ASSERT_EQ(fs_->Symlink("../t", "/l"), 0);
  std::string target;
  EXPECT_EQ(fs_->Readlink("/l", &target), 0);
  EXPECT_EQ(target, "../t");
  EXPECT_FALSE(Exists("/../t"));

  EXPECT_EQ(fs_->Link("/f", "/f2"), 0);
  // A hard link leads to the same content, so both names show one blob id.
  EXPECT_EQ(NodeOf("/f2").blob_oid, NodeOf("/f").blob_oid);
  EXPECT_EQ(fs_->Link("/missing", "/f3"), -ENOENT);
  EXPECT_FALSE(Exists("/f3"));

  // The order matters: the folder is refused while it has a child, and the same call succeeds once
  // the child is unlinked.
  EXPECT_EQ(fs_->Rmdir("/d"), -ENOTEMPTY);
  EXPECT_EQ(fs_->Unlink("/d/child"), 0);
  EXPECT_FALSE(Exists("/d/child"));
  EXPECT_EQ(fs_->Rmdir("/d"), 0);
  EXPECT_FALSE(Exists("/d"));
  // The limit is on one name, not on the path: CheckNames starts its count again after each slash,
  // and these 256 bytes in a row exceed FS::kNameMax.
  EXPECT_EQ(fs_->Mkdir(std::string("/") + std::string(256, 'n'), 0755), -ENAMETOOLONG);
}

// Every kind of new entry is its creator's; in a set-group-ID folder it
// takes the folder's group, and a new folder the bit as well.
TEST_F(NsOpsTest, NewEntriesBelongToTheirCreator) {
  Dir("/plain", 0777);
  api::Entry sgid = cache::FakeSource::Dir("/sgid");
  sgid.mode = 02777;
  sgid.gid = 4321;
  Put(sgid);
  Start();
  // The user and group ids differ from each other, from root's 0 and from the folder's 4321, so a
  // mix-up of any two shows in the checks.
  const Caller nobody{65534, 65533, 0};
  struct Made {
    const char* name;
    std::function<int(const std::string&)> make;
    uint32_t mode;  // as asked
    bool dir;
  };
  const Made made[] = {
      {"mkdir", [&](const std::string& p) { return fs_->Mkdir(p, S_IFDIR | 0755, nobody); }, 0755,
       true},
      {"fifo", [&](const std::string& p) { return fs_->Mknod(p, S_IFIFO | 0640, 0, nobody); }, 0640,
       false},
      {"mknod file", [&](const std::string& p) { return fs_->Mknod(p, S_IFREG | 0600, 0, nobody); },
       0600, false},
      {"symlink", [&](const std::string& p) { return fs_->Symlink("t", p, nobody); }, 0777, false},
      {"create",
       [&](const std::string& p) {
         // Create hands back an open handle as well as the entry. It is released here so that the
         // writer is closed before the node is looked at.
         FS::OpenResult r = fs_->Create(p, O_CREAT | O_WRONLY, 0644, nobody);
         if (r.err == 0) {
           EXPECT_EQ(fs_->Release(p, r.fh), 0);
         }
         return r.err;
       },
       0644, false},
      {"create excl",
       [&](const std::string& p) {
         FS::OpenResult r = fs_->Create(p, O_CREAT | O_EXCL | O_WRONLY, 0644, nobody);
         if (r.err == 0) {
           EXPECT_EQ(fs_->Release(p, r.fh), 0);
         }
         return r.err;
       },
       0644, false},
  };
  for (const Made& m : made) {
    for (const char* folder : {"/plain", "/sgid"}) {
      const std::string path = std::string(folder) + "/" + m.name;
      SCOPED_TRACE(path);
      ASSERT_EQ(m.make(path), 0);
      const bool inherits = std::string_view(folder) == "/sgid";
      const cache::Node n = NodeOf(path);
      EXPECT_EQ(n.uid, 65534u);
      EXPECT_EQ(n.gid, inherits ? 4321u : 65533u);
      // For example, mkdir with 0755 gives 02755 in /sgid and 0755 in /plain, while a file made
      // with 0644 stays 0644 in both.
      EXPECT_EQ(n.mode, m.mode | (inherits && m.dir ? S_ISGID : 0));
    }
  }
  // The default caller is root.
  ASSERT_EQ(fs_->Mkdir("/plain/by-root", 0755), 0);
  EXPECT_EQ(NodeOf("/plain/by-root").uid, 0u);
  EXPECT_EQ(NodeOf("/plain/by-root").gid, 0u);
}

// A new owner takes the set-user-ID bit of a regular file away, and the
// set-group-ID bit when its group may execute; folders keep both.
TEST_F(NsOpsTest, ChangeOfOwnerClearsSetIdBitsOfFiles) {
  struct Case {
    const char* path;
    bool dir;
    uint32_t mode;
    uint32_t want;
  };
  // Group execute is bit 010. 06755 has it and loses both set-id bits, giving 0755; 06745 lacks
  // it, so only 04000 goes and 02745 is left.
  const Case cases[] = {
      {"/both", false, 06755, 0755},
      {"/suid", false, 04700, 0700},
      {"/sgid-no-group-exec", false, 02745, 02745},
      {"/sgid-and-suid-no-group-exec", false, 06745, 02745},
      {"/dir", true, 06755, 06755},
  };
  for (const Case& c : cases) {
    api::Entry e = c.dir ? cache::FakeSource::Dir(c.path) : File(c.path, "x");
    e.mode = c.mode;
    // e is a copy, so the changed mode reaches the source only when the entry is put again.
    Put(e);
  }
  Start();
  for (const Case& c : cases) {
    // An id of ~0u means leave it as it is, so only the user changes here; that alone must be
    // enough to clear the bits.
    EXPECT_EQ(fs_->Chown(c.path, 1, ~0u), 0) << c.path;
    EXPECT_EQ(NodeOf(c.path).mode, c.want) << c.path;
    EXPECT_EQ(NodeOf(c.path).uid, 1u) << c.path;
  }
}

TEST_F(NsOpsTest, RenameHonoursItsFlags) {
  struct Case {
    const char* name;
    unsigned flags;
    bool target_exists;
    int want;
    bool moved;
  };
  // Exchange and whiteout are real Linux rename flags, but the adapter supports neither: they get
  // -EINVAL like an unknown bit, and both names must stay as they were.
  const Case cases[] = {
      {"replace", 0, true, 0, true},
      {"noreplace onto a free name", RENAME_NOREPLACE, false, 0, true},
      {"noreplace onto an existing name", RENAME_NOREPLACE, true, -EEXIST, false},
      {"exchange", RENAME_EXCHANGE, true, -EINVAL, false},
      {"whiteout", RENAME_WHITEOUT, false, -EINVAL, false},
      {"unknown flag", 1u << 7, false, -EINVAL, false},
  };
  // Each case has its own pair of names, /a0 and /b0 for the first, so that one rename cannot
  // disturb the next case.
  auto a = [](size_t i) { return "/a" + std::to_string(i); };
  auto b = [](size_t i) { return "/b" + std::to_string(i); };
  for (size_t i = 0; i < std::size(cases); i++) {
    File(a(i), "from a" + std::to_string(i));
    if (cases[i].target_exists) File(b(i), "from b" + std::to_string(i));
  }
  Start();
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The blob ids are taken before the call, because afterwards the old name may be gone and the
    // new one may show other content. They tell which file a name stands for.
    const std::string a_oid = NodeOf(a(i)).blob_oid;
    const std::string b_oid = c.target_exists ? NodeOf(b(i)).blob_oid : "";
    EXPECT_EQ(fs_->Rename(a(i), b(i), c.flags), c.want);
    EXPECT_EQ(Exists(a(i)), !c.moved);
    if (c.moved) {
      EXPECT_EQ(NodeOf(b(i)).blob_oid, a_oid);
    } else if (c.target_exists) {
      EXPECT_EQ(NodeOf(b(i)).blob_oid, b_oid);  // untouched
    } else {
      EXPECT_FALSE(Exists(b(i)));
    }
  }
}

// A name that is not UTF-8 cannot travel to the service: every call that
// would make one is -EILSEQ, before anything is asked or queued, and one
// that looks for one finds nothing, as no such name can exist.
TEST_F(NsOpsTest, NamesThatAreNotUtf8) {
  Dir("/d");
  File("/f", "x");
  Start();
  // The byte ff never occurs in UTF-8, and c3 needs a continuation byte where a parenthesis
  // follows. In bad the last name is at fault, which is -EILSEQ when making it; in bad_dir it is a
  // parent, which cannot exist, so CheckNewPath gives -ENOENT.
  const std::string bad = "/d/bad\xff", bad_dir = "/d/\xc3(/x";
  // Among the malformed forms are e2 82, a three-byte sequence cut short; c0 af, a slash spelled
  // in two bytes; and ed a0 80, the surrogate U+D800. A decoder that only counts continuation
  // bytes would let the last two through.
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"mkdir", [&] { return fs_->Mkdir(bad, 0755); }},
      {"mknod fifo", [&] { return fs_->Mknod(bad, S_IFIFO | 0644, 0); }},
      {"mknod file", [&] { return fs_->Mknod(bad, S_IFREG | 0644, 0); }},
      {"create", [&] { return fs_->Create(bad, O_CREAT | O_WRONLY, 0644).err; }},
      {"create excl", [&] { return fs_->Create(bad, O_CREAT | O_EXCL | O_WRONLY, 0644).err; }},
      {"symlink name", [&] { return fs_->Symlink("t", bad); }},
      {"symlink target", [&] { return fs_->Symlink("t\xe2\x82", "/d/l"); }},
      {"link", [&] { return fs_->Link("/f", bad); }},
      {"rename", [&] { return fs_->Rename("/f", bad, 0); }},
      {"rename noreplace", [&] { return fs_->Rename("/f", bad, RENAME_NOREPLACE); }},
      {"over-long form", [&] { return fs_->Mkdir("/d/\xc0\xaf", 0755); }},
      {"surrogate", [&] { return fs_->Mkdir("/d/\xed\xa0\x80", 0755); }},
      {"setxattr name", [&] { return fs_->Setxattr("/f", "user.\xff", "v", 0); }},
  };
  // Taken after Start, so that only calls made by the refused operations would show as a
  // difference.
  const int calls = src_.TotalCalls();
  for (const auto& [what, op] : cases) EXPECT_EQ(op(), -EILSEQ) << what;
  EXPECT_EQ(src_.TotalCalls(), calls);
  EXPECT_EQ(cache_->Pending(), 0);
  // Looking for such a name, or making one below it, finds nothing.
  std::string v;
  // Where both names of a rename are bad, the missing source decides: -ENOENT, not the -EILSEQ of
  // the new name.
  const std::pair<const char*, std::function<int()>> missing[] = {
      {"lookup", [&] { return Exists(bad) ? 0 : -ENOENT; }},
      {"unlink", [&] { return fs_->Unlink(bad); }},
      {"rmdir", [&] { return fs_->Rmdir(bad); }},
      {"rename from", [&] { return fs_->Rename(bad, "/d/g", 0); }},
      {"rename from and to", [&] { return fs_->Rename(bad, bad, 0); }},
      {"mkdir below", [&] { return fs_->Mkdir(bad_dir, 0755); }},
  };
  for (const auto& [what, op] : missing) EXPECT_EQ(op(), -ENOENT) << what;
  EXPECT_EQ(fs_->Getxattr("/f", "user.\xff", &v), -ENODATA);
  EXPECT_EQ(fs_->Removexattr("/f", "user.\xff"), -ENODATA);
  // The file was the source of the refused renames and must still be there under its old name.
  EXPECT_TRUE(Exists("/f"));
  EXPECT_THAT(XattrNames("/f"), IsEmpty());
  EXPECT_EQ(cache_->Pending(), 0);
}

TEST_F(NsOpsTest, OwnerModeAndTimes) {
  api::Entry e = File("/f", "x");
  e.uid = 10;
  e.gid = 20;
  Put(e);
  Start();
  // The type bits are dropped here too, while the set-user-ID bit is kept.
  EXPECT_EQ(fs_->Chmod("/f", S_IFREG | 04751), 0);
  EXPECT_EQ(NodeOf("/f").mode, 04751u);

  const int pending = cache_->Pending();
  EXPECT_EQ(fs_->Chown("/f", ~0u, ~0u), 0);  // nothing to change: nothing queued
  EXPECT_EQ(cache_->Pending(), pending);
  EXPECT_EQ(fs_->Chown("/f", ~0u, 100), 0);
  EXPECT_EQ(NodeOf("/f").uid, 10u);
  EXPECT_EQ(NodeOf("/f").gid, 100u);
  EXPECT_EQ(fs_->Chown("/f", 7, ~0u), 0);
  EXPECT_EQ(NodeOf("/f").uid, 7u);
  EXPECT_EQ(NodeOf("/f").gid, 100u);
  EXPECT_EQ(fs_->Chown("/missing", 7, 7), -ENOENT);

  const int64_t atime_before = NodeOf("/f").atime_ns;
  // The first element is the access time, the second the modification time. UTIME_OMIT leaves a
  // time alone, so each can be changed without the other.
  struct timespec only_mtime[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  EXPECT_EQ(fs_->Utimens("/f", only_mtime), 0);
  EXPECT_EQ(NodeOf("/f").mtime_ns, 1700000000'000000005);
  EXPECT_EQ(NodeOf("/f").atime_ns, atime_before);
  // Nanoseconds beyond a second carry into the seconds.
  struct timespec carried[2] = {{0, UTIME_OMIT}, {1700000000, 1'500'000'000}};
  EXPECT_EQ(fs_->Utimens("/f", carried), 0);
  // 1,500,000,000 ns is one second and 500,000,000 ns, so 1700000000 s becomes 1700000001 s and a
  // half.
  EXPECT_EQ(NodeOf("/f").mtime_ns, 1700000001'500000000);
  struct timespec only_atime_now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  EXPECT_EQ(fs_->Utimens("/f", only_atime_now), 0);
  EXPECT_EQ(NodeOf("/f").mtime_ns, 1700000001'500000000);
  // The current time cannot be known exactly, so it only has to be later than the fixed time set
  // above.
  EXPECT_GT(NodeOf("/f").atime_ns, 1700000001'500000000);
  const int before_omit = cache_->Pending();
  struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  EXPECT_EQ(fs_->Utimens("/f", omit), 0);
  EXPECT_EQ(cache_->Pending(), before_omit);
}

TEST_F(NsOpsTest, ExtendedAttributeRules) {
  File("/f", "x");
  Start();
  // XATTR_REPLACE needs the attribute to exist and XATTR_CREATE needs it not to; with flags 0
  // either will do. The value "2" is refused, so "3" must be what is read back.
  EXPECT_EQ(fs_->Setxattr("/f", "user.a", "1", XATTR_REPLACE), -ENODATA);
  EXPECT_EQ(fs_->Setxattr("/f", "user.a", "1", XATTR_CREATE), 0);
  EXPECT_EQ(fs_->Setxattr("/f", "user.a", "2", XATTR_CREATE), -EEXIST);
  EXPECT_EQ(fs_->Setxattr("/f", "user.a", "3", XATTR_REPLACE), 0);
  // The length is given because the value starts with a zero byte, at which a plain C string would
  // end. Values are bytes and, unlike names, need not be UTF-8.
  EXPECT_EQ(fs_->Setxattr("/f", "trusted.b", std::string("\0\xff", 2), 0), 0);
  EXPECT_EQ(fs_->Setxattr("/f", "user.empty", "", 0), 0);
  std::string v;
  EXPECT_EQ(fs_->Getxattr("/f", "user.a", &v), 0);
  EXPECT_EQ(v, "3");
  EXPECT_EQ(fs_->Getxattr("/f", "trusted.b", &v), 0);
  EXPECT_EQ(v, std::string("\0\xff", 2));
  EXPECT_THAT(XattrNames("/f"), ElementsAre("trusted.b", "user.a", "user.empty"));

  EXPECT_EQ(fs_->Removexattr("/f", "user.nope"), -ENODATA);
  EXPECT_EQ(fs_->Removexattr("/f", "user.a"), 0);
  EXPECT_EQ(fs_->Removexattr("/f", "trusted.b"), 0);
  EXPECT_EQ(fs_->Removexattr("/f", "user.empty"), 0);  // the last one
  EXPECT_THAT(XattrNames("/f"), IsEmpty());
  EXPECT_EQ(fs_->Getxattr("/f", "user.empty", &v), -ENODATA);
  EXPECT_EQ(fs_->Setxattr("/missing", "user.a", "1", 0), -ENOENT);
  EXPECT_EQ(fs_->Removexattr("/missing", "user.a"), -ENOENT);
}

// An access list in its attribute form: version 2, then (tag, perm, id).
std::string Acl(std::initializer_list<std::array<uint32_t, 3>> entries) {
  // The explicit length keeps the three zero bytes of the version.
  std::string v("\x02\0\0\0", 4);
  for (const auto& [tag, perm, id] : entries) {
    // An entry takes eight bytes, low byte first: two of tag, two of permissions, four of id.
    // {0x02, 7, 1000} becomes 02 00 07 00 e8 03 00 00.
    for (uint32_t x : {tag, tag >> 8, perm, perm >> 8, id, id >> 8, id >> 16, id >> 24}) {
      v.push_back(static_cast<char>(x & 0xff));
    }
  }
  return v;
}

TEST_F(NsOpsTest, AccessListsSetThePermissionBits) {
  api::Entry e = File("/f", "x");
  e.mode = 04600;
  Put(e);
  Start();
  constexpr uint32_t kNoId = ~0u;
  // The tags are owner (0x01), owning group (0x04) and others (0x20), so 6, 4, 4 is just 0644. The
  // file's set-user-ID bit is no part of a list and must survive, giving 04644.
  const std::string plain = Acl({{0x01, 6, kNoId}, {0x04, 4, kNoId}, {0x20, 4, kNoId}});
  // Adds a named user (0x02, id 1000) and a mask (0x10), which mode bits cannot express, so the
  // list itself must be kept. The mode becomes owner 7, mask 1 instead of the group's 5, others 0:
  // 0710, and 04710 with the set-user-ID bit.
  const std::string extended = Acl(
      {{0x01, 7, kNoId}, {0x02, 7, 1000}, {0x04, 5, kNoId}, {0x10, 1, kNoId}, {0x20, 0, kNoId}});
  const std::string acl_name = "system.posix_acl_access";
  // What the bits say completely is not kept beside them.
  ASSERT_EQ(fs_->Setxattr("/f", acl_name, plain, 0), 0);
  EXPECT_EQ(NodeOf("/f").mode, 04644u);
  EXPECT_THAT(XattrNames("/f"), IsEmpty());
  // The mask stands for the group.
  ASSERT_EQ(fs_->Setxattr("/f", acl_name, extended, 0), 0);
  EXPECT_EQ(NodeOf("/f").mode, 04710u);
  std::string v;
  EXPECT_EQ(fs_->Getxattr("/f", acl_name, &v), 0);
  EXPECT_EQ(v, extended);
  // In turn: bytes that are no list, a list with an owner but neither group nor others, and an
  // unknown tag. The mode must be unchanged after all three.
  for (std::string bad : {std::string("junk"), Acl({{0x01, 6, kNoId}}), Acl({{0x99, 6, kNoId}})}) {
    EXPECT_EQ(fs_->Setxattr("/f", acl_name, bad, 0), -EINVAL);
  }
  EXPECT_EQ(NodeOf("/f").mode, 04710u);
  // A default list only rides along.
  ASSERT_EQ(fs_->Setxattr("/f", "system.posix_acl_default", plain, 0), 0);
  EXPECT_EQ(NodeOf("/f").mode, 04710u);
}

// Two changes of one path's attributes at the same moment: the second
// arrives while the first has looked the path up and not yet stored its
// set. Both must take effect.
TEST_F(NsOpsTest, ConcurrentAttributeChangesOfOnePathBothTakeEffect) {
  File("/f", "x");
  Start();
  // Set before the hook is in place, so this call is not counted as the first lookup.
  ASSERT_EQ(fs_->Setxattr("/f", "user.gone", "1", 0), 0);

  // Guards the three flags below, which the hook uses on the calling threads and the test on its
  // own.
  base::Mutex mu;
  base::CondVar cv;
  int looked_up = 0;            // calls that reached their lookup
  bool second_arrived = false;  // the second call has looked up or waits
  bool release_first = false;
  fs_->SetTestHook([&](std::string_view point) {
    base::MutexLock l(&mu);
    // Reaching either point counts as arrival: a second call made to wait for the first never gets
    // to its lookup while the first is held, and waiting for that lookup alone would hang the
    // test.
    if (point == "xattr-wait") {
      second_arrived = true;
      cv.SignalAll();
      return;
    }
    if (point != "xattr-looked-up") return;
    // Only the first lookup is held. Waiting on cv lets go of mu, so the second call's hook can
    // still get in.
    if (++looked_up == 1) {
      cv.SignalAll();
      while (!release_first) cv.Wait(&mu);
    } else {
      second_arrived = true;
      cv.SignalAll();
    }
  });
  int first_rc = -1, second_rc = -1;
  std::thread first([&] { first_rc = fs_->Setxattr("/f", "user.a", "1", 0); });
  {
    base::MutexLock l(&mu);
    while (looked_up < 1) cv.Wait(&mu);
  }
  // Started only after the first call has reported its lookup, so the call that is held is surely
  // the one that sets user.a.
  std::thread second([&] { second_rc = fs_->Removexattr("/f", "user.gone"); });
  {
    base::MutexLock l(&mu);
    while (!second_arrived) cv.Wait(&mu);
    release_first = true;
    cv.SignalAll();
  }
  first.join();
  second.join();
  // The hook refers to local variables, so it is taken out before they go, and after both threads
  // have ended.
  fs_->SetTestHook(nullptr);
  EXPECT_EQ(first_rc, 0);
  EXPECT_EQ(second_rc, 0);
  // A set built from an outdated lookup would bring user.gone back or lose user.a, depending on
  // which call stored last.
  EXPECT_THAT(XattrNames("/f"), ElementsAre("user.a"));
}

}  // namespace
}  // namespace quorvel::fusefs
