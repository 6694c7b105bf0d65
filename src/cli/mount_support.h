// Small pieces of the mount command that stand on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace quorvel::cli {

// "owner/repo" split at the first "/"; nullopt unless both parts are
// non-empty and the repository part has no further "/".
std::optional<std::pair<std::string, std::string>> SplitRepo(std::string_view text);

// Checks one part of "owner/repo" before it names a folder of the cache:
// not empty, not "." or "..", no "/" and no control character. `what` is
// "owner" or "repository", for the message.
base::Status CheckRepoPart(std::string_view what, std::string_view name);

// QUORVEL_ATTR_TTL read anew on every call: a positive duration, else 300 s.
base::Duration EffAttrTTL();

// The mirror database's file name: "meta.db" for the active snapshot,
// "meta@<name>.db" for a named one, with every byte outside
// [A-Za-z0-9._-] of the name written as %XX so a name can never leave the
// repository's folder.
std::string MirrorFileName(std::string_view snapshot);

// The snapshot a mirror file name stands for: "" for "meta.db", the decoded
// name for "meta@<name>.db"; nullopt for any other name.
std::optional<std::string> SnapshotOfMirrorFile(std::string_view file);

}  // namespace quorvel::cli
