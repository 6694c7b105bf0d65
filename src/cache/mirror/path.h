// Paths of the mirror: every path is absolute and normalised ("/" for the
// root, no trailing "/"); these helpers normalise, split and relate them.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::cache {

// The empty path becomes "/", a missing leading "/" is added and trailing
// "/" are dropped. Nothing else changes: "//" inside and "." or ".."
// elements stay.
std::string NormalizePath(std::string_view p);

// (parent, name) of the normalised path. The root gives ("", "/"); the
// parent is lexically cleaned ("/" when empty).
std::pair<std::string, std::string> SplitPath(std::string_view p);

// Whether `path` is `root` or below it (both normalised).
bool AtOrBelow(std::string_view path, std::string_view root);

// The successively shorter prefixes of the normalised path that end just
// before a "/", longest first, without the root: /a/b/c gives /a/b and /a;
// /a and / give none.
std::vector<std::string> ProperAncestors(std::string_view path);

}  // namespace quorvel::cache
