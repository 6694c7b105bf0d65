// Who made a request: the ids of the calling process, as the kernel sends
// them with every request.
#pragma once

#include <cstdint>

namespace quorvel::fusefs {

struct Caller {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;  // the calling thread; 0 when not known
};

}  // namespace quorvel::fusefs
