/*
 * Keeps three maps in step: nodes by id, ids by (parent id, name), and ids by inode number. Lookup
 * adds names and references, Forget gives references back, and Remove and Rename edit names. The
 * Locked helpers undo links between the maps and expect mu_ to be held by the public method that
 * calls them. Paths are not stored but built from parent ids on demand, so moving a directory
 * changes a single key.
 */
#include "fusefs/node_table.h"

#include <vector>

namespace quorvel::fusefs {

NodeTable::NodeTable() {
  base::MutexLock l(&mu_);
  // The root has no names, so code that reads an empty name set as detached must test for kRootId
  // first.
  nodes_[kRootId] = Node{{}, 0040000, 0, 1, {}, {}};
}

uint64_t NodeTable::Lookup(uint64_t parent, std::string_view name, uint32_t type, uint64_t ino) {
  base::MutexLock l(&mu_);
  Key key{parent, std::string(name)};
  if (auto it = names_.find(key); it != names_.end()) {
    const uint64_t id = it->second;
    // at() relies on names_ pointing only at ids present in nodes_; Forget keeps that true by
    // detaching a node before erasing it.
    Node& n = nodes_.at(id);
    const bool same_file = n.ino == ino || ino == 0 || n.ino == 0;
    // With one name, a node of number 11 looked up as 12 keeps its id. With two names on number 7,
    // the one now reported as 9 is taken away below.
    if (n.type == type && (same_file || n.names.size() == 1)) {
      // An unknown number (0) must not wipe out a known one.
      if (ino != 0 && n.ino != ino) SetInoLocked(id, n, ino);
      n.nlookup++;
      return id;
    }
    // Dropping comes before the search by number: if this was the last name, the old node gives up
    // its number and the new node can claim it.
    DropNameLocked(id, n, key);
  }
  if (SharesByNumber(type, ino)) {
    if (auto it = by_ino_.find(ino); it != by_ino_.end()) {
      Node& n = nodes_.at(it->second);
      if (n.type == type) {
        // The set takes a copy of the key here because the insertion into names_ moves it.
        n.names.insert(key);
        n.nlookup++;
        names_[std::move(key)] = it->second;
        return it->second;
      }
    }
  }
  // Ids only count up, so an id the kernel has forgotten cannot come back as another file.
  uint64_t id = next_id_++;
  Node& n = nodes_[id];
  n.type = type;
  n.nlookup = 1;
  n.names.insert(key);
  names_[std::move(key)] = id;
  SetInoLocked(id, n, ino);
  return id;
}

void NodeTable::Forget(uint64_t id, uint64_t n) {
  if (id == kRootId) return;
  base::MutexLock l(&mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  Node& node = it->second;
  // Stops at zero instead of wrapping: giving back 5 of 3 references leaves 0.
  node.nlookup = node.nlookup > n ? node.nlookup - n : 0;
  if (node.nlookup > 0) return;
  DetachLocked(id, node);
  SetInoLocked(id, node, 0);
  nodes_.erase(it);
}

void NodeTable::SetInoLocked(uint64_t id, Node& n, uint64_t ino) {
  // Must run before n.ino changes, as the old number is the key. Two nodes can carry the same
  // number while only one holds the entry, hence the check of the id.
  if (auto it = by_ino_.find(n.ino); it != by_ino_.end() && it->second == id) by_ino_.erase(it);
  n.ino = ino;
  // A number some other node holds stays with it (the two are one file
  // only to the mirror's later answers).
  if (SharesByNumber(n.type, ino)) by_ino_.try_emplace(ino, id);
}

void NodeTable::DropNameLocked(uint64_t id, Node& n, const Key& key) {
  auto it = names_.find(key);
  if (it != names_.end() && it->second == id) names_.erase(it);
  n.names.erase(key);
  // The name set is already empty, so this call only releases the inode number.
  if (n.names.empty()) DetachLocked(id, n);
}

void NodeTable::DetachLocked(uint64_t id, Node& n) {
  for (const Key& key : n.names) {
    auto it = names_.find(key);
    if (it != names_.end() && it->second == id) names_.erase(it);
  }
  n.names.clear();
  // A new name of the number is another file: the mirror may give the
  // number of one whose names are all gone to the next.
  if (auto it = by_ino_.find(n.ino); it != by_ino_.end() && it->second == id) by_ino_.erase(it);
}

std::optional<std::string> NodeTable::PathLocked(uint64_t id) const {
  if (id == kRootId) return std::string("/");
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  // The first name whose folders are all still there.
  for (const Key& key : it->second.names) {
    // Pointers into the nodes' own keys are enough, since mu_ keeps them in place until the path
    // is built.
    std::vector<const std::string*> names = {&key.second};
    uint64_t up = key.first;
    bool live = true;
    while (up != kRootId) {
      auto at = nodes_.find(up);
      // A parent that was forgotten or detached rules out this name only; the outer loop tries the
      // next one.
      if (at == nodes_.end() || at->second.names.empty()) {
        live = false;
        break;
      }
      const Key& dir = *at->second.names.begin();
      names.push_back(&dir.second);
      up = dir.first;
    }
    if (!live) continue;
    std::string path;
    // The walk collected names from the leaf up, so f, d becomes /d/f.
    for (auto n = names.rbegin(); n != names.rend(); ++n) {
      path.push_back('/');
      path.append(**n);
    }
    return path;
  }
  return std::string();
}

std::optional<std::string> NodeTable::Path(uint64_t id) const {
  base::MutexLock l(&mu_);
  return PathLocked(id);
}

std::optional<std::string> NodeTable::ChildPath(uint64_t parent, std::string_view name) const {
  base::MutexLock l(&mu_);
  std::optional<std::string> p = PathLocked(parent);
  // An empty parent path must stop here, or the child would appear to sit directly under the root.
  if (!p || p->empty()) return std::nullopt;
  // Only the root's path ends in a slash; this gives /y rather than //y.
  if (p->back() != '/') p->push_back('/');
  p->append(name);
  return p;
}

std::optional<uint64_t> NodeTable::Find(uint64_t parent, std::string_view name) const {
  base::MutexLock l(&mu_);
  auto it = names_.find(Key{parent, std::string(name)});
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> NodeTable::FindPath(std::string_view path) const {
  base::MutexLock l(&mu_);
  uint64_t id = kRootId;
  while (!path.empty()) {
    // Leading, doubled and trailing slashes are skipped, so both an empty path and "/" yield the
    // root.
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    size_t end = path.find('/');
    std::string_view name = path.substr(0, end);
    auto it = names_.find(Key{id, std::string(name)});
    if (it == names_.end()) return std::nullopt;
    id = it->second;
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
  }
  return id;
}

void NodeTable::Remove(uint64_t parent, std::string_view name) {
  base::MutexLock l(&mu_);
  Key key{parent, std::string(name)};
  auto it = names_.find(key);
  if (it == names_.end()) return;
  const uint64_t id = it->second;
  DropNameLocked(id, nodes_.at(id), key);
}

void NodeTable::Rename(uint64_t parent, std::string_view name, uint64_t new_parent,
                       std::string_view new_name) {
  base::MutexLock l(&mu_);
  Key from{parent, std::string(name)};
  Key to{new_parent, std::string(new_name)};
  if (from == to) return;
  auto src = names_.find(from);
  auto dst = names_.find(to);
  if (src != names_.end() && dst != names_.end() && src->second == dst->second) return;
  // The target gives up its name even when the source has no node.
  if (dst != names_.end()) {
    const uint64_t id = dst->second;
    DropNameLocked(id, nodes_.at(id), to);
  }
  src = names_.find(from);
  if (src == names_.end()) return;
  const uint64_t id = src->second;
  names_.erase(src);
  // The node keeps its number: it is never without a name on the way.
  Node& n = nodes_.at(id);
  n.names.erase(from);
  n.names.insert(to);
  // Entries below a moved directory are keyed by its id and need no update.
  names_[std::move(to)] = id;
}

void NodeTable::Opened(uint64_t id, uint64_t fh, bool writes) {
  base::MutexLock l(&mu_);
  auto it = nodes_.find(id);
  if (it != nodes_.end()) it->second.opens.emplace_back(fh, writes);
}

void NodeTable::Released(uint64_t id, uint64_t fh) {
  base::MutexLock l(&mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  std::erase_if(it->second.opens, [fh](const auto& o) { return o.first == fh; });
}

std::vector<uint64_t> NodeTable::OpenHandles(uint64_t id) const {
  base::MutexLock l(&mu_);
  std::vector<uint64_t> out;
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return out;
  for (const auto& o : it->second.opens) out.push_back(o.first);
  return out;
}

std::optional<uint64_t> NodeTable::OpenHandle(uint64_t id) const {
  base::MutexLock l(&mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.opens.empty()) return std::nullopt;
  const auto& opens = it->second.opens;
  // With 7 reading, 8 and 9 writing and 10 reading, this returns 9; once 9 and 8 are released, no
  // writer is left and the newest handle, 10, is returned.
  for (auto o = opens.rbegin(); o != opens.rend(); ++o) {
    if (o->second) return o->first;
  }
  return opens.back().first;
}

bool NodeTable::KeepCache(uint64_t id, const std::string& content) {
  base::MutexLock l(&mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  // Compared before the note is overwritten. Empty content never matches, so two unknown contents
  // in a row do not keep the pages.
  bool keep = !content.empty() && it->second.content == content;
  it->second.content = content;
  return keep;
}

bool NodeTable::ContentChanged(uint64_t id, const std::string& content) {
  base::MutexLock l(&mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.content.empty() || it->second.content == content) {
    return false;
  }
  // Clearing the note makes a repeated call return false and the next KeepCache refuse the old
  // pages.
  it->second.content.clear();
  return true;
}

std::vector<std::pair<std::string, uint64_t>> NodeTable::Children(uint64_t id) const {
  base::MutexLock l(&mu_);
  std::vector<std::pair<std::string, uint64_t>> out;
  // Keys sort by parent id and then name, and "" sorts before any other name, so the direct
  // children form one contiguous run starting here.
  for (auto it = names_.lower_bound(Key{id, ""}); it != names_.end() && it->first.first == id;
       ++it) {
    out.emplace_back(it->first.second, it->second);
  }
  return out;
}

uint32_t NodeTable::TypeOf(uint64_t id) const {
  base::MutexLock l(&mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? 0 : it->second.type;
}

}  // namespace quorvel::fusefs
