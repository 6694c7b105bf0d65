#include "cli/commands.h"

namespace quorvel::cli {

base::Status cmdMount(const Args&) {
  return base::Fail(base::Error("mount: not available in this build yet"));
}

}  // namespace quorvel::cli
