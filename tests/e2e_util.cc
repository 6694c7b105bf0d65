/*
 * Builds end-to-end fixtures out of real child processes, with shell commands, the server and the
 * mount client all launched through Process. A child's output goes to files that are read back on
 * demand, which is how Server learns its own address and Sh gets its result. Liveness and exit
 * status come from polling waitpid without blocking, so each wait has a time limit. Server creates
 * its repository and token before it starts serving, and Mount needs the origin and token that
 * result. Destructors end the children and detach mounts, so a TempDir must outlive the Server or
 * Mount placed in it.
 */
#include "e2e_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.h"

namespace quorvel::e2e {

std::string BuildDir() {
  const char* b = std::getenv("QUORVEL_BUILD_DIR");
  return b ? b : "build";
}

std::string SourceDir() {
  const char* s = std::getenv("QUORVEL_SOURCE_DIR");
  return s ? s : QUORVEL_SOURCE_DIR;
}

TempDir::~TempDir() {
  // Anything still mounted below the directory goes first.
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::vector<std::string> inside;
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string src, target;
    in >> src >> target;
    // The added slash limits the match to paths below the directory: for /tmp/a, /tmp/a/m matches
    // but /tmp/ab/m does not.
    if (target.rfind(path() + "/", 0) == 0) inside.push_back(target);
  }
  for (const auto& m : inside) ForceUnmount(m);
}

namespace {

std::string Slurp(const std::string& p) {
  auto d = base::ReadFile(p);
  return d ? *d : "";
}

}  // namespace

CmdResult Sh(const std::string& script, std::chrono::seconds timeout) {
  TempDir tmp;
  // Declared after tmp and so destroyed before it: a script that overran its timeout is killed
  // before its log directory goes. The result then has status -1 and the output written so far.
  Process p({"/bin/bash", "-c", script}, {}, tmp.path() + "/sh");
  int st = p.Wait(timeout);
  CmdResult r{st, p.Stdout(), p.Stderr()};
  return r;
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 const std::string& log_prefix)
    : out_path_(log_prefix + ".out"), err_path_(log_prefix + ".err") {
  pid_ = fork();
  if (pid_ == 0) {
    // In a process group of its own, the child does not receive a Ctrl-C typed at the terminal for
    // the test run.
    setpgid(0, 0);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (auto& [k, v] : env) {
      // An empty value removes a variable inherited from the test's environment, so this map
      // cannot pass a variable that is set but empty.
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a path to the program.
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(10s);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

bool Process::Running() {
  // waitpid hands out an exit status once, so the stored one must end later calls here.
  if (status_ >= 0 || pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  // The polled Running() call also reaps the child and sets status_.
  if (!Eventually([&] { return !Running(); }, timeout)) return -1;
  return status_;
}

std::string Process::Stdout() const { return Slurp(out_path_); }
std::string Process::Stderr() const { return Slurp(err_path_); }

Server::Server(const TempDir& dir, std::vector<std::string> extra, const std::string& name)
    : dir_(dir), extra_(std::move(extra)), name_(name), data_(dir / (name + "-data")) {
  CmdResult r = Admin("repo create demo/sample");
  EXPECT_EQ(r.status, 0) << r.err;
  r = Admin("token create --user demo");
  EXPECT_EQ(r.status, 0) << r.err;
  // The token is the first line of the output, without its newline.
  token_ = r.out.substr(0, r.out.find('\n'));
  Start();
}

Server::~Server() { Stop(); }

pid_t Server::pid() const { return proc_ ? proc_->pid() : -1; }

CmdResult Server::Admin(const std::string& args) const {
  return Sh(BuildDir() + "/quorvel-server " + args + " --data '" + data_ + "'");
}

void Server::Import(const std::string& src) const {
  CmdResult r = Admin("import demo/sample '" + src + "'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

void Server::Start() {
  std::vector<std::string> argv = {BuildDir() + "/quorvel-server",
                                   "serve",
                                   "--data",
                                   data_,
                                   "--listen",
                                   origin_.empty() ? "127.0.0.1:0" : origin_.substr(7)};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  proc_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir_ / name_);
  const std::string marker = "listening on ";
  bool listening = false;
  Eventually(
      [&] {
        std::string out = proc_->Stdout();
        // The newline must be there too, or a half-written line could yield a cut-off address.
        if (auto p = out.find(marker);
            p != std::string::npos && out.find('\n', p) != std::string::npos) {
          origin_ = out.substr(p + marker.size(), out.find('\n', p) - p - marker.size());
          listening = true;
        }
        // A server that has exited ends the wait at once instead of using up the 20 seconds.
        return listening || !proc_->Running();
      },
      20s);
  if (!listening) ADD_FAILURE() << "quorvel-server did not start: " << proc_->Stderr();
}

void Server::Stop() {
  if (proc_ && proc_->Running()) {
    proc_->Signal(SIGTERM);
    // A frozen server leaves SIGTERM pending, so it takes the full wait and then SIGKILL, which
    // also works on a stopped process.
    if (proc_->Wait(10s) < 0) proc_->Signal(SIGKILL);
  }
  proc_.reset();
}

void Server::Freeze() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void Server::Thaw() {
  if (proc_) proc_->Signal(SIGCONT);
}

void Server::Restart() {
  Stop();
  Start();
}

std::map<std::string, std::string> ClientEnv(const TempDir& dir, const Server& server) {
  return {{"QUORVEL_CONFIG_DIR", dir / "config"},
          {"QUORVEL_CACHE_DIR", dir / "cache"},
          {"QUORVEL_SERVER", server.origin()},
          {"QUORVEL_TOKEN", server.token()},
          {"QUORVEL_ATTR_TTL", ""},
          {"QUORVEL_PPROF", ""}};
}

Mount::Mount(const TempDir& dir, const Server& server, const std::string& mountpoint,
             std::vector<std::string> extra, std::map<std::string, std::string> env)
    : mountpoint_(mountpoint) {
  auto e = ClientEnv(dir, server);
  // The caller's entries win over the defaults, including empty ones that unset a variable.
  for (auto& [k, v] : env) e[k] = v;
  std::vector<std::string> argv = {BuildDir() + "/quorvel", "mount", "demo/sample", mountpoint};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Shared by all mounts of the test process, so two in one directory get separate log files.
  static int n = 0;
  proc_ = std::make_unique<Process>(argv, e, dir / ("mount" + std::to_string(n++)));
}

Mount::~Mount() {
  if (proc_->Running()) {
    proc_->Signal(SIGINT);
    if (proc_->Wait(20s) < 0) {
      // Detaches the mount before the kill, once SIGINT has had 20 seconds to work.
      ForceUnmount(mountpoint_);
      proc_->Signal(SIGKILL);
      proc_->Wait(10s);
    }
  }
  // Also runs when the process had already ended, since a FUSE mount can outlive the process that
  // served it.
  ForceUnmount(mountpoint_);
}

bool Mount::WaitMounted(std::chrono::milliseconds timeout) {
  bool exited = false;
  bool mounted = Eventually(
      [&] {
        if (IsQuorvelMount(mountpoint_)) return true;
        // An exit also ends the polling, so the flag is needed to tell it from a successful mount.
        exited = !proc_->Running();
        return exited;
      },
      timeout);
  return mounted && !exited;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind choose a free one, which getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int FuseRequestsWaiting(dev_t dev) {
  const std::string dir = "/sys/fs/fuse/connections";
  // The kernel names each connection's directory after the minor number of the mount's device.
  const std::string file = dir + "/" + std::to_string(minor(dev)) + "/waiting";
  if (access(file.c_str(), R_OK) != 0) {
    std::system(("mount -t fusectl fusectl " + dir + " >/dev/null 2>&1").c_str());
  }
  std::ifstream in(file);
  int n = -1;
  in >> n;
  return in ? n : -1;
}

std::string CwdOf(pid_t pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf);
  // readlink adds no terminating zero, so the length must come from its result.
  return n > 0 ? std::string(buf, n) : "";
}

bool IsQuorvelMount(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string src, target, type;
    in >> src >> target >> type;
    if (target == path && type == "fuse.quorvel") return true;
  }
  return false;
}

void ForceUnmount(const std::string& path) {
  // umount is tried only if fusermount3 fails. Errors are discarded, so calling this with nothing
  // mounted is harmless to the caller; the path must not contain a single quote.
  std::system(("fusermount3 -u -z '" + path + "' >/dev/null 2>&1 || umount -l '" + path +
               "' >/dev/null 2>&1")
                  .c_str());
}

}  // namespace quorvel::e2e
