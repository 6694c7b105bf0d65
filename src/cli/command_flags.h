// The options of every command, defined once: the commands' parsers register
// them from here, and so do the shell completion scripts and the manual
// page's test, which list them without running a command.
#pragma once

#include <string>
#include <vector>

#include "cli/flags.h"

namespace quorvel::cli {

struct LoginFlags {
  std::string server;
  bool device = false, read_only = false;
};
void DefineLoginFlags(FlagSet& flags, LoginFlags* out);

// logout and status take only the server.
void DefineServerFlag(FlagSet& flags, std::string* server);

struct MountFlags {
  std::string server, snapshot;
  std::string fsync = "service";  // "service" or "local"
  bool squash = false, allow_other = false, no_seed = false, read_only = false, prefetch = false;
};
void DefineMountFlags(FlagSet& flags, MountFlags* out);

// A command word of the usage text with its options (none for version and
// completion).
struct CommandInfo {
  std::string name;
  std::string summary;  // one line, "sign in to the service"
  std::vector<FlagSet::Info> flags;
};
// Every command, in the usage text's order.
std::vector<CommandInfo> ListCommands();

}  // namespace quorvel::cli
