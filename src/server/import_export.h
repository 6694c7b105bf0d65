// Loading a local directory tree into a snapshot and writing a snapshot out
// as a tree, keeping modes, owners, times, symbolic links, hard links,
// special files and extended attributes ("user.", "trusted." and
// "security." names). Files above 8 MiB are stored chunked with a manifest,
// the same way the client stores them.
#pragma once

#include <string>

#include "base/error.h"
#include "server/store.h"

namespace quorvel::server {

struct ImportStats {
  int64_t entries = 0;
  int64_t bytes = 0;
};

// Imports `src_dir` into the snapshot as one transaction; existing paths are
// replaced, others stay.
base::Result<ImportStats> ImportTree(Store& store, const RepoRef& repo, int64_t snap,
                                     const std::string& src_dir);

// Writes the snapshot into `dest_dir`, which must be missing or empty.
// Owners are restored when running as root.
base::Status ExportTree(Store& store, int64_t snap, const std::string& dest_dir);

// Files larger than this are chunked.
inline constexpr int64_t kChunkThreshold = 8 << 20;

}  // namespace quorvel::server
