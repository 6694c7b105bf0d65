// FlushWindow: what the batches in flight of one drain touch, so that a row
// is claimed only when no batch in flight could race with it on the
// service. It counts, over the batches in flight, per normalised path:
//
//   * the rows of the path;
//   * the "delete" rows of the path;
//   * the non-delete rows below the path (the path is a proper ancestor);
//   * the "link" rows whose target is the path or lies below it.
//
// A row is held back (Blocks) while a row of its path is in flight, while a
// directory above it is being removed, when it removes a path that something
// in flight creates or changes below, or names as a link target (or lies
// above such a target), and when it is a link whose target, or a directory
// above the target, is in flight. A move waits for everything in flight,
// and everything waits for a move in flight.
//
// Used by the flusher task only; not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/mirror/path.h"

namespace quorvel::cache {

// One row of a batch as the window sees it.
struct WindowKey {
  std::string path;  // normalised
  bool is_delete = false;
  std::string target;  // a "link" row's normalised target, else ""
  // A queued move of a directory: it travels alone, after everything in
  // flight, and nothing goes while it is in flight.
  bool is_move = false;
};

class FlushWindow {
 public:
  // Whether a row with `key` must wait for the batches in flight.
  bool Blocks(const WindowKey& key) const;
  // Counts, and uncounts, the keys of one batch.
  void Add(const std::vector<WindowKey>& keys);
  void Remove(const std::vector<WindowKey>& keys);
  bool Empty() const { return paths_.empty(); }

 private:
  using Counts = std::unordered_map<std::string, int>;
  static int Get(const Counts& m, const std::string& key);
  static void Bump(Counts& m, const std::string& key, int by);
  void Apply(const WindowKey& key, int by);

  Counts paths_;
  Counts deletes_;
  Counts below_;    // non-delete keys below the path
  Counts targets_;  // link targets at or below the path
  int moves_ = 0;   // moves in flight
};

}  // namespace quorvel::cache
