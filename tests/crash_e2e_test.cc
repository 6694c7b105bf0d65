// Trials of the promise of the write-back journal: a change is on the
// service or still queued locally, whatever happens. A workload
// (crash_workload.py) writes, rewrites, renames and removes files in a real
// mount and logs every version it wrote and every fsync that returned; the
// same script checks an export of the repository against that log.
//
// Crash trials kill the mount with SIGKILL at a moment drawn from the
// trial's seed (after a number of logged changes, or while an fsync waits
// on a commit the service holds back), mount the same cache again, drain
// the journal and check the service, the mirror and the staging folder.
// Fault trials run the workload to its end while the service fails every
// k-th request, drops connections, holds requests, answers 503 and is killed
// and restarted; a reader keeps reading files of the mirror meanwhile.
//
// QUORVEL_CRASH_TRIALS (default 5) and QUORVEL_CRASH_SEED (the first seed;
// default drawn at random) choose the trials; QUORVEL_CRASH_OPS the
// workload's length. A failing trial prints its seed, which replays it (the
// workload's operations and the kill point; the timing of the background
// flush differs from run to run). bench/crash.sh runs many.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace quorvel::e2e {
namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string Workload() { return SourceDir() + "/tests/crash_workload.py"; }

int LogLines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  std::string line;
  while (std::getline(in, line)) n++;
  return n;
}

// The fault controls of `server` (/_admin/WHAT); an empty body is a GET.
CmdResult Admin(const Server& server, const std::string& what, const std::string& body = "") {
  std::string cmd = "curl -sS --fail-with-body --max-time 20 -H \"X-Admin-Token: $(cat '" +
                    server.data() + "/admin.token')\" ";
  if (!body.empty()) cmd += "-X POST -H 'Content-Type: application/json' -d '" + body + "' ";
  return Sh(cmd + "'" + server.origin() + "/_admin/" + what + "'");
}

// A number field of the fault controls' status; -1 when unknown.
int AdminStatus(const Server& server, const std::string& field) {
  CmdResult r = Admin(server, "status");
  size_t at = r.out.find("\"" + field + "\":");
  return r.status == 0 && at != std::string::npos ? std::atoi(r.out.c_str() + at + field.size() + 3)
                                                  : -1;
}

// Regular files left in `dir` whose names start with one of `prefixes`.
std::vector<std::string> FilesStartingWith(const std::string& dir,
                                           const std::vector<std::string>& prefixes) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    for (const auto& p : prefixes) {
      if (name.starts_with(p)) found.push_back(name);
    }
  }
  closedir(d);
  return found;
}

// The files the repository starts with: some in the workload's folders,
// and a fixed set under ro/ that only the reader touches.
void MakeSource(const std::string& src, uint64_t seed) {
  CmdResult r =
      Sh("set -e; mkdir -p '" + src + "'/d0 '" + src + "'/d1 '" + src + "'/d2 '" + src +
         "'/ro; cd '" + src +
         "'; python3 -c 'import random, sys\n"
         "r = random.Random(int(sys.argv[1]))\n"
         "for p in [\"d0/f0\", \"d1/f3\", \"d2/f1\"] + [f\"ro/r{i}\" for i in range(6)]:\n"
         "    open(p, \"wb\").write(r.randbytes(r.randint(0, 90000)))' " +
         std::to_string(seed));
  ASSERT_EQ(r.status, 0) << r.err;
}

// Keeps the logs of a failed trial (workload log, mount, server and
// reader output) and the mount's cache folder in /tmp/quorvel-crash-<seed>/
// and says so.
std::string KeepLogs(const TempDir& dir, uint64_t seed) {
  const std::string keep = "/tmp/quorvel-crash-" + std::to_string(seed);
  Sh("mkdir -p '" + keep + "' && cp '" + dir.path() + "'/*.log '" + dir.path() + "'/*.out '" +
     dir.path() + "'/*.err '" + keep + "'/ 2>/dev/null; cp -a '" + dir.path() + "'/cache '" + keep +
     "'/ 2>/dev/null");
  return "logs kept in " + keep + "\n";
}

struct Verdict {
  bool passed = true;
  std::string why;
  int files = 0, fsyncs = 0;
  int rescued = 0;  // scratch files of the killed mount kept in lost+found
  void Fail(const std::string& reason) {
    passed = false;
    why += reason + "\n";
  }
};

// Runs the checker; adds its counts and failures to `v`.
void Check(Verdict& v, const std::string& log, const std::string& exported,
           const std::string& extra) {
  CmdResult r = Sh("python3 '" + Workload() + "' check '" + log + "' '" + exported + "' " + extra);
  auto field = [&](const std::string& name) {
    size_t at = r.out.find("\"" + name + "\": ");
    return at == std::string::npos ? 0 : std::atoi(r.out.c_str() + at + name.size() + 4);
  };
  v.files += field("files");
  v.fsyncs += field("fsyncs");
  if (r.status != 0) v.Fail("check: " + r.out + r.err);
}

// Empties the journal through the mount: an fsync of its root returns once
// every queued change is on the service.
CmdResult Drain(const std::string& mnt) {
  return Sh("python3 -c 'import os, sys; os.fsync(os.open(sys.argv[1], os.O_RDONLY))' '" + mnt +
            "'");
}

std::string Export(const Server& server, const std::string& out) {
  CmdResult r = server.Admin("export demo/sample '" + out + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return out;
}

Verdict CrashTrial(uint64_t seed, int ops) {
  Verdict v;
  std::mt19937_64 rnd(seed);
  TempDir dir;
  const std::string src = dir / "src", mnt = dir / "mnt", log = dir / "workload.log";
  MakeSource(src, seed);
  Server server(dir);
  server.Import(src);
  EXPECT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // Kill after a number of logged changes, or (one trial in three) while
  // an fsync waits for a commit the service holds.
  const bool during_commit = rnd() % 3 == 0;
  const int kill_after = 4 + static_cast<int>(rnd() % (ops * 2));
  {
    Mount m(dir, server, mnt);
    if (!m.WaitMounted()) {
      v.Fail("mount: " + m.proc().Stderr());
      return v;
    }
    Process work({"/usr/bin/python3", Workload(), "run", mnt, log, "--seed", std::to_string(seed),
                  "--ops", std::to_string(ops)},
                 {}, dir / "workload");
    if (during_commit) {
      Eventually([&] { return LogLines(log) >= kill_after || !work.Running(); }, 120s);
      Admin(server, "fault",
            R"({"prefix": "/api/repos/demo/sample/fs/snapshot", "action": "hang", "count": 1})");
      Eventually([&] { return AdminStatus(server, "hanging") > 0 || !work.Running(); }, 120s);
    } else {
      Eventually([&] { return LogLines(log) >= kill_after || !work.Running(); }, 120s);
    }
    m.proc().Signal(SIGKILL);
    m.proc().Wait(20s);
    ForceUnmount(mnt);
    Admin(server, "clear", "{}");
    Admin(server, "release", "{}");
    if (work.Wait(60s) != 0) v.Fail("workload: " + work.Stderr());
  }
  {
    Mount m(dir, server, mnt);
    if (!m.WaitMounted()) {
      v.Fail("remount: " + m.proc().Stderr());
      return v;
    }
    CmdResult drained = Drain(mnt);
    if (drained.status != 0) v.Fail("drain: " + drained.err + m.proc().Stderr());
    Check(v, log, Export(server, dir / "export"), "--mirror '" + mnt + "'");
    m.proc().Signal(SIGINT);
    if (m.proc().Wait(60s) != 0) v.Fail("unmount: " + m.proc().Stderr());
  }
  // Working copies and "stage-" files of the killed mount (bytes a user
  // wrote) went to lost+found when the cache was opened again.
  const std::string tmp = dir / "cache/blobs/tmp";
  for (const auto& f : FilesStartingWith(tmp, {"write-", "stage-"})) {
    v.Fail("staging file left in the scratch folder: " + f);
  }
  v.rescued =
      static_cast<int>(FilesStartingWith(dir / "cache/lost+found", {"interrupted-"}).size());
  if (!v.passed) v.why += KeepLogs(dir, seed);
  return v;
}

TEST(CrashE2ETest, KilledMountLosesNoSyncedChange) {
  const int trials = EnvInt("QUORVEL_CRASH_TRIALS", 5);
  const int ops = EnvInt("QUORVEL_CRASH_OPS", 40);
  uint64_t seed = EnvInt("QUORVEL_CRASH_SEED", static_cast<int>(std::random_device{}() >> 1));
  int passed = 0, files = 0, fsyncs = 0, rescued = 0;
  for (int t = 0; t < trials; t++, seed++) {
    Verdict v = CrashTrial(seed, ops);
    files += v.files;
    fsyncs += v.fsyncs;
    rescued += v.rescued;
    if (v.passed) {
      passed++;
    } else {
      ADD_FAILURE() << "crash trial with seed " << seed << " (QUORVEL_CRASH_SEED=" << seed
                    << " QUORVEL_CRASH_TRIALS=1 replays it):\n"
                    << v.why;
    }
  }
  std::printf(
      "crash trials: %d passed: %d failed: %d files checked: %d fsyncs checked: %d "
      "interrupted writes kept in lost+found: %d\n",
      trials, passed, trials - passed, files, fsyncs, rescued);
}

// Reads every file of ro/ through the mount in a loop until `stop` exists,
// printing one line per pass and, at the end, the longest stat or read in
// milliseconds ("longest N").
constexpr const char* kReader = R"(import hashlib, os, sys, time
root, stop = sys.argv[1], sys.argv[2]
names = sorted(os.listdir(os.path.join(root, "ro")))
want = {n: hashlib.sha256(open(os.path.join(root, "ro", n), "rb").read()).hexdigest() for n in names}
longest, passes = 0.0, 0
print("ready", flush=True)
while not os.path.exists(stop):
    for n in names:
        p = os.path.join(root, "ro", n)
        t = time.monotonic()
        os.stat(p)
        with open(p, "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest()
        longest = max(longest, time.monotonic() - t)
        if got != want[n]:
            sys.exit(f"{n} read wrong")
    passes += 1
    print(f"pass {passes}", flush=True)
print(f"longest {int(longest * 1000)}", flush=True)
)";

int ReaderPasses(Process& reader) {
  std::string out = reader.Stdout();
  size_t at = out.rfind("pass ");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 5);
}

// One fault of the service at a time while the workload runs; each phase
// lasts until the fault was met a few times (or the workload ended) and the
// reader has finished passes over the mirror meanwhile.
TEST(CrashE2ETest, ServiceFaultsLoseNothing) {
  const int ops = EnvInt("QUORVEL_FAULT_OPS", 60);
  const uint64_t seed = EnvInt("QUORVEL_CRASH_SEED", static_cast<int>(std::random_device{}() >> 1));
  const bool past_limits = EnvInt("QUORVEL_FAULT_PAST_LIMITS", 0) != 0;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUORVEL_CRASH_SEED replays it)");
  TempDir dir;
  const std::string src = dir / "src", mnt = dir / "mnt", log = dir / "workload.log";
  MakeSource(src, seed);
  Server server(dir);
  server.Import(src);
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  Mount m(dir, server, mnt);
  ASSERT_TRUE(m.WaitMounted()) << m.proc().Stderr();

  Process reader({"/usr/bin/python3", "-c", kReader, mnt, dir / "stop"}, {}, dir / "reader");
  ASSERT_TRUE(Eventually([&] { return ReaderPasses(reader) > 0 || !reader.Running(); }))
      << reader.Stderr();
  const std::string export_cmd =
      BuildDir() + "/quorvel-server export --data '" + server.data() + "' demo/sample";
  Process work(
      {"/usr/bin/python3", Workload(), "run", mnt, log, "--seed", std::to_string(seed), "--ops",
       std::to_string(ops), "--until", dir / "stop", "--verify-every", "3", "--export", export_cmd},
      {}, dir / "workload");
  ASSERT_TRUE(Eventually([&] { return Sh("grep -qx STARTED '" + log + "'").status == 0; }))
      << work.Stderr();

  // Sets a fault with `start`, then waits until the fault rules were met
  // `hits` more times (or the workload ended), then until the reader made
  // two more passes. With `hits` 0 (a fault that no rule counts), until the
  // workload logged 10 more lines, at most 10 s: the phase's length, not a
  // check.
  auto phase = [&](const std::string& name, int hits, const std::function<void()>& start) {
    SCOPED_TRACE(name);
    int hits_before = AdminStatus(server, "hits");
    int lines_before = LogLines(log);
    std::string mark = "PHASE " + name + "\n";
    std::replace(mark.begin() + 6, mark.end() - 1, ' ', '_');
    { std::ofstream(log, std::ios::app) << mark; }
    start();
    if (hits > 0) {
      Eventually(
          [&] { return AdminStatus(server, "hits") >= hits_before + hits || !work.Running(); },
          120s);
    } else {
      Eventually([&] { return LogLines(log) >= lines_before + 10 || !work.Running(); }, 10s);
    }
    int passes = ReaderPasses(reader);
    EXPECT_TRUE(Eventually([&] { return ReaderPasses(reader) >= passes + 2; }, 120s))
        << "the reader is stuck during " << name << ": " << reader.Stderr();
  };
  auto fault = [&](const std::string& body) {
    return [&server, body] {
      CmdResult r = Admin(server, "fault", body);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    };
  };
  const std::string fs = "/api/repos/demo/sample/fs/";
  phase("every third request fails", 6,
        fault(R"({"prefix": "/", "count": 1000000, "every": 3, "status": 500, "code": "EIO"})"));
  Admin(server, "clear", "{}");
  phase("connections dropped", 3,
        fault(R"({"prefix": ")" + fs + R"(", "count": 3, "action": "drop"})"));
  // Commits only: a move whose answer is lost has a trial of its own
  // (MoveWhoseAnswerIsLostReportsWhatHappened).
  phase("answers lost after the change", 3,
        fault(R"({"prefix": ")" + fs + R"(snapshot", "count": 3, "action": "drop-reply"})"));
  phase("requests held", 1, fault(R"({"prefix": ")" + fs + R"(", "count": 2, "action": "hang"})"));
  if (past_limits) {
    // Held past the client's limit of 30 s for one exchange.
    Eventually([&] { return !work.Running(); }, 40s);
  }
  Admin(server, "release", "{}");
  Admin(server, "clear", "{}");
  phase("503 for every request", 0, [&] { Admin(server, "unavailable", R"({"on": true})"); });
  Admin(server, "clear", "{}");
  phase("the service down", 0, [&] { kill(server.pid(), SIGKILL); });
  server.Restart();
  // The faults are over: the workload and the reader end.
  ASSERT_EQ(Sh("touch '" + (dir / "stop") + "'").status, 0);
  ASSERT_EQ(work.Wait(300s), 0) << work.Stderr() << m.proc().Stderr();
  CmdResult drained = Drain(mnt);
  ASSERT_EQ(drained.status, 0) << drained.err << m.proc().Stderr();
  Verdict v;
  Check(v, log, Export(server, dir / "export"), "--final --mirror '" + mnt + "'");
  EXPECT_TRUE(v.passed) << v.why << (v.passed ? "" : KeepLogs(dir, seed));
  EXPECT_GT(v.fsyncs, 0);
  EXPECT_EQ(reader.Wait(60s), 0) << reader.Stderr();
  std::printf("fault trial: %s files checked: %d fsyncs checked: %d workload: %s reader: %s",
              v.passed ? "passed" : "failed", v.files, v.fsyncs, work.Stdout().c_str(),
              reader.Stdout().substr(reader.Stdout().rfind("longest")).c_str());
}

// A move is asked of the service at once. When its answer is lost (the
// connection drops after the service moved the file, or the service holds
// the request past the client's limit and moves it afterwards), the
// rename's result must say what happened: success when the service moved
// the file, an error only when it did not; and the mount shows the same
// names as the service.
TEST(CrashE2ETest, MoveWhoseAnswerIsLostReportsWhatHappened) {
  for (const char* action : {"drop-reply", "hang"}) {
    SCOPED_TRACE(action);
    TempDir dir;
    ASSERT_EQ(
        Sh("mkdir -p '" + (dir / "src/d") + "' && echo one > '" + (dir / "src/d/a") + "'").status,
        0);
    Server server(dir);
    server.Import(dir / "src");
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    Mount m(dir, server, mnt);
    ASSERT_TRUE(m.WaitMounted()) << m.proc().Stderr();
    ASSERT_EQ(Sh("cat '" + mnt + "/d/a'").out, "one\n");
    ASSERT_EQ(Admin(server, "fault",
                    std::string(R"({"prefix": "/api/repos/demo/sample/fs/move", "action": ")") +
                        action + R"("})")
                  .status,
              0);
    // A held move is released once the client gave up on it.
    CmdResult mv = Sh("mv '" + mnt + "/d/a' '" + mnt + "/d/b'");
    Admin(server, "release", "{}");
    Admin(server, "clear", "{}");
    ASSERT_EQ(Drain(mnt).status, 0) << m.proc().Stderr();
    std::string service = Sh("ls '" + Export(server, dir / "export") + "/d'").out;
    EXPECT_EQ(service, mv.status == 0 ? "b\n" : "a\n") << mv.err;
    EXPECT_EQ(Sh("ls '" + mnt + "/d'").out, service);
  }
}

// A commit the service holds past the client's limit is sent again; the
// held one, handled after all, must not undo what came after it: here a
// removal held while the file is written anew and synced.
TEST(CrashE2ETest, CommitHeldPastTheClientLimitIsNotAppliedLate) {
  TempDir dir;
  ASSERT_EQ(
      Sh("mkdir -p '" + (dir / "src/d") + "' && echo one > '" + (dir / "src/d/a") + "'").status, 0);
  Server server(dir);
  server.Import(dir / "src");
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  Mount m(dir, server, mnt);
  ASSERT_TRUE(m.WaitMounted()) << m.proc().Stderr();
  ASSERT_EQ(Sh("cat '" + mnt + "/d/a'").out, "one\n");
  ASSERT_EQ(Admin(server, "fault",
                  R"({"prefix": "/api/repos/demo/sample/fs/snapshot", "action": "hang"})")
                .status,
            0);
  ASSERT_EQ(Sh("rm '" + mnt + "/d/a'").status, 0);
  ASSERT_TRUE(Eventually([&] { return AdminStatus(server, "hanging") == 1; }));
  // The client gives up on the held commit and sends the removal again.
  Drain(mnt);
  CmdResult synced = Sh("printf two > '" + mnt +
                        "/d/a' && python3 -c 'import os, sys; os.fsync(os.open(sys.argv[1], "
                        "os.O_RDONLY))' '" +
                        mnt + "/d/a'");
  ASSERT_EQ(synced.status, 0) << synced.err;
  ASSERT_EQ(Sh("cat '" + Export(server, dir / "synced") + "/d/a'").out, "two");
  // The held commit goes on; stopping the service waits for it to end.
  Admin(server, "release", "{}");
  ASSERT_TRUE(Eventually([&] { return AdminStatus(server, "hanging") == 0; }));
  server.Stop();
  EXPECT_EQ(Sh("cat '" + Export(server, dir / "export") + "/d/a'").out, "two");
}

}  // namespace
}  // namespace quorvel::e2e
