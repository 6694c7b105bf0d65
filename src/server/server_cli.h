// The quorvel-server command line: serve, repo, import, export, token,
// snapshot and auth commands over one data directory.
#pragma once

#include <string>
#include <vector>

namespace quorvel::server {

// Runs the command in `args` (without the program name); returns the exit
// status (0 success, 1 failure, 2 usage error).
int RunCli(const std::vector<std::string>& args);

}  // namespace quorvel::server
