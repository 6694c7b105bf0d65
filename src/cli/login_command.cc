/*
 * Resolves the server, signs in with the scopes and device choice taken from the options, and
 * prints the result. The signal context exists just around the sign-in and the printing, and is
 * stopped on both ways out.
 */
#include <fmt/format.h>

#include <cstdio>

#include "auth/login.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "config/config.h"

namespace quorvel::cli {

base::Status CmdLogin(const Args& args) {
  FlagSet flags("login");
  LoginFlags opt;
  DefineLoginFlags(flags, &opt);
  flags.Parse(args);  // one pass: a positional ends the options
  // A failure here returns before the signal context is created, so there is nothing to stop.
  QV_ASSIGN_OR_RETURN(auto resolved, config::Resolve(opt.server));
  auth::LoginOptions opts;
  opts.scopes = opt.read_only ? std::vector<std::string>{"repo:read"}
                              : std::vector<std::string>{"repo:read", "repo:write"};
  opts.device = opt.device;
  SignalContext sig = SignalCtx();
  auto cred = auth::Login(sig.ctx, resolved.api_base, std::move(opts));
  if (!cred) {
    sig.Stop();
    return base::Fail(cred.error());
  }
  // Shows the scopes of the returned credential, not the requested list.
  std::string line =
      fmt::format("Logged in to {}. Scopes: {}\n", resolved.api_base, FormatScopes(cred->scopes));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  sig.Stop();
  return {};
}

}  // namespace quorvel::cli
