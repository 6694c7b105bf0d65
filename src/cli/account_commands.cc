// login, logout and status: thin commands over the credential store and the
// sign-in flows. They print their results to standard output.
#include <fmt/format.h>

#include <cstdio>

#include "auth/credentials.h"
#include "base/file.h"
#include "base/time.h"
#include "cache/status/queue_report.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/mirror_status.h"
#include "config/config.h"

namespace quorvel::cli {

// An absent list and an empty one both give "[]". The space goes before each item but the first,
// so repo:read and repo:write give "[repo:read repo:write]".
std::string FormatScopes(const std::optional<std::vector<std::string>>& items) {
  std::string out = "[";
  if (items) {
    for (size_t i = 0; i < items->size(); i++) {
      if (i > 0) out += ' ';
      out += (*items)[i];
    }
  }
  return out + "]";
}

namespace {

// Flushes on each call, so text already printed is out before a later step fails and the
// dispatcher reports the error.
void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

base::Status CmdLogout(const Args& args) {
  FlagSet flags("logout");
  std::string server;
  DefineServerFlag(flags, &server);
  flags.Parse(args);  // one pass: positionals and what follows are ignored
  QV_ASSIGN_OR_RETURN(auto resolved, config::Resolve(server));
  QV_ASSIGN_OR_RETURN(bool removed, auth::DeleteCredential(resolved.api_base));
  if (removed) {
    Print(fmt::format("Logged out of {}.\n", resolved.api_base));
  } else {
    // Finding nothing to delete is still success, so logging out twice is harmless.
    Print(fmt::format("No stored credential for {}.\n", resolved.api_base));
  }
  return {};
}

base::Status CmdStatus(const Args& args) {
  FlagSet flags("status");
  std::string server;
  DefineServerFlag(flags, &server);
  flags.Parse(args);
  QV_ASSIGN_OR_RETURN(auto resolved, config::Resolve(server));
  Print(fmt::format("Server: {}\n", resolved.api_base));
  // The server line is already out by now; an error here ends the command before the mirror
  // report.
  auto tok = auth::ResolveToken(resolved.api_base);
  if (tok.err) return base::Fail(*tok.err);
  if (tok.resolved.source == "env") {
    Print("Auth:     using QUORVEL_TOKEN from the environment\n");
  } else if (tok.resolved.source == "file") {
    // This second lookup fetches the scopes and creation time for display. If it finds no entry, a
    // default Credential stands in and the line is still printed.
    auto found = auth::LookupCredential(resolved.api_base);
    auth::Credential cred = found ? found->cred : auth::Credential{};
    Print(fmt::format("Auth:     signed in (scopes: {}, since {})\n", FormatScopes(cred.scopes),
                      base::FormatLocalMinute(cred.created_at)));
  } else {
    Print("Auth:     not signed in (run `quorvel login`)\n");
  }
  // Then every mirror of the cache, read without disturbing a mount.
  const std::string cache_dir = config::CacheDir();
  const std::string lost_found = base::JoinPath({cache_dir, "lost+found"});
  // Reached in all three sign-in states, so the mirrors are reported even when signed out.
  Print(FormatQueueReports(cache::ReadQueueReports(cache_dir),
                           cache::CountInterruptedInLostFound(lost_found), lost_found,
                           base::NowNs()));
  return {};
}

}  // namespace quorvel::cli
