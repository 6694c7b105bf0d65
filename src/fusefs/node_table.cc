#include "fusefs/node_table.h"

#include <vector>

namespace quorvel::fusefs {

NodeTable::NodeTable() {
  base::MutexLock l(&mu_);
  nodes_[kRootId] = Node{0, "/", 0040000, 1, {}, {}};
}

uint64_t NodeTable::Lookup(uint64_t parent, std::string_view name, uint32_t type) {
  base::MutexLock l(&mu_);
  Key key{parent, std::string(name)};
  if (auto it = names_.find(key); it != names_.end()) {
    Node& n = nodes_.at(it->second);
    if (n.type == type) {
      n.nlookup++;
      return it->second;
    }
    DetachLocked(it->second, n);
  }
  uint64_t id = next_id_++;
  nodes_[id] = Node{parent, std::string(name), type, 1, {}, {}};
  names_[std::move(key)] = id;
  return id;
}

void NodeTable::Forget(uint64_t id, uint64_t n) {
  if (id == kRootId) return;
  base::MutexLock l(&mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  Node& node = it->second;
  node.nlookup = node.nlookup > n ? node.nlookup - n : 0;
  if (node.nlookup > 0) return;
  DetachLocked(id, node);
  nodes_.erase(it);
}

void NodeTable::DetachLocked(uint64_t id, Node& n) {
  if (n.parent == 0) return;
  auto it = names_.find(Key{n.parent, n.name});
  if (it != names_.end() && it->second == id) names_.erase(it);
  n.parent = 0;
}

std::optional<std::string> NodeTable::PathLocked(uint64_t id) const {
  if (id == kRootId) return std::string("/");
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  std::vector<const std::string*> names;
  while (id != kRootId) {
    auto at = nodes_.find(id);
    if (at == nodes_.end() || at->second.parent == 0) return std::string();
    names.push_back(&at->second.name);
    id = at->second.parent;
  }
  std::string path;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    path.push_back('/');
    path.append(**n);
  }
  return path;
}

std::optional<std::string> NodeTable::Path(uint64_t id) const {
  base::MutexLock l(&mu_);
  return PathLocked(id);
}

std::optional<std::string> NodeTable::ChildPath(uint64_t parent, std::string_view name) const {
  base::MutexLock l(&mu_);
  std::optional<std::string> p = PathLocked(parent);
  if (!p || p->empty()) return std::nullopt;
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
  auto it = names_.find(Key{parent, std::string(name)});
  if (it == names_.end()) return;
  DetachLocked(it->second, nodes_.at(it->second));
}

void NodeTable::Rename(uint64_t parent, std::string_view name, uint64_t new_parent,
                       std::string_view new_name) {
  base::MutexLock l(&mu_);
  Key from{parent, std::string(name)};
  Key to{new_parent, std::string(new_name)};
  if (from == to) return;
  if (auto it = names_.find(to); it != names_.end())
    DetachLocked(it->second, nodes_.at(it->second));
  auto it = names_.find(from);
  if (it == names_.end()) return;
  uint64_t id = it->second;
  names_.erase(it);
  Node& n = nodes_.at(id);
  n.parent = new_parent;
  n.name = std::string(new_name);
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
  for (auto o = opens.rbegin(); o != opens.rend(); ++o) {
    if (o->second) return o->first;
  }
  return opens.back().first;
}

bool NodeTable::KeepCache(uint64_t id, const std::string& content) {
  base::MutexLock l(&mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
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
  it->second.content.clear();
  return true;
}

std::vector<std::pair<std::string, uint64_t>> NodeTable::Children(uint64_t id) const {
  base::MutexLock l(&mu_);
  std::vector<std::pair<std::string, uint64_t>> out;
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
