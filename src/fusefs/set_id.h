// Set-user-ID and set-group-ID bits of regular files, kept as a local disk
// keeps them: a write, a truncation or a change of owner clears them, unless
// the caller of a write or truncation holds CAP_FSETID. The kernel leaves
// this to the adapter: writing opens bypass its page cache, and it asks for
// no mode change of its own (FUSE_CAP_HANDLE_KILLPRIV).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fusefs/caller.h"

namespace quorvel::fusefs {

// The bits a write, a truncation or a change of owner clears from a regular
// file of `mode`: set-user-ID, and set-group-ID when the group may execute
// (without group-execute the bit marks mandatory locking and stays).
uint32_t SetIdBitsCleared(uint32_t mode);

// Whether a write or truncation by `caller` keeps the set-id bits: the
// calling process holds CAP_FSETID in its effective set. When its status
// cannot be read (no pid, the process is gone), a caller of uid 0 does.
bool KeepsSetIdBits(const Caller& caller);

// Whether the effective capabilities ("CapEff:") of a /proc/PID/status
// text hold CAP_FSETID; none when the text has no such line.
std::optional<bool> EffectiveFsetid(std::string_view status);

}  // namespace quorvel::fusefs
