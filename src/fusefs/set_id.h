// Set-user-ID and set-group-ID bits of regular files, kept as a local disk
// keeps them: a write, a truncation or a change of owner clears them. The
// kernel leaves this to the adapter: writing opens bypass its page cache,
// and it asks for no mode change of its own (FUSE_CAP_HANDLE_KILLPRIV).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fusefs/caller.h"

namespace quorvel::fusefs {

// What the calling process may do, as far as set-id bits go.
struct CallerRights {
  bool fsetid = false;           // CAP_FSETID is in its effective set
  std::vector<uint32_t> groups;  // its supplementary groups
};

// The rights a /proc/PID/status text states ("CapEff:", "Groups:"); none
// when it has no readable CapEff line.
std::optional<CallerRights> ParseRights(std::string_view status);

// The rights of `caller`'s process, read from /proc. When they cannot be
// read (no pid, the process is gone), a caller of uid 0 holds CAP_FSETID
// and none has supplementary groups.
CallerRights RightsOf(const Caller& caller);

enum class SetIdChange {
  kWrite,  // a write or a truncation
  kChown,  // a change of owner or group
};

// The bits `change` by `caller` (with `rights`) clears from a regular file
// of `mode` whose group is `gid`:
//   * set-user-ID: by a change of owner always (root's too), by a write
//     unless the caller holds CAP_FSETID;
//   * set-group-ID with group-execute: the same;
//   * set-group-ID without group-execute (a mark of mandatory locking):
//     only when the caller is neither in the file's group nor holds
//     CAP_FSETID.
uint32_t SetIdBitsCleared(SetIdChange change, uint32_t mode, uint32_t gid, const Caller& caller,
                          const CallerRights& rights);

}  // namespace quorvel::fusefs
