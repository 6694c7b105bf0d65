// The completion scripts `quorvel completion bash|zsh` prints. They are made
// from the commands' own option definitions (command_flags.h), so they offer
// exactly what the parsers accept. For the repository argument of mount they
// run `quorvel completion --repos`, which lists the mirrors of the cache
// directory, so the cache's layout and location stay in the program.
#pragma once

#include <string>
#include <vector>

#include "cli/command_flags.h"

namespace quorvel::cli {

// A bash script defining the function _quorvel and registering it for
// quorvel with `complete`.
std::string BashCompletion(const std::vector<CommandInfo>& commands);

// A zsh script for $fpath (as _quorvel) or for `source`.
std::string ZshCompletion(const std::vector<CommandInfo>& commands);

}  // namespace quorvel::cli
