// Loading a local directory tree into a snapshot and writing a snapshot out
// as a tree, keeping modes, owners, times, symbolic links, hard links,
// special files and extended attributes ("user.", "trusted." and
// "security." names; export restores the privileged ones only on request). Files above 8 MiB are
// stored chunked with a manifest, the same way the client stores them.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "server/store.h"

namespace quorvel::server {

struct ImportStats {
  int64_t entries = 0;
  int64_t bytes = 0;
};

struct ImportOptions {
  // Called for each regular file with its repository path: once after the
  // walk has looked at it and before it is opened (opened = false), once
  // after it was opened and before it is read (opened = true). Tests change
  // the tree here.
  std::function<void(const std::string& repo_path, bool opened)> on_file;
};

// Imports `src_dir` into the snapshot as one transaction; existing paths are
// replaced, others stay. The tree is walked through descriptors: no link
// below the root is followed, and every file is read through the descriptor
// that was checked to be the object the walk saw; a file or folder replaced
// during the walk fails the import. The blobs read are attached to the
// repository in the same transaction, so a failed import attaches none.
base::Result<ImportStats> ImportTree(Store& store, const RepoRef& repo, int64_t snap,
                                     const std::string& src_dir, const ImportOptions& opts = {});

struct ExportOptions {
  // Restore set-user-ID and set-group-ID bits, device nodes, "security."
  // and "trusted." attributes and the destination folder's own mode, owner
  // and attributes. Off by default: repository data comes from anyone with
  // write access, and export often runs as root.
  bool preserve_privileges = false;
};

struct ExportStats {
  int64_t skipped_devices = 0;
  std::string first_skipped;  // repository path of the first one
};

// Writes the snapshot into `dest_dir`, which must be missing or empty.
// Owners are restored when running as root.
base::Result<ExportStats> ExportTree(Store& store, int64_t snap, const std::string& dest_dir,
                                     const ExportOptions& opts = {});

// Files larger than this are chunked.
inline constexpr int64_t kChunkThreshold = 8 << 20;

}  // namespace quorvel::server
