#include "auth/browser.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include "base/cleanup.h"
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

bool IsWebURL(std::string_view url) {
  auto has_prefix = [url](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return has_prefix("http://") || has_prefix("https://");
}

base::Status OpenBrowser(const std::string& url) {
  if (!IsWebURL(url)) return base::Fail(base::Error("not an http or https URL"));
  QV_ASSIGN_OR_RETURN(std::string prog, LookPath("xdg-open"));
  std::string arg0 = "xdg-open";
  char* argv[] = {arg0.data(), const_cast<char*>(url.c_str()), nullptr};
  // The opener is started by a short-lived intermediate child that exits at
  // once, so the opener belongs to the system's reaper and this process only
  // waits for the intermediate. A close-on-exec pipe carries an exec failure
  // back. Between fork and exec only async-signal-safe calls are made.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  base::Cleanup close_report([&] {
    ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
  });
  pid_t child = ::fork();
  if (child < 0) return base::Fail(base::ErrnoError("fork/exec", prog, errno));
  if (child == 0) {
    ::close(report[0]);
    pid_t opener = ::fork();
    if (opener == 0) {
      ::execve(prog.c_str(), argv, environ);
      int err = errno;
      ssize_t unused = ::write(report[1], &err, sizeof err);
      (void)unused;
      ::_exit(127);
    }
    int err = opener < 0 ? errno : 0;
    if (err != 0) {
      ssize_t unused = ::write(report[1], &err, sizeof err);
      (void)unused;
    }
    ::_exit(0);
  }
  ::close(report[1]);
  report[1] = -1;
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Ends with the opener's exec (EOF) or with its errno.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    return base::Fail(base::ErrnoError("fork/exec", prog, err));
  }
  return {};
}

}  // namespace quorvel::auth
