// The completion command: prints the completion script of a shell, or, for
// the scripts themselves, the repositories that have a mirror in the cache
// directory ("owner/repo", one a line).
#include <unistd.h>

#include "base/file.h"
#include "base/quote.h"
#include "cache/status/queue_report.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "cli/completion_script.h"
#include "config/config.h"

namespace quorvel::cli {

namespace {

constexpr const char* kCompletionUsage = "usage: quorvel completion bash|zsh";

// Each repository once, however many snapshots it has mirrors of.
std::string MirroredRepos() {
  std::string out, last;
  for (const cache::MirrorFile& m : cache::ListMirrors(config::CacheDir())) {
    std::string name = m.owner + "/" + m.repo;
    if (name == last) continue;
    out += name + "\n";
    last = std::move(name);
  }
  return out;
}

}  // namespace

base::Status CmdCompletion(const Args& args) {
  if (args.size() != 1) return base::Fail(base::Error::Wrapping(kCompletionUsage, ErrUsage));
  const std::string& what = args[0];
  std::string out;
  if (what == "bash") {
    out = BashCompletion(ListCommands());
  } else if (what == "zsh") {
    out = ZshCompletion(ListCommands());
  } else if (what == "--repos") {
    out = MirroredRepos();
  } else if (what == "-h" || what == "-help" || what == "--help") {
    out = std::string(kCompletionUsage) + "\n";
  } else {
    return base::Fail(base::Error::Wrapping(
        "unknown shell " + base::Quote(what) + " (want bash or zsh)", ErrUsage));
  }
  if (int err = base::WriteAll(STDOUT_FILENO, out); err != 0) {
    return base::Fail(base::ErrnoError("write", "standard output", err));
  }
  return {};
}

}  // namespace quorvel::cli
