/*
 * Keeps per-path counts of what is in flight: Add and Remove pass each key to Apply with 1 or -1,
 * and Blocks reads the counts. Remove needs the very keys Add got, or counts drift.
 */
#include "cache/writeback/flush_window.h"

namespace quorvel::cache {

int FlushWindow::Get(const Counts& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

void FlushWindow::Bump(Counts& m, const std::string& key, int by) {
  int& n = m[key];
  n += by;
  // Dropping zero entries matters: Empty and the move check in Blocks test paths_.empty().
  if (n <= 0) m.erase(key);
}

bool FlushWindow::Blocks(const WindowKey& key) const {
  if (moves_ > 0 || (key.is_move && !paths_.empty())) return true;
  if (Get(paths_, key.path) > 0) return true;
  for (const std::string& a : ProperAncestors(key.path)) {
    if (Get(deletes_, a) > 0) return true;
  }
  // A link in flight names its target: nothing may change there (or
  // above) until it is committed, or a batch sent again would link to it.
  if (Get(targets_, key.path) > 0) return true;
  // Removing a/b waits for a write of a/b/c in flight, but not for a removal of a/b/c, which
  // below_ leaves out.
  if (key.is_delete && Get(below_, key.path) > 0) return true;
  if (!key.target.empty()) {
    if (Get(paths_, key.target) > 0) return true;
    for (const std::string& a : ProperAncestors(key.target)) {
      if (Get(deletes_, a) > 0) return true;
    }
  }
  return false;
}

void FlushWindow::Apply(const WindowKey& key, int by) {
  if (key.is_move) moves_ += by;
  Bump(paths_, key.path, by);
  if (key.is_delete) {
    Bump(deletes_, key.path, by);
  } else {
    for (const std::string& a : ProperAncestors(key.path)) Bump(below_, a, by);
  }
  if (!key.target.empty()) {
    Bump(targets_, key.target, by);
    // A link to a/b counts at a/b and a, so one lookup in Blocks covers both.
    for (const std::string& a : ProperAncestors(key.target)) Bump(targets_, a, by);
  }
}

void FlushWindow::Add(const std::vector<WindowKey>& keys) {
  for (const WindowKey& k : keys) Apply(k, 1);
}

void FlushWindow::Remove(const std::vector<WindowKey>& keys) {
  for (const WindowKey& k : keys) Apply(k, -1);
}

}  // namespace quorvel::cache
