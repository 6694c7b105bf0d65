#include "auth/browser.h"

#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "config/config.h"

extern char** environ;

namespace quorvel::auth {

namespace {

// The first executable "name" in an absolute directory of $PATH. An unset
// or empty PATH finds nothing, and empty or relative elements are skipped:
// they would run whatever the working directory holds.
base::Result<std::string> LookPath(const std::string& name) {
  std::string path = config::Getenv("PATH");
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      return candidate;
    }
  }
  return base::Fail(base::Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

}  // namespace

base::Status OpenBrowser(const std::string& url) {
  QV_ASSIGN_OR_RETURN(std::string prog, LookPath("xdg-open"));
  std::string arg0 = "xdg-open";
  char* argv[] = {arg0.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid;
  int rc = ::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return base::Fail(base::ErrnoError("fork/exec", prog, rc));
  // Reap the child whenever it ends, so it never lingers as a zombie.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quorvel::auth
