// One mount per mirror, and what `quorvel status` and the mount command say
// about changes still queued: real quorvel-server, real mounts.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

// Runs the real client and server in a fresh directory per test and judges them by exit status,
// standard error and the text of `quorvel status`. SetUp() imports a small tree and makes two
// empty mount points; the tests start mounts on these, and Status() runs a separate client process
// against the same directory and server. AdminPost() makes the server unavailable so that changes
// stay queued. Mounts end by SIGINT for an orderly stop or by SIGKILL to imitate a crash. Expected
// messages are matched literally, so rewording them in the programs means changing them here.
class StatusE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string src = dir_ / "src";
    ASSERT_EQ(
        Sh("mkdir -p '" + src + "/d' && printf 'original\\n' > '" + src + "/keep.txt'").status, 0);
    server_ = std::make_unique<Server>(dir_);
    server_->Import(src);
    for (const char* name : {"mnt1", "mnt2"}) ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0);
  }

  // The real path of a folder of the test directory, as a mount records it.
  std::string Real(const std::string& name) {
    // With a null buffer realpath allocates the result, so it is copied into a string before being
    // freed. A path that cannot be resolved gives an empty string.
    char* real = ::realpath((dir_ / name).c_str(), nullptr);
    std::string out = real != nullptr ? real : "";
    ::free(real);
    return out;
  }

  // `quorvel status`: its standard output; it must succeed.
  std::string Status() {
    Process p({BuildDir() + "/quorvel", "status"}, ClientEnv(dir_, *server_), dir_ / "status");
    // Waiting for the exit first means the output returned below is complete.
    EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
    return p.Stdout();
  }

  // Posts to the server's fault controls (/_admin/WHAT) with a JSON body.
  void AdminPost(const std::string& what, const std::string& body) {
    // The shell reads the token file when the command runs. The body sits inside single quotes, so
    // it must not contain one itself; --fail-with-body turns an HTTP error into a nonzero status
    // and still prints the reply for the failure message.
    CmdResult r = Sh("curl -sS --fail-with-body -X POST -H \"X-Admin-Token: $(cat '" +
                     server_->data() + "/admin.token')\" -H 'Content-Type: application/json' -d '" +
                     body + "' '" + server_->origin() + "/_admin/" + what + "'");
    ASSERT_EQ(r.status, 0) << what << ": " << r.out << r.err;
  }

  // Declared before the server so that it is destroyed after it: the server's data must outlive
  // the process using it.
  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(StatusE2ETest, ASecondMountOfTheSameMirrorIsRefused) {
  Mount first(dir_, *server_, dir_ / "mnt1");
  ASSERT_TRUE(first.WaitMounted()) << first.proc().Stderr();
  const std::string holder = Real("mnt1") + " (pid " + std::to_string(first.proc().pid()) + ")";

  // A different folder, so a refusal can only come from the mirror being held, not from the mount
  // point being occupied.
  Mount second(dir_, *server_, dir_ / "mnt2");
  EXPECT_EQ(second.proc().Wait(60s), 1);
  EXPECT_NE(second.proc().Stderr().find("error: mount: demo/sample is already mounted at " +
                                        holder + "\n"),
            std::string::npos)
      << second.proc().Stderr();
  EXPECT_EQ(second.proc().Stderr().find("seeding"), std::string::npos)
      << "refused before it used the mirror";
  EXPECT_FALSE(IsQuorvelMount(dir_ / "mnt2"));
  EXPECT_NE(Status().find("Mirror:   demo/sample: mounted at " + holder + ", nothing queued\n"),
            std::string::npos);

  // Another snapshot of the same repository has a mirror of its own.
  ASSERT_EQ(server_->Admin("snapshot create demo/sample nightly").status, 0);
  // mnt2 is free to use here because the refused mount never took it.
  Mount nightly(dir_, *server_, dir_ / "mnt2", {"--snapshot", "nightly"});
  ASSERT_TRUE(nightly.WaitMounted()) << nightly.proc().Stderr();
  EXPECT_NE(
      Status().find("Mirror:   demo/sample (snapshot \"nightly\"): mounted at " + Real("mnt2")),
      std::string::npos);

  // A holder killed outright leaves the mirror free for the next mount.
  first.proc().Signal(SIGKILL);
  // A killed process cannot unmount its own folder, so the test waits for its end and then clears
  // the mount point, which is used again below.
  first.proc().Wait(30s);
  ForceUnmount(dir_ / "mnt1");
  EXPECT_NE(Status().find("Mirror:   demo/sample: not mounted, nothing queued\n"),
            std::string::npos);
  Mount again(dir_, *server_, dir_ / "mnt1");
  EXPECT_TRUE(again.WaitMounted()) << again.proc().Stderr();
}

// A mount killed while a file is open for writing leaves that writer's
// staging file behind: the next mount of the cache moves it to lost+found,
// says so, and `quorvel status` counts it.
TEST_F(StatusE2ETest, AWriterCutOffByAKilledMountIsKeptInLostFound) {
  const std::string mnt = dir_ / "mnt1";
  auto m = std::make_unique<Mount>(dir_, *server_, mnt);
  ASSERT_TRUE(m->WaitMounted()) << m->proc().Stderr();
  // The writer never closes its descriptor: it reports that the bytes are written, flushing
  // because its output is not a terminal, and then sleeps until a signal comes.
  Process writer({"/usr/bin/python3", "-c",
                  "import os, signal, sys\n"
                  "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)\n"
                  "os.write(fd, b'never closed')\n"
                  "print('ready', flush=True)\n"
                  "signal.pause()\n",
                  mnt + "/open.txt"},
                 {}, dir_ / "writer");
  // Also stops polling when the writer has died, so that a failed open shows up at once; the next
  // assertion tells the two outcomes apart.
  ASSERT_TRUE(Eventually([&] { return writer.Stdout() == "ready\n" || !writer.Running(); }))
      << writer.Stderr();
  ASSERT_TRUE(writer.Running()) << writer.Stderr();
  // The mount must die before the writer. Killing the writer first would make the kernel close its
  // descriptor while the mount still ran, and the write would no longer be cut off.
  m->proc().Signal(SIGKILL);
  m->proc().Wait(30s);
  writer.Signal(SIGKILL);
  writer.Wait(30s);
  ForceUnmount(mnt);
  const std::string tmp = dir_ / "cache/blobs/tmp";
  // Proves the precondition: without a leftover file here, the empty listing after the remount
  // would show nothing.
  ASSERT_NE(Sh("ls '" + tmp + "' | grep -E '^(write|stage)-'").out, "") << "nothing was left";

  m = std::make_unique<Mount>(dir_, *server_, mnt);
  ASSERT_TRUE(m->WaitMounted()) << m->proc().Stderr();
  EXPECT_EQ(Sh("ls '" + tmp + "' | grep -E '^(write|stage)-'").out, "");
  const std::string lost_found = dir_ / "cache/lost+found";
  // The wildcard stands outside the quotes so that the shell expands it. The output equals the
  // text exactly once, so a second saved copy would fail the test.
  EXPECT_EQ(Sh("cat '" + lost_found + "'/interrupted-write-*").out, "never closed");
  EXPECT_NE(m->proc().Stderr().find("was saved to " + lost_found + "/interrupted-write-"),
            std::string::npos)
      << m->proc().Stderr();
  EXPECT_NE(
      Status().find("Kept:     1 staging file of interrupted writers in " + lost_found + "\n"),
      std::string::npos)
      << Status();
}

TEST_F(StatusE2ETest, QueuedChangesAreShownAndResumedByTheNextMount) {
  const std::string mnt = dir_ / "mnt1";
  auto m = std::make_unique<Mount>(dir_, *server_, mnt);
  ASSERT_TRUE(m->WaitMounted()) << m->proc().Stderr();
  AdminPost("unavailable", R"({"on": true})");
  // Two changes for the queue: the new file with its 5 bytes of "hello", and a directory, which
  // adds no bytes. Hence "2 changes, 5 bytes" in the status below.
  ASSERT_EQ(Sh("printf hello > '" + mnt + "/new.txt' && mkdir '" + mnt + "/d/sub'").status, 0);
  m->proc().Signal(SIGINT);
  ASSERT_EQ(m->proc().Wait(60s), 0) << m->proc().Stderr();
  EXPECT_NE(m->proc().Stderr().find("quorvel: 2 queued changes not sent yet; the next mount of "
                                    "demo/sample sends them.\n"),
            std::string::npos)
      << m->proc().Stderr();
  // Ends the old Mount object now; leaving it to the later assignment would construct the new one
  // first and destroy the old one afterwards.
  m.reset();

  std::string status = Status();
  // Age, error text and start time vary from run to run, so they are patterns. A dot does not
  // match a newline here, which ties "unavailable" to the flush error line.
  EXPECT_TRUE(std::regex_search(
      status, std::regex("Mirror:   demo/sample: not mounted, 2 queued changes\n"
                         "  queued:      2 changes, 5 bytes, oldest [0-9hms.]+ ago\n"
                         "  flush error: .*unavailable.* \\(since [0-9: -]+\\)\n"
                         "  rejected:    0 journal rows\n"
                         "  lost\\+found:  0 files\n")))
      << status;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(status.rfind("Server: " + server_->origin() + "\nAuth:     ", 0), 0)
      << "the account lines come first";

  AdminPost("unavailable", R"({"on": false})");
  m = std::make_unique<Mount>(dir_, *server_, mnt);
  ASSERT_TRUE(m->WaitMounted()) << m->proc().Stderr();
  EXPECT_NE(m->proc().Stderr().find("quorvel: resuming 2 queued changes from an earlier mount.\n"),
            std::string::npos)
      << m->proc().Stderr();
  // Being mounted does not mean the queue is empty yet, so the status is polled until it reports
  // nothing queued under this mount's own pid.
  EXPECT_TRUE(Eventually([&] {
    return Status().find("Mirror:   demo/sample: mounted at " + Real("mnt1") + " (pid " +
                         std::to_string(m->proc().pid()) + "), nothing queued\n") !=
           std::string::npos;
  })) << Status();
  m->proc().Signal(SIGINT);
  ASSERT_EQ(m->proc().Wait(60s), 0) << m->proc().Stderr();
  EXPECT_EQ(m->proc().Stderr().find("not sent yet"), std::string::npos) << m->proc().Stderr();

  std::string out = dir_ / "export";
  // The export comes from the server, so it shows that both changes arrived there and not merely
  // in the local cache.
  ASSERT_EQ(server_->Admin("export demo/sample '" + out + "'").status, 0);
  EXPECT_EQ(Sh("cat '" + out + "/new.txt'").out, "hello");
  EXPECT_EQ(Sh("test -d '" + out + "/d/sub'").status, 0);
}

}  // namespace
}  // namespace quorvel::e2e
