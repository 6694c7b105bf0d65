#include <fmt/format.h>

#include <cstdio>

#include "auth/login.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "config/config.h"

namespace quorvel::cli {

base::Status CmdLogin(const Args& args) {
  FlagSet flags("login");
  std::string server;
  bool device = false, read_only = false;
  flags.String(&server, "server", ServerHelp());
  flags.Bool(&device, "device", "use the device-code flow (headless / no local browser)");
  flags.Bool(&read_only, "read-only", "request only the repo:read scope");
  flags.Parse(args);  // one pass: a positional ends the options
  QV_ASSIGN_OR_RETURN(auto resolved, config::Resolve(server));
  auth::LoginOptions opts;
  opts.scopes = read_only ? std::vector<std::string>{"repo:read"}
                          : std::vector<std::string>{"repo:read", "repo:write"};
  opts.device = device;
  SignalContext sig = SignalCtx();
  auto cred = auth::Login(sig.ctx, resolved.api_base, std::move(opts));
  if (!cred) {
    sig.Stop();
    return base::Fail(cred.error());
  }
  std::string line =
      fmt::format("Logged in to {}. Scopes: {}\n", resolved.api_base, FormatScopes(cred->scopes));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  sig.Stop();
  return {};
}

}  // namespace quorvel::cli
