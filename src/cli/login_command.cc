#include "cli/commands.h"

namespace quorvel::cli {

base::Status cmdLogin(const Args&) {
  return base::Fail(base::Error("login: not available in this build yet"));
}

}  // namespace quorvel::cli
