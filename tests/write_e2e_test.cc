// Changes made through a writable mount reach quorvel-server: a workload of
// everyday tools runs in the mount and in a local folder, and the
// repository exported afterwards must equal the local folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

// The same commands for the mount and the local folder; run in the folder
// they change. Every kind of change: new and appended files, truncation,
// overwriting, copying with attributes, hard and symbolic links, a named
// pipe, a device, modes (set-gid included), owners, explicit times,
// attributes set and removed, moves of a file, of a directory (with files
// open inside, one of them for appending), over an existing file and one refused (asked
// not to replace an existing name), a file removed while open, and a
// removed tree.
constexpr const char* kWorkload = R"(set -e
mkdir gone && exec 3<gone && rmdir gone && exec 3<&-
mkdir -p a/b/c
printf 'hello\n' > a/b/c/one.txt
printf 'more\n' >> a/b/c/one.txt
seq 1 5000 > a/two.txt
truncate -s 100 a/two.txt
printf 'overwritten' > keep.txt
ln a/b/c/one.txt a/hard.txt
ln -s b/c/one.txt a/sym
ln -s /nowhere/at/all dangling
mkfifo -m 0620 a/fifo
chmod 0640 a/two.txt
chmod 2750 a/b
chown 1234:5678 a/two.txt
touch -d '2021-02-03 04:05:06.5' a/two.txt
setfattr -n user.color -v blue a/b/c/one.txt
setfattr -n user.tmp -v x a/two.txt
setfattr -n user.keep -v y a/two.txt
setfattr -x user.tmp a/two.txt
setfattr -n user.last -v z keep.txt
setfattr -x user.last keep.txt
mv a/two.txt a/moved.txt
cp -p a/moved.txt a/copy.txt
mkdir -p d2/inner && printf 'deep' > d2/inner/f
mv d2 a/b/d3
printf 'old target' > a/target.txt
printf 'new content' > a/src.txt
mv a/src.txt a/target.txt
printf 'stays' > a/kept.txt
printf 'intruder' > a/intruder.txt
/usr/bin/python3 -c 'import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
r = libc.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 1)  # RENAME_NOREPLACE
sys.exit(0 if r == -1 and ctypes.get_errno() == 17 else 1)  # EEXIST' a/intruder.txt a/kept.txt
mkdir -p junk/x/y && printf 'z' > junk/x/y/z && ln -s z junk/x/y/l
mknod -m 0640 a/null c 1 3
mkdir -p busy && exec 4> busy/open.txt && printf 'written before ' >&4
printf 'line 1\n' > busy/app.log && exec 5>> busy/app.log && printf 'line 2\n' >&5
mv busy a/busy-moved && printf 'and after the move' >&4 && exec 4>&-
printf 'line 3\n' >&5 && exec 5>&-
exec 3> a/doomed.txt && printf 'x' >&3 && rm a/doomed.txt && printf 'y' >&3 && exec 3>&-
rm -rf junk
touch -d '2020-01-01 00:00:00' a/b/c
)";

class WriteE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "src";
    ASSERT_EQ(Sh("mkdir -p '" + src_ + "/old' && printf 'original\\n' > '" + src_ +
                 "/keep.txt' && printf 'x' > '" + src_ + "/old/gone.txt'")
                  .status,
              0);
    server_ = std::make_unique<Server>(dir_);
    server_->Import(src_);
    mnt_ = dir_ / "mnt";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
  }

  std::unique_ptr<Mount> StartMount() {
    auto m = std::make_unique<Mount>(dir_, *server_, mnt_);
    EXPECT_TRUE(m->WaitMounted()) << m->proc().Stderr();
    return m;
  }

  // Exports the repository into a new folder `name` of the test directory.
  std::string Export(const std::string& name) {
    std::string out = dir_ / name;
    CmdResult r = server_->Admin("export demo/sample '" + out + "' --preserve-privileges");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return out;
  }

  // Everything the comparison covers of a tree, one line per path, sorted:
  // type, mode, owner; for all but directories the link count, the size
  // and a link's target; then the user attributes.
  // With `mtimes`, also the modification time of all but directories;
  // without `links`, no link counts.
  static std::string Describe(const std::string& root, bool mtimes = false, bool links = true) {
    std::string file_fmt = "%p %y %#m %U:%G ";
    if (links) file_fmt += "%n ";
    file_fmt += "%s %l";
    if (mtimes) file_fmt += " %T@";
    file_fmt += "\\n";
    CmdResult r = Sh("cd '" + root +
                     "' && { find . -mindepth 1 -type d -printf '%p %y %#m %U:%G\\n';"
                     " find . -mindepth 1 ! -type d -printf '" +
                     file_fmt +
                     "'; } | sort"
                     " && find . -mindepth 1 ! -type p | sort | while read -r p; do"
                     " getfattr -h -d -m '^user\\.' --absolute-names \"$p\"; done");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The start of a shell script that runs git with fixed names and dates
  // (so commits are the same in the mount and in a local folder) and no
  // configuration but the test's own.
  std::string GitEnv() const {
    return "set -e; export HOME='" + dir_.path() +
           "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null"
           " GIT_AUTHOR_NAME=dev GIT_AUTHOR_EMAIL=dev@example.org GIT_COMMITTER_NAME=dev"
           " GIT_COMMITTER_EMAIL=dev@example.org GIT_AUTHOR_DATE='2024-01-02T03:04:05Z'"
           " GIT_COMMITTER_DATE='2024-01-02T03:04:05Z'\n";
  }

  // Unmounts with SIGINT: the mount command ends cleanly.
  void Unmount(Mount& m) {
    m.proc().Signal(SIGINT);
    EXPECT_EQ(m.proc().Wait(30s), 0) << m.proc().Stderr();
    EXPECT_FALSE(IsQuorvelMount(mnt_));
  }

  // Posts to the server's fault controls (/_admin/WHAT) with a JSON body.
  void AdminPost(const std::string& what, const std::string& body) {
    CmdResult r = Sh("curl -sS --fail-with-body -X POST -H \"X-Admin-Token: $(cat '" +
                     server_->data() + "/admin.token')\" -H 'Content-Type: application/json' -d '" +
                     body + "' '" + server_->origin() + "/_admin/" + what + "'");
    ASSERT_EQ(r.status, 0) << what << ": " << r.out << r.err;
  }
  // How many requests the fault rules have met so far.
  int AdminHits() {
    CmdResult r =
        Sh("curl -sS -H \"X-Admin-Token: $(cat '" + server_->data() + "/admin.token')\" '" +
           server_->origin() +
           "/_admin/status' | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"hits\"])'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? std::stoi(r.out) : -1;
  }

  TempDir dir_;
  std::string src_, mnt_;
  std::unique_ptr<Server> server_;
};

TEST_F(WriteE2ETest, WorkloadReachesTheService) {
  // The local folder starts as the repository does.
  std::string ref = dir_ / "ref";
  ASSERT_EQ(Sh("cp -a '" + src_ + "' '" + ref + "'").status, 0);
  CmdResult local = Sh("cd '" + ref + "' && rm -rf old && " + kWorkload);
  ASSERT_EQ(local.status, 0) << local.err;

  auto m = StartMount();
  CmdResult in_mount = Sh("cd '" + mnt_ + "' && rm -rf old && " + kWorkload);
  ASSERT_EQ(in_mount.status, 0) << in_mount.err << m->proc().Stderr();
  // What the mount shows at once, before anything reached the service.
  EXPECT_EQ(Describe(mnt_), Describe(ref));

  // fsync returns only once the service has the file: an export taken
  // while still mounted shows it.
  CmdResult sync =
      Sh("cd '" + mnt_ + "' && printf 'synced' | dd of=synced.txt conv=fsync status=none");
  ASSERT_EQ(sync.status, 0) << sync.err;
  std::string live = Export("live");
  EXPECT_EQ(Sh("cat '" + live + "/synced.txt'").out, "synced");
  ASSERT_EQ(Sh("printf 'synced' > '" + ref + "/synced.txt'").status, 0);

  Unmount(*m);
  std::string out = Export("out");
  EXPECT_EQ(Describe(out), Describe(ref));
  CmdResult diff = Sh("diff -r --no-dereference -x fifo -x null '" + ref + "' '" + out + "'");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  // Hard links stay one file; explicit times are kept.
  EXPECT_EQ(Sh("[ '" + out + "/a/hard.txt' -ef '" + out + "/a/b/c/one.txt' ]").status, 0);
  EXPECT_EQ(Sh("stat -c '%F %t:%T' '" + out + "/a/null'").out, "character special file 1:3\n");
  for (std::string p : {"a/moved.txt", "a/b/c", "a/copy.txt"}) {
    EXPECT_EQ(Sh("stat -c %y '" + out + "/" + p + "'").out,
              Sh("stat -c %y '" + ref + "/" + p + "'").out)
        << p;
  }
}

// A reading open of a file that another machine removes (here a second
// mount of the repository, with a cache of its own) goes on answering
// fstat and reads once this mount has learnt of the removal.
TEST_F(WriteE2ETest, AReaderOutlivesARemovalByAnotherMachine) {
  auto m = std::make_unique<Mount>(dir_, *server_, mnt_, std::vector<std::string>{},
                                   std::map<std::string, std::string>{{"QUORVEL_ATTR_TTL", "1s"}});
  ASSERT_TRUE(m->WaitMounted()) << m->proc().Stderr();
  const std::string f = mnt_ + "/keep.txt";
  int r = open(f.c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  const std::string mnt2 = dir_ / "mnt2";
  ASSERT_EQ(mkdir(mnt2.c_str(), 0755), 0);
  {
    Mount other(dir_, *server_, mnt2, {}, {{"QUORVEL_CACHE_DIR", dir_ / "cache2"}});
    ASSERT_TRUE(other.WaitMounted()) << other.proc().Stderr();
    CmdResult gone = Sh("rm '" + mnt2 + "/keep.txt' && sync '" + mnt2 + "'");
    ASSERT_EQ(gone.status, 0) << gone.err << other.proc().Stderr();
  }
  // This mount learns of the removal once its lifetime of a second lapses.
  struct stat st;
  ASSERT_TRUE(Eventually([&] { return stat(f.c_str(), &st) != 0 && errno == ENOENT; }))
      << m->proc().Stderr();
  ASSERT_EQ(fstat(r, &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 9);
  char buf[16] = {};
  ASSERT_EQ(pread(r, buf, sizeof buf, 0), 9) << strerror(errno);
  EXPECT_EQ(std::string(buf, 9), "original\n");
  close(r);
}

// Times and link counts are those of a local disk at once: a folder's
// mtime, ctime and link count follow each change in it, a file open after
// its last name went counts no link, tar reads a tree just written without
// seeing it change, and a folder's explicit time, set last, is what the
// service ends with.
TEST_F(WriteE2ETest, TimesAndLinkCountsOfALocalDisk) {
  auto m = StartMount();
  CmdResult r = Sh("set -e; cd '" + mnt_ + R"sh('; mkdir w; cd w
t() { stat -c '%.9Y %.9Z %h' .; }
for op in 'mkdir s' 'touch f' 'ln f g' 'mknod p p' 'ln -s f l' 'mv g h' 'rm h' 'rmdir s'; do
  before=$(t); sleep 0.01; $op; after=$(t)
  [ "$before" != "$after" ] || { echo "unchanged by $op: $after"; exit 1; }
done
mkdir s2; [ "$(stat -c %h .)" = 3 ] || {
    echo "nlink after mkdir: $(stat -c %h .)";
    exit 1; }
python3 -c 'import os
fd = os.open("gone", os.O_CREAT | os.O_WRONLY); os.write(fd, b"x"); os.unlink("gone")
n = os.fstat(fd).st_nlink; assert n == 0, n'
mkdir -p tree/a/b && for i in 1 2 3; do echo $i > tree/a/b/$i; echo $i > tree/a/$i; done
tar cf ../tree.tar tree
mkdir dt && exec 3> dt/late && touch -d 2001-01-01 dt && echo 1 >&3 && exec 3>&-
echo 1 > dt/early && touch -d 2002-02-02 dt
)sh");
  ASSERT_EQ(r.status, 0) << r.out << r.err << m->proc().Stderr();
  std::string mounted = Sh("stat -c %Y '" + mnt_ + "/w/dt'").out;
  Unmount(*m);
  std::string out = Export("out");
  EXPECT_EQ(Sh("stat -c %Y '" + out + "/w/dt'").out, mounted);
  EXPECT_EQ(mounted, Sh("date -d 2002-02-02 +%s").out);
}

// The session ends while a process still has a file open for writing: the
// bytes it wrote are committed at unmount and reach the service.
TEST_F(WriteE2ETest, FilesOpenAtUnmountAreCommitted) {
  auto m = StartMount();
  Process holder({"/bin/bash", "-c",
                  "cd / && exec 3>'" + mnt_ +
                      "/held.txt' && printf 'still open' >&3 && "
                      "echo ready && exec sleep 600"},
                 {}, dir_ / "holder");
  ASSERT_TRUE(Eventually([&] { return holder.Stdout() == "ready\n"; })) << holder.Stderr();
  Unmount(*m);
  std::string out = Export("out");
  EXPECT_EQ(Sh("cat '" + out + "/held.txt'").out, "still open");
}

// A file removed while still open at unmount stays removed: what the
// process wrote after the removal has no name to go to.
TEST_F(WriteE2ETest, FileRemovedWhileOpenAtUnmountStaysRemoved) {
  auto m = StartMount();
  Process holder({"/bin/bash", "-c",
                  "cd / && exec 3>'" + mnt_ + "/doomed.txt' && printf 'before' >&3 && rm '" + mnt_ +
                      "/doomed.txt' && printf 'after' >&3 && echo ready && exec sleep 600"},
                 {}, dir_ / "holder");
  ASSERT_TRUE(Eventually([&] { return holder.Stdout() == "ready\n"; })) << holder.Stderr();
  Unmount(*m);
  std::string out = Export("out");
  EXPECT_EQ(Sh("ls -A '" + out + "'").out, "keep.txt\nold\n");
}

// An archive with symbolic and hard links, set-gid directories, owners,
// attributes and times unpacks into the mount, packs back out identical,
// and reaches the service so.
TEST_F(WriteE2ETest, TarRoundTrip) {
  std::string tree = dir_ / "tree";
  CmdResult made = Sh("set -e; mkdir -p '" + tree + "' && cd '" + tree + R"(' 
mkdir -p src/lib shared/g && chmod 2775 shared/g && chown 0:100 shared/g
for i in $(seq 1 40); do seq 1 $((i * 50)) > src/lib/m$i.c; done
head -c 300000 /dev/urandom > src/blob.bin
printf '#!/bin/sh\necho hi\n' > src/run.sh && chmod 0755 src/run.sh
ln src/lib/m1.c shared/m1-link.c
ln -s ../src/lib/m2.c shared/m2.c
ln -s missing shared/dangling
printf 'g' > shared/g/file && chown 42:43 shared/g/file
setfattr -n user.kind -v source src/lib/m3.c
setfattr -n user.bin -v 0x00ff10 src/blob.bin
touch -h -d '2019-05-06 07:08:09.123456789' src/lib/m4.c shared/m2.c
)");
  ASSERT_EQ(made.status, 0) << made.err;
  std::string tar_opts = "--format=posix --xattrs --xattrs-include='user.*'";
  ASSERT_EQ(Sh("tar " + tar_opts + " -cf '" + (dir_ / "tree.tar") + "' -C '" + tree + "' .").status,
            0);

  auto m = StartMount();
  CmdResult x = Sh("mkdir '" + mnt_ + "/t' && tar " + tar_opts + " -xpf '" + (dir_ / "tree.tar") +
                   "' -C '" + mnt_ + "/t'");
  ASSERT_EQ(x.status, 0) << x.out << x.err << m->proc().Stderr();
  std::string back = dir_ / "back";
  CmdResult c = Sh("mkdir '" + back + "' && tar " + tar_opts + " -cf - -C '" + mnt_ +
                   "/t' . | tar " + tar_opts + " -xpf - -C '" + back + "'");
  ASSERT_EQ(c.status, 0) << c.err;
  // Not the link counts: tar finds hard links by inode number, and the
  // mount shows each name under a number of its own.
  EXPECT_EQ(Describe(back, true, false), Describe(tree, true, false));
  EXPECT_EQ(Sh("diff -r --no-dereference '" + tree + "' '" + back + "'").status, 0);

  Unmount(*m);
  std::string out = Export("out");
  EXPECT_EQ(Describe(out + "/t", true), Describe(tree, true));
  EXPECT_EQ(Sh("[ '" + out + "/t/src/lib/m1.c' -ef '" + out + "/t/shared/m1-link.c' ]").status, 0);
}

// An editor's save, 50 times: the new version goes to a temporary file,
// which is synced, given the original's mode and attributes, and renamed
// over the original.
TEST_F(WriteE2ETest, EditorSaves) {
  auto m = StartMount();
  CmdResult r = Sh("set -e; cd '" + mnt_ + R"sh(' 
printf 'draft\n' > doc.txt && chmod 0600 doc.txt && setfattr -n user.tag -v keep doc.txt
for i in $(seq 1 50); do
  printf 'version %d\n' $i | dd of=.doc.txt.swp conv=fsync status=none
  chmod --reference=doc.txt .doc.txt.swp
  getfattr -d -m '^user\.' --absolute-names doc.txt | sed 's|^# file: .*|# file: .doc.txt.swp|' |
    setfattr --restore=-
  mv .doc.txt.swp doc.txt
  [ "$(cat doc.txt)" = "version $i" ]
done
)sh");
  ASSERT_EQ(r.status, 0) << r.out << r.err << m->proc().Stderr();
  Unmount(*m);
  std::string out = Export("out");
  EXPECT_EQ(Sh("cat '" + out + "/doc.txt'").out, "version 50\n");
  EXPECT_EQ(Sh("stat -c %a '" + out + "/doc.txt'").out, "600\n");
  EXPECT_EQ(Sh("getfattr --only-values -n user.tag '" + out + "/doc.txt'").out, "keep");
  EXPECT_EQ(Sh("ls -A '" + out + "'").out, "doc.txt\nkeep.txt\nold\n");
}

// Everything `Describe` shows of a tree but its .git folder.
std::string WithoutGitDir(const std::string& description) {
  std::string kept;
  size_t at = 0;
  while (at < description.size()) {
    size_t end = description.find('\n', at);
    if (end == std::string::npos) end = description.size() - 1;
    std::string line = description.substr(at, end + 1 - at);
    if (!line.starts_with("./.git ") && !line.starts_with("./.git/")) kept += line;
    at = end + 1;
  }
  return kept;
}

// A clone of a repository with two branches, a commit of an edit, a switch
// to the other branch and a garbage collection (which packs the objects,
// renames over and removes many files). Fixed names and dates make the
// commits the same in the mount and in the local folder.
TEST_F(WriteE2ETest, GitCloneCommitCheckoutGc) {
  const std::string git_env = GitEnv();
  std::string origin = dir_ / "origin";
  CmdResult made = Sh(git_env + "git init -q -b main '" + origin + "' && cd '" + origin + R"('
printf 'readme\n' > README && mkdir -p src && seq 1 300 > src/lines.txt
printf '#!/bin/sh\necho run\n' > src/run.sh && chmod 0755 src/run.sh && ln -s src/run.sh run
git add -A && git commit -qm first
seq 1 310 > src/lines.txt && git commit -qam second
git checkout -qb other && printf 'only on other\n' > other.txt && git rm -q README
git add -A && git commit -qm third && git checkout -q main
)");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string workload = git_env + "git clone -q file://" + origin + R"sh( repo && cd repo
printf 'edited\n' >> README && chmod 0600 src/lines.txt
git commit -qam 'edit README'
git checkout -q other
git gc -q --prune=now
git fsck --full --no-progress
test -z "$(git status --porcelain)"
)sh";
  std::string ref = dir_ / "ref";
  ASSERT_EQ(Sh("mkdir '" + ref + "' && cd '" + ref + "' && " + workload).status, 0);

  auto m = StartMount();
  CmdResult in_mount = Sh("cd '" + mnt_ + "' && " + workload);
  ASSERT_EQ(in_mount.status, 0) << in_mount.out << in_mount.err << m->proc().Stderr();
  Unmount(*m);
  std::string out = Export("out");

  // The working tree of the other branch: contents, the executable
  // script, the symbolic link.
  EXPECT_EQ(WithoutGitDir(Describe(out + "/repo")), WithoutGitDir(Describe(ref + "/repo")));
  CmdResult diff = Sh("diff -r --no-dereference -x .git '" + ref + "/repo' '" + out + "/repo'");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  // The repository itself: sound, on the same commit, with the same
  // history on every branch, and its index matching the working tree.
  CmdResult fsck = Sh(git_env + "cd '" + out + "/repo' && git fsck --full --strict --no-progress");
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  EXPECT_EQ(fsck.out + fsck.err, "");
  const std::string history =
      git_env +
      "git rev-parse --abbrev-ref HEAD && git log --all --format='%H %T %s'"
      " && git status --porcelain && git count-objects -v | grep -E '^(count|packs):'";
  CmdResult want = Sh("cd '" + ref + "/repo' && " + history);
  CmdResult got = Sh("cd '" + out + "/repo' && " + history);
  ASSERT_EQ(want.status, 0) << want.err;
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want.out);
}

// A small tree for rsync: a hard link, a symbolic link, an attribute, a
// set-gid directory, owners and explicit times.
constexpr const char* kRsyncTree = R"(set -e
mkdir -p sub g && chmod 2775 g && chown 0:100 g
printf 'one\n' > sub/one.txt && setfattr -n user.note -v hello sub/one.txt
head -c 200000 /dev/urandom > sub/blob.bin && chmod 0600 sub/blob.bin && chown 7:8 sub/blob.bin
ln sub/one.txt g/one-link.txt
ln -s ../sub/blob.bin g/blob-link
: > g/empty
touch -h -d '2018-03-04 05:06:07.25' sub/blob.bin g/blob-link g/empty
)";

// rsync with hard links, ACLs and attributes copies a tree into the mount
// and back out: the copy back equals the source; after an update of the
// tree (without -H, see RsyncAgainChangesNothing) the service holds it.
TEST_F(WriteE2ETest, RsyncRoundTrip) {
  std::string tree = dir_ / "tree";
  CmdResult made = Sh("mkdir '" + tree + "' && cd '" + tree + "' && " + kRsyncTree);
  ASSERT_EQ(made.status, 0) << made.err;

  auto m = StartMount();
  CmdResult in = Sh("rsync -aHAX '" + tree + "/' '" + mnt_ + "/r/'");
  ASSERT_EQ(in.status, 0) << in.out << in.err << m->proc().Stderr();
  std::string back = dir_ / "back";
  CmdResult out_of = Sh("rsync -aHAX '" + mnt_ + "/r/' '" + back + "/'");
  ASSERT_EQ(out_of.status, 0) << out_of.out << out_of.err;
  // Not the link counts: the mount shows each name of a file under an
  // inode number of its own, so hard links do not come back out as such.
  EXPECT_EQ(Describe(back, true, false), Describe(tree, true, false));
  CmdResult diff = Sh("diff -r --no-dereference '" + tree + "' '" + back + "'");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;

  // An update: rsync writes changed files under temporary names and
  // renames them over, and sets owners, attributes and times by path.
  CmdResult changed = Sh("set -e; cd '" + tree + R"(' 
head -c 1000 /dev/urandom >> sub/blob.bin && touch -d '2018-03-04 05:06:08' sub/blob.bin
chown 9:10 g/empty && setfattr -n user.more -v 2 g/empty && rm g/blob-link && printf 'new' > g/new
)");
  ASSERT_EQ(changed.status, 0) << changed.err;
  CmdResult update = Sh("rsync -aAX --delete '" + tree + "/' '" + mnt_ + "/r/'");
  ASSERT_EQ(update.status, 0) << update.out << update.err << m->proc().Stderr();

  Unmount(*m);
  std::string out = Export("out");
  EXPECT_EQ(Describe(out + "/r", true), Describe(tree, true));
  EXPECT_EQ(Sh("[ '" + out + "/r/sub/one.txt' -ef '" + out + "/r/g/one-link.txt' ]").status, 0);
}

// rsync run again over a copy it made finds nothing to do and leaves no
// file of its own behind.
TEST_F(WriteE2ETest, RsyncAgainChangesNothing) {
  std::string tree = dir_ / "tree";
  CmdResult made = Sh("mkdir '" + tree + "' && cd '" + tree + "' && " + kRsyncTree);
  ASSERT_EQ(made.status, 0) << made.err;
  auto m = StartMount();
  ASSERT_EQ(Sh("rsync -aHAX '" + tree + "/' '" + mnt_ + "/r/'").status, 0) << m->proc().Stderr();
  CmdResult again = Sh("rsync -aHAXi '" + tree + "/' '" + mnt_ + "/r/'");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(Describe(mnt_ + "/r", true), Describe(tree, true));
}

// A rename of one name of a file onto another of its names: the mount
// shows afterwards what the service keeps.
TEST_F(WriteE2ETest, RenameOntoAnotherNameOfTheSameFile) {
  auto m = StartMount();
  CmdResult r =
      Sh("cd '" + mnt_ +
         "' && printf 'one' > a && ln a b && python3 -c 'import os; os.rename(\"b\", \"a\")'");
  ASSERT_EQ(r.status, 0) << r.err << m->proc().Stderr();
  std::string seen = Describe(mnt_);
  Unmount(*m);
  EXPECT_EQ(Describe(Export("out")), seen);
}

// Appenders that each open, append one line and close, at once: every line
// lands at the end of the file, and the service ends with the same bytes.
constexpr const char* kAppenders = R"(set -e
/usr/bin/python3 - <<'PY'
import os
from multiprocessing import Process
open("log", "w").close()
def append(k):
    for i in range(100):
        fd = os.open("log", os.O_WRONLY | os.O_APPEND)
        os.write(fd, b"proc %d line %03d\n" % (k, i))
        os.close(fd)
procs = [Process(target=append, args=(k,)) for k in range(4)]
for p in procs: p.start()
for p in procs: p.join()
data = open("log", "rb").read()
print(data.count(b"\n"), data.count(b"\0"), sorted(set(data.splitlines())) == sorted(data.splitlines()))
PY
)";

TEST_F(WriteE2ETest, ConcurrentAppendersKeepEveryLine) {
  auto m = StartMount();
  CmdResult r = Sh("cd '" + mnt_ + "' && " + kAppenders);
  ASSERT_EQ(r.status, 0) << r.err << m->proc().Stderr();
  EXPECT_EQ(r.out, "400 0 True\n");
  std::string seen = Describe(mnt_);
  Unmount(*m);
  EXPECT_EQ(Describe(Export("out")), seen);
}

// Every name of a file shows at once what was done through another, and a
// write, a change of mode and one of owner through a second name outlive
// that name: in the mount once the changes are on the service (an fsync of
// the folder returns then), and on the service.
TEST_F(WriteE2ETest, ChangesThroughASecondNameOutliveIt) {
  auto m = StartMount();
  CmdResult r = Sh("cd '" + mnt_ +
                   "' && echo old > a && ln a b && echo new > b && rm b"
                   " && touch c && ln c d && chmod 600 d && stat -c '%n %h %a' c d"
                   " && chown 12:34 d && rm d && python3 -c 'import os; os.fsync(os.open(\".\","
                   " os.O_RDONLY))' && cat a && stat -c '%n %h %a %u:%g' c");
  EXPECT_EQ(r.out, "c 2 600\nd 2 600\nnew\nc 1 600 12:34\n") << r.err << m->proc().Stderr();
  Unmount(*m);
  std::string out = Export("out");
  EXPECT_EQ(Sh("cat '" + out + "/a' && stat -c '%n %h %a %u:%g' '" + out + "/c'").out,
            "new\n" + out + "/c 1 600 12:34\n");
}

// Attributes set through the descriptor of a new file before it is first
// closed (SQLite hands its new journal to the database's owner so): each
// setter before and after the first write, on a file created without
// O_EXCL (an exclusive create asks the service at once).
constexpr const char* kSetOnOpenFile = R"(set -e
/usr/bin/python3 - <<'PY'
import os
for when in ("before", "after"):
    for what in ("chmod", "chown", "xattr", "times"):
        name = f"{what}-{when}"
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        if when == "after":
            os.write(fd, b"content")
        if what == "chmod":
            os.fchmod(fd, 0o600)
        elif what == "chown":
            os.fchown(fd, 11, 12)
        elif what == "xattr":
            os.setxattr(fd, "user.set", b"on the descriptor")
        else:
            os.utime(fd, ns=(1_500_000_000_000_000_000, 1_500_000_000_000_000_000))
        if when == "before":
            os.write(fd, b"content")
        os.close(fd)
PY
)";

TEST_F(WriteE2ETest, AttributesSetOnANewOpenFile) {
  std::string ref = dir_ / "ref";
  ASSERT_EQ(Sh("mkdir '" + ref + "' && cd '" + ref + "' && " + kSetOnOpenFile).status, 0);
  auto m = StartMount();
  ASSERT_EQ(Sh("mkdir '" + mnt_ + "/n'").status, 0);
  CmdResult r = Sh("cd '" + mnt_ + "/n' && " + kSetOnOpenFile);
  ASSERT_EQ(r.status, 0) << r.err << m->proc().Stderr();
  // Times only where they were set last; a write after them moves them on.
  const std::string times = "stat -c %Y times-after";
  EXPECT_EQ(Describe(mnt_ + "/n"), Describe(ref));
  EXPECT_EQ(Sh("cd '" + mnt_ + "/n' && " + times).out, "1500000000\n");
  Unmount(*m);
  std::string out = Export("out");
  EXPECT_EQ(Describe(out + "/n"), Describe(ref));
  EXPECT_EQ(Sh("cd '" + out + "/n' && " + times).out, "1500000000\n");
}

// A SQLite database written in four transactions of 250 inserts each
// survives a remount whole, and the service holds the same database.
TEST_F(WriteE2ETest, SqliteDatabaseSurvivesRemount) {
  if (Sh("command -v sqlite3").status != 0) GTEST_SKIP() << "sqlite3 is not installed";
  constexpr const char* kWorkload = R"(set -e
sqlite3 db 'CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n INTEGER); CREATE INDEX t_v ON t(v);'
for tx in 1 2 3 4; do
  { echo 'BEGIN;'
    seq 1 250 | awk -v t=$tx '{printf "INSERT INTO t(v, n) VALUES (%crow-%d-%d-%0200d%c, %d);\n", 39, t, $1, 0, 39, $1}'
    echo 'COMMIT;'; } | sqlite3 db
done
)";
  const std::string check = "sqlite3 db 'PRAGMA integrity_check; SELECT count(*), sum(n) FROM t;'";
  const std::string want = "ok\n1000|125500\n";
  std::string ref = dir_ / "ref";
  ASSERT_EQ(Sh("mkdir '" + ref + "' && cd '" + ref + "' && " + kWorkload).status, 0);
  ASSERT_EQ(Sh("cd '" + ref + "' && " + check).out, want);

  auto m = StartMount();
  CmdResult r = Sh("cd '" + mnt_ + "' && " + kWorkload);
  ASSERT_EQ(r.status, 0) << r.out << r.err << m->proc().Stderr();
  Unmount(*m);
  m.reset();  // its end unmounts whatever is at the mount point
  m = StartMount();
  CmdResult after = Sh("cd '" + mnt_ + "' && " + check);
  EXPECT_EQ(after.out, want) << after.err;
  Unmount(*m);

  std::string out = Export("out");
  EXPECT_EQ(Sh("cd '" + out + "' && " + check).out, want);
  // No journal left behind, and the same bytes as the local database.
  EXPECT_EQ(Sh("ls -A '" + out + "'").out, "db\nkeep.txt\nold\n");
  EXPECT_EQ(Sh("cmp '" + ref + "/db' '" + out + "/db'").status, 0);
}

// A SQLite database in write-ahead-log mode: its shared-memory index is a
// file mapped shared and writable. One connection stays open and inserts
// in many transactions while other processes read between them; then the
// log is checkpointed, the database switched back to a rollback journal
// and checked, on the mount, after a remount and on the service. A WAL
// database copied in reads too.
TEST_F(WriteE2ETest, SqliteWalDatabase) {
  if (Sh("command -v sqlite3").status != 0) GTEST_SKIP() << "sqlite3 is not installed";
  constexpr const char* kWriter = R"py(python3 - <<'PY'
import sqlite3, subprocess
db = sqlite3.connect("db", isolation_level=None)
assert db.execute("PRAGMA journal_mode=WAL").fetchone()[0] == "wal"
db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n INTEGER)")
db.execute("CREATE INDEX t_v ON t(v)")
for tx in range(1, 41):
    db.execute("BEGIN")
    for i in range(1, 26):
        db.execute("INSERT INTO t(v, n) VALUES (?, ?)", ("row-%d-%d-%s" % (tx, i, "x" * 300), i))
    db.execute("COMMIT")
    if tx % 8 == 0:  # another process reads while this connection holds the log
        seen = subprocess.run(["sqlite3", "db", "SELECT count(*) FROM t;"], capture_output=True,
                              text=True, check=True).stdout
        assert seen == "%d\n" % (tx * 25), (tx, seen)
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
PY)py";
  const std::string check =
      "sqlite3 db 'PRAGMA integrity_check; PRAGMA journal_mode; SELECT count(*), sum(n) FROM t;'";
  const std::string want = "ok\ndelete\n1000|13000\n";
  // A WAL database made elsewhere, with its log not yet checkpointed.
  std::string made = dir_ / "made";
  ASSERT_EQ(Sh("mkdir '" + made + "' && cd '" + made +
               "' && sqlite3 w 'PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE "
               "u(n); INSERT INTO u VALUES (7), (8);' >/dev/null && python3 -c 'import sqlite3; "
               "c = sqlite3.connect(\"w\"); c.execute(\"PRAGMA wal_autocheckpoint=0\"); "
               "c.execute(\"INSERT INTO u VALUES (9)\"); c.commit(); import shutil; "
               "[shutil.copy(f, \"copy\" + f[1:]) for f in (\"w\", \"w-wal\")]'")
                .status,
            0);

  auto m = StartMount();
  CmdResult r = Sh("set -e; cd '" + mnt_ + "'\n" + kWriter +
                   "\nsqlite3 db 'PRAGMA journal_mode=DELETE;'\n" + check);
  EXPECT_EQ(r.out, "delete\n" + want) << r.err << m->proc().Stderr();
  CmdResult copied = Sh("set -e; cp '" + made + "/copy' '" + made + "/copy-wal' '" + mnt_ +
                        "/' && cd '" + mnt_ + "' && sqlite3 copy 'SELECT sum(n) FROM u;'");
  EXPECT_EQ(copied.out, "24\n") << copied.err;
  Unmount(*m);
  m.reset();  // its end unmounts whatever is at the mount point
  m = StartMount();
  CmdResult after = Sh("cd '" + mnt_ + "' && " + check);
  EXPECT_EQ(after.out, want) << after.err;
  Unmount(*m);
  CmdResult served = Sh("cd '" + Export("out") + "' && " + check);
  EXPECT_EQ(served.out, want) << served.err;
}

// After a clean unmount, a new session shows every change, and reads the
// content written in the earlier one from the local store: with every
// content request of the service failing, all of it still reads right,
// while a large file of the service never read before cannot be read.
TEST_F(WriteE2ETest, RemountReadsWrittenContentLocally) {
  std::string big = dir_ / "big.bin";  // larger than one blob: chunks
  ASSERT_EQ(Sh("head -c 9000000 /dev/urandom > '" + big + "'").status, 0);
  const std::string workload = std::string(kWorkload) + "cp '" + big + "' a/big.bin\n";
  // A file of the service too large to be fetched before it is read.
  std::string more = dir_ / "more";
  ASSERT_EQ(Sh("mkdir -p '" + more + "/remote' && head -c 300000 /dev/urandom > '" + more +
               "/remote/large.bin'")
                .status,
            0);
  server_->Import(more);
  std::string ref = dir_ / "ref";
  ASSERT_EQ(
      Sh("cp -a '" + src_ + "' '" + ref + "' && cp -a '" + more + "/remote' '" + ref + "'").status,
      0);
  ASSERT_EQ(Sh("cd '" + ref + "' && " + workload).status, 0);

  auto m = StartMount();
  CmdResult in_mount = Sh("cd '" + mnt_ + "' && " + workload);
  ASSERT_EQ(in_mount.status, 0) << in_mount.err << m->proc().Stderr();
  Unmount(*m);

  m.reset();  // its end unmounts whatever is at the mount point
  m = StartMount();
  for (std::string prefix : {"/blobs/", "/api/repos/demo/sample/fs/blobs/"}) {
    AdminPost("fault", R"({"prefix": ")" + prefix +
                           R"(", "count": 1000000, "status": 403, "code": "EACCES"})");
  }
  EXPECT_EQ(Describe(mnt_), Describe(ref));
  CmdResult diff =
      Sh("diff -r --no-dereference -x fifo -x null -x remote '" + ref + "' '" + mnt_ + "'");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err << m->proc().Stderr();
  EXPECT_EQ(AdminHits(), 0);
  EXPECT_NE(Sh("cat '" + mnt_ + "/remote/large.bin'").status, 0);
  EXPECT_GT(AdminHits(), 0);
  Unmount(*m);
}

// Working offline: a mount started while the service is down comes up
// from the mirror an earlier mount left, writable as then, and says so.
// Tools that rename, create exclusively and (with --fsync=local) fsync
// work as on a local disk; once the service is back, the queued changes
// reach it without a remount, and it ends equal to the same work done in a
// local folder. Without a mirror, the error says how to proceed.
TEST_F(WriteE2ETest, WorkingOfflineThenOnline) {
  {
    // Leaves the mirror, the remembered access and the content read here
    // (what no mount read cannot be served offline).
    auto first = StartMount();
    ASSERT_EQ(Sh("cat '" + mnt_ + "/keep.txt'").out, "original\n");
    ASSERT_EQ(Sh("df '" + mnt_ + "' >/dev/null").status, 0);  // figures df shows offline
    Unmount(*first);
  }
  const std::string git_env = GitEnv();
  std::string origin = dir_ / "origin";
  ASSERT_EQ(Sh(git_env + "git init -q -b main '" + origin + "' && cd '" + origin +
               "' && seq 1 200 > lines && printf 'readme\\n' > README && git add -A && "
               "git commit -qm first")
                .status,
            0);
  std::string tarball = dir_ / "t.tar";
  ASSERT_EQ(Sh("set -e; cd '" + dir_.path() +
               "' && mkdir -p tt/a/b && seq 1 50 > tt/a/one && seq 1 5 > tt/a/two && ln -s one "
               "tt/a/link && "
               "ln tt/a/one tt/a/b/hard && tar -cf '" +
               tarball + "' tt && rm -rf tt")
                .status,
            0);
  const std::string workload =
      git_env + "tar -xf '" + tarball + "' && git clone -q file://" + origin + R"sh( repo && cd repo
seq 1 210 > lines && git commit -qam second && cd ..
sed -i 's/original/edited by sed/' keep.txt
vim -u NONE -N -es -c 'set backupcopy=no writebackup nobackup' -c 's/edited/saved by vim, &/' -c 'wq' keep.txt
python3 -c 'import os, tempfile
fd, p = tempfile.mkstemp(dir=".", prefix="tmp.")
os.write(fd, b"made by mkstemp\n"); os.close(fd); os.rename(p, "made.txt")'
mv tt/a/two tt/two-moved && mv tt/a/link tt/link-moved && mv old moved-old
mkdir stage && cp -a tt stage/ && mv stage pkg && mv pkg/tt/a pkg/a2 && df . >/dev/null
)sh";
  std::string ref = dir_ / "ref";
  CmdResult local = Sh("cp -a '" + src_ + "' '" + ref + "' && cd '" + ref + "' && " + workload);
  ASSERT_EQ(local.status, 0) << local.out << local.err;

  server_->Stop();
  auto m = std::make_unique<Mount>(dir_, *server_, mnt_, std::vector<std::string>{"--fsync=local"});
  ASSERT_TRUE(m->WaitMounted()) << m->proc().Stderr();
  EXPECT_TRUE(Eventually([&] {
    return m->proc().Stderr().find(
               "the service is unreachable; serving the mirror, 0 queued "
               "changes will be sent when it is back") != std::string::npos;
  })) << m->proc().Stderr();
  CmdResult offline = Sh("cd '" + mnt_ + "' && " + workload);
  ASSERT_EQ(offline.status, 0) << offline.out << offline.err << m->proc().Stderr();

  server_->Restart();
  // Sent without a remount: a directory fsync (the service's kind, through
  // a second open of the mount's folder) returns once the service has all.
  EXPECT_TRUE(Eventually([&] {
    return Sh("python3 -c 'import os; fd = os.open(\"" + mnt_ +
              "\", os.O_RDONLY); os.fsync(fd)' && curl -sS -H \"X-Admin-Token: $(cat '" +
              server_->data() + "/admin.token')\" '" + server_->origin() + "/_admin/status'")
               .status == 0;
  }));
  Unmount(*m);
  std::string out = Export("out");
  auto without_git = [](const std::string& description) {
    std::string kept, line;
    std::istringstream in(description);
    while (std::getline(in, line)) {
      if (line.find("/.git") == std::string::npos) kept += line + "\n";
    }
    return kept;
  };
  EXPECT_EQ(without_git(Describe(out)), without_git(Describe(ref)));
  CmdResult diff = Sh("diff -r --no-dereference -x .git '" + ref + "' '" + out + "'");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  CmdResult fsck = Sh(git_env + "cd '" + out + "/repo' && git fsck --full --no-progress");
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

  // No mirror yet: nothing to serve, and the error says what to do.
  server_->Stop();
  Sh("rm -rf '" + (dir_ / "cache") + "'");
  Mount none(dir_, *server_, mnt_);
  EXPECT_NE(none.proc().Wait(60s), 0);
  EXPECT_NE(none.proc().Stderr().find("has no mirror of demo/sample yet; mount again once it can "
                                      "be reached"),
            std::string::npos)
      << none.proc().Stderr();
}

}  // namespace
}  // namespace quorvel::e2e
