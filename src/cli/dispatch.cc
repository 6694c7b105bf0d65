/*
 * Turns the command line into one command call and the call's result into the process's exit
 * status. The first argument picks a function that receives the arguments behind it, while help
 * and version are answered here. A failed command returns its error, which is printed to standard
 * error; 2 stands for misuse, 1 for other failures, 0 for success. A command's option parser may
 * also end the process before control comes back.
 */
#include <unistd.h>

#include "base/file.h"
#include "base/quote.h"
#include "base/version.h"
#include "cli/commands.h"
#include "cli/file_limit.h"
#include "cli/pprof.h"
#include "config/config.h"

namespace quorvel::cli {

// Run compares a command's error with this value through Is(), so a match ends with status 2
// instead of 1.
const base::Error ErrUsage = base::Error::Sentinel("usage");

std::string UsageText() {
  return std::string(
             "quorvel \xe2\x80\x94 mount Quorvel repositories as a local filesystem\n"
             "\n"
             "Usage:\n"
             "  quorvel login   [--server URL] [--device] [--read-only]\n"
             "  quorvel logout  [--server URL]\n"
             "  quorvel status  [--server URL]\n"
             "  quorvel mount   <owner>/<repo> <mountpoint> [--server URL] [--snapshot NAME] "
             "[--squash] [--allow-other] [--no-seed]\n"
             "  quorvel version\n"
             "  quorvel completion bash|zsh\n"
             "\n"
             "Environment:\n"
             "  QUORVEL_SERVER      override the API server origin (default: ") +
         config::kDefaultOrigin +
         ")\n"
         "  QUORVEL_TOKEN       use this PAT directly (bypasses the stored credential)\n"
         "  QUORVEL_CONFIG_DIR  config/state dir (default: ~/.config/quorvel)\n";
}

std::string ServerHelp() {
  return std::string("API server origin (default: ") + config::kDefaultOrigin + ")";
}

int Run(int argc, char** argv) {
  // A failure leaves the limit as it was; the command still runs.
  (void)RaiseOpenFileLimit();
  // Lives until Run returns, so it spans the whole command.
  ProfilingListener profiling;
  if (argc < 2) {
    base::WriteAll(STDERR_FILENO, UsageText());
    return 2;
  }
  std::string word = argv[1];
  // argc is at least 2 here, so a command without arguments gets an empty list.
  Args args(argv + 2, argv + argc);
  base::Status (*cmd)(const Args&) = nullptr;
  if (word == "login") {
    cmd = CmdLogin;
  } else if (word == "logout") {
    cmd = CmdLogout;
  } else if (word == "status") {
    cmd = CmdStatus;
  } else if (word == "mount") {
    cmd = CmdMount;
  } else if (word == "completion") {
    cmd = CmdCompletion;
  } else if (word == "-h" || word == "help" || word == "--help") {
    base::WriteAll(STDOUT_FILENO, UsageText());
    return 0;
  } else if (word == "-v" || word == "version" || word == "--version") {
    base::WriteAll(STDOUT_FILENO, std::string("quorvel ") + Version() + "\n");
    return 0;
  } else {
    base::WriteAll(STDERR_FILENO, "unknown command " + base::Quote(word) + "\n\n" + UsageText());
    return 2;
  }
  // The branches that leave cmd null have already returned.
  base::Status st = cmd(args);
  if (!st) {
    base::WriteAll(STDERR_FILENO, "error: " + st.error().message() + "\n");
    return st.error().Is(ErrUsage) ? 2 : 1;
  }
  return 0;
}

}  // namespace quorvel::cli
