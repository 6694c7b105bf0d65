// Helpers of the end-to-end tests: private directories, child processes
// (quorvel-server and quorvel mount) with captured output, and clean-up
// that never leaves a server running or a mount behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace quorvel::e2e {

using namespace std::chrono_literals;

std::string BuildDir();   // $QUORVEL_BUILD_DIR, else "build"
std::string SourceDir();  // $QUORVEL_SOURCE_DIR, else the checkout it was built from

// A fresh directory under /tmp, removed (after unmounting anything in it)
// on destruction.
class TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  testkit::TempDir dir_{"quorvel-e2e"};  // removed after the destructor's unmounts
};

struct CmdResult {
  int status = -1;  // exit status, or 128+signal
  std::string out, err;
};
// Runs `script` with bash -c, waiting at most `timeout`.
CmdResult Sh(const std::string& script, std::chrono::seconds timeout = 120s);

// A child process with its standard output and error in files.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          const std::string& log_prefix);
  ~Process();  // SIGKILL if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit status; -1 when it did not end within `timeout`.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// quorvel-server on a free loopback port with its own data directory, a
// repository "demo/sample" and a token for user "demo".
class Server {
 public:
  // `extra` are more serve options (for example "--serve-compressed").
  // `name` names its data folder and log files inside `dir`.
  explicit Server(const TempDir& dir, std::vector<std::string> extra = {},
                  const std::string& name = "server");
  ~Server();
  const std::string& origin() const { return origin_; }
  const std::string& data() const { return data_; }
  const std::string& token() const { return token_; }
  pid_t pid() const;  // of the serving process, -1 when stopped
  // Runs an administration command: quorvel-server ARGS --data DATA.
  CmdResult Admin(const std::string& args) const;
  // Imports `src` into demo/sample.
  void Import(const std::string& src) const;
  void Stop();
  void Restart();
  // Stops the server process in its tracks (SIGSTOP): connections are
  // accepted by the kernel and never answered. Thaw lets it run again.
  void Freeze();
  void Thaw();

 private:
  void Start();
  const TempDir& dir_;
  std::vector<std::string> extra_;
  std::string name_, data_, origin_, token_;
  std::unique_ptr<Process> proc_;
};

// Environment for the quorvel program: private config and cache folders.
std::map<std::string, std::string> ClientEnv(const TempDir& dir, const Server& server);

// `quorvel mount` as a child process.
class Mount {
 public:
  Mount(const TempDir& dir, const Server& server, const std::string& mountpoint,
        std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {});
  ~Mount();  // SIGINT, then force: lazy unmount and SIGKILL
  // Waits until the mount point shows a fuse.quorvel mount.
  bool WaitMounted(std::chrono::milliseconds timeout = 30s);
  Process& proc() { return *proc_; }
  const std::string& path() const { return mountpoint_; }

 private:
  std::string mountpoint_;
  std::unique_ptr<Process> proc_;
};

// Tests wait for conditions by polling them, never for a fixed time.
using testkit::Eventually;

// Requests the kernel has sent to the FUSE file system of device `dev` (the
// st_dev of its mount point) and not yet seen answered, from the FUSE
// control file system (mounted on first use); -1 when unknown.
int FuseRequestsWaiting(dev_t dev);

// A loopback port that was free a moment ago.
int FreePort();

// The current working directory of process `pid` ("" when unknown).
std::string CwdOf(pid_t pid);

// True when `path` is a mount point of type fuse.quorvel.
bool IsQuorvelMount(const std::string& path);
// Lazy unmount of `path` if anything is mounted there.
void ForceUnmount(const std::string& path);

}  // namespace quorvel::e2e
