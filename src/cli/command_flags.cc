/*
 * Registers the options of login, logout, status and mount on a FlagSet, binding each to a field
 * or string the caller owns. Parsing later writes through those pointers, so the targets must
 * outlive the parse. ListCommands runs the same registrations against throwaway targets and
 * returns only their descriptions, which keeps the listing in step with what the commands parse.
 */
#include "cli/command_flags.h"

#include "cli/commands.h"

namespace quorvel::cli {

void DefineLoginFlags(FlagSet& flags, LoginFlags* out) {
  DefineServerFlag(flags, &out->server);
  flags.Bool(&out->device, "device", "use the device-code flow (headless / no local browser)");
  flags.Bool(&out->read_only, "read-only", "request only the repo:read scope");
}

void DefineServerFlag(FlagSet& flags, std::string* server) {
  flags.String(server, "server", ServerHelp());
}

void DefineMountFlags(FlagSet& flags, MountFlags* out) {
  DefineServerFlag(flags, &out->server);
  flags.String(&out->snapshot, "snapshot",
               "snapshot to mount for an image repo (default: the repo's active snapshot, "
               "normally \"live\")");
  flags.Bool(&out->squash, "squash",
             "present all files as the mounting user instead of the stored uid/gid");
  flags.Bool(&out->allow_other, "allow-other",
             "allow other users to access the mount (needs user_allow_other in /etc/fuse.conf)");
  flags.Bool(&out->no_seed, "no-seed",
             "skip the initial full /fs/tree sync (populate lazily on access)");
  flags.Bool(&out->read_only, "read-only",
             "force a read-only mount even when you have write access");
  // No default is passed here; it is the field's initial value in MountFlags, "service". The help
  // names the accepted words, but this call does not restrict the value to them.
  flags.String(&out->fsync, "fsync",
               "what fsync waits for: \"service\" (the service has the change; the default) or "
               "\"local\" (the change is safe on this machine's disk; for laptops and offline "
               "work)");
  flags.Bool(&out->prefetch, "prefetch",
             "after seeding, warm the content cache with every small file (faster cold boot/run, "
             "more bandwidth up front)");
}

std::vector<CommandInfo> ListCommands() {
  // The targets only receive values while parsing; listing never parses.
  LoginFlags login;
  // One string can serve both logout and status, because without a parse neither set writes to it.
  std::string server;
  MountFlags mount;
  // The set's name also appears in its help heading, as in "Usage of logout:".
  FlagSet login_set("login"), logout_set("logout"), status_set("status"), mount_set("mount");
  DefineLoginFlags(login_set, &login);
  DefineServerFlag(logout_set, &server);
  DefineServerFlag(status_set, &server);
  DefineMountFlags(mount_set, &mount);
  // The completion scripts are generated from this list, so a command left out here is not
  // offered. The "--repos" argument of completion is absent and therefore never suggested.
  return {
      {"login", "sign in to the service and store the credential", login_set.List()},
      {"logout", "remove the stored credential", logout_set.List()},
      {"status", "show the sign-in and every mirror of the cache", status_set.List()},
      {"mount", "mount a repository at a directory", mount_set.List()},
      {"version", "print the version", {}},
      {"completion", "print a shell completion script", {}},
  };
}

}  // namespace quorvel::cli
