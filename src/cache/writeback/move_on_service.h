// MoveOnService: a directory's rename as the service makes it, for the
// rename that waits for it and for the flusher that ships a queued one.
#pragma once

#include <string>
#include <string_view>

#include "api/source.h"
#include "api/types.h"
#include "base/context.h"
#include "base/error.h"
#include "cache/db/env.h"

namespace quorvel::cache {

// Asks the service to move `from` to `to` and returns the moved entry.
// When the answer is lost (the connection failed or the client stopped
// waiting, a 404 for the source, which a move sent twice meets, or a 5xx,
// which says nothing of whether the service moved it first), the service
// is asked what it holds at both names: a change is applied only within the
// time the client waits for it (see api::Client), so by now it has moved
// the entry or never will. The entry at `to` when it moved the source
// (whose inode id is `source_id` when known, "" or "pending:..." when not);
// else the move's own error. A refusal is returned as it is.
//
// The look-ups get time of their own (30 s), since the move's deadline may
// be what lost the answer; cancelling `ctx` (an unmount) still ends them.
base::Result<api::Entry> MoveOnService(const base::Context& ctx, api::Source& src, const Env& env,
                                       const std::string& from, const std::string& to,
                                       bool overwrite, std::string_view source_id);

}  // namespace quorvel::cache
