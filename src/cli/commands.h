// The commands of the quorvel program. Each receives the arguments behind
// its command word and returns success or one error; the dispatcher prints
// that error ("error: <text>") and exits 1.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::cli {

using Args = std::vector<std::string>;

// Carried by a command's error when the arguments themselves are unusable:
// the dispatcher then exits 2 instead of 1.
extern const base::Error ErrUsage;

base::Status CmdLogin(const Args& args);
base::Status CmdLogout(const Args& args);
base::Status CmdStatus(const Args& args);
base::Status CmdMount(const Args& args);
base::Status CmdCompletion(const Args& args);

// "[a b c]": a scope list as the account commands print it.
std::string FormatScopes(const std::optional<std::vector<std::string>>& scopes);

// The help text of the server option shared by the account commands.
std::string ServerHelp();

// The usage text printed by help and for a missing or unknown command.
std::string UsageText();

// Runs the program: chooses the command and returns the exit status.
int Run(int argc, char** argv);

}  // namespace quorvel::cli
