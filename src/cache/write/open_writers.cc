/*
 * Finds the live write handles behind a path, a subtree or an inode number and passes changes on
 * to them. Lookups go through two indexes that point into handles_, so an entry has to leave an
 * index before the key it is filed under changes, and enter it again afterwards. Calls that act on
 * handles first let Snapshot collect strong references under mu_, then call the handles with mu_
 * released. A handle can move or close in between, so the calls made by path hand it the path
 * again, to be checked under its own lock.
 */
#include "cache/write/open_writers.h"

#include <functional>
#include <optional>
#include <string>

#include "cache/mirror/node.h"
#include "cache/write/write_handle.h"

namespace quorvel::cache {

namespace {

// Takes the entry of registration `order` out of `index` under `key`,
// and the key with it when that was its last entry.
template <class Index, class Key>
void Drop(Index& index, const Key& key, uint64_t order) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(order);
  // PathsUnder reports keys without looking at their entries, so a key left here with no entries
  // would still be listed as an open path.
  if (it->second.empty()) index.erase(it);
}

}  // namespace

// The indexes keep the address of `e`, so it has to be the entry inside handles_, not a copy.
void OpenWriters::IndexLocked(const Entry& e) {
  if (!e.path.empty()) by_path_[e.path].emplace(e.order, &e);
  if (e.ino != 0) by_ino_[e.ino].emplace(e.order, &e);
}

void OpenWriters::UnindexLocked(const Entry& e) {
  if (!e.path.empty()) Drop(by_path_, e.path, e.order);
  if (e.ino != 0) Drop(by_ino_, e.ino, e.order);
}

void OpenWriters::ForEachAtOrBelowLocked(
    std::string_view root, const std::function<void(const PathIndex::value_type&)>& fn) const {
  // "/" already ends in the separator: the bounds built below would be "//" and "/0", and "/a"
  // lies outside them.
  if (root == "/") {
    for (const auto& kv : by_path_) fn(kv);
    return;
  }
  // The root needs a lookup of its own because its subtree need not follow it directly: "/d.x"
  // sorts between "/d" and "/d/", since '.' comes before '/'.
  if (auto it = by_path_.find(root); it != by_path_.end()) fn(*it);
  // The paths below `root` are those from root + "/" up to root + "0"
  // ('0' follows '/'), which leaves out siblings such as root + "x".
  const std::string below = std::string(root) + "/";
  const std::string past = std::string(root) + "0";
  for (auto it = by_path_.lower_bound(below); it != by_path_.end() && it->first < past; ++it) {
    fn(*it);
  }
}

std::shared_ptr<WriteHandle> OpenWriters::LatestIn(const ByOrder& of) {
  return of.empty() ? nullptr : of.rbegin()->second->handle.lock();
}

void OpenWriters::Add(const std::shared_ptr<WriteHandle>& h, std::string path) {
  base::MutexLock l(&mu_);
  auto [it, fresh] = handles_.try_emplace(h.get());
  // A handle added again leaves the indexes under its old path and order first; once the entry is
  // overwritten, those keys are lost.
  if (!fresh) UnindexLocked(it->second);
  it->second = Entry{h, std::move(path), ++next_order_, h->ino()};
  IndexLocked(it->second);
}

bool OpenWriters::AddIfAlone(const std::shared_ptr<WriteHandle>& h, std::string path,
                             uint64_t departures) {
  base::MutexLock l(&mu_);
  // If Departures() gave 4 and a handle closes before this call, the count is 5 and the add is
  // refused. The checks and the insertion share one hold of mu_, so no other handle can register
  // in between.
  if (departures_ != departures) return false;
  if (auto it = by_path_.find(path); it != by_path_.end() && LatestIn(it->second)) return false;
  auto [it, fresh] = handles_.try_emplace(h.get());
  if (!fresh) UnindexLocked(it->second);
  it->second = Entry{h, std::move(path), ++next_order_, h->ino()};
  IndexLocked(it->second);
  return true;
}

// Looks the handle up by address, because this also runs from the handle's destructor, when its
// weak reference no longer locks. A second call finds nothing and counts no second departure.
void OpenWriters::Remove(const WriteHandle* h) {
  base::MutexLock l(&mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return;
  UnindexLocked(it->second);
  handles_.erase(it);
  ++departures_;
}

void OpenWriters::SetPath(const WriteHandle* h, std::string path) {
  base::MutexLock l(&mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return;
  Entry& e = it->second;
  // The order stays as it was, so an older handle moved onto the path of a newer one does not
  // become its latest. by_ino_ is left alone, as the inode does not change.
  if (!e.path.empty()) Drop(by_path_, e.path, e.order);
  e.path = std::move(path);
  if (!e.path.empty()) by_path_[e.path].emplace(e.order, &e);
}

std::vector<std::shared_ptr<WriteHandle>> OpenWriters::Snapshot(Reach reach,
                                                                std::string_view root) const {
  std::vector<std::shared_ptr<WriteHandle>> out;
  auto take = [&](const Entry& e) {
    // A handle whose last strong reference is gone no longer locks; it is left out.
    if (auto h = e.handle.lock()) out.push_back(std::move(h));
  };
  auto take_all = [&](const PathIndex::value_type& kv) {
    for (const auto& [order, e] : kv.second) take(*e);
  };
  base::MutexLock l(&mu_);
  switch (reach) {
    case Reach::kEvery:
      for (const auto& [raw, e] : handles_) take(e);
      break;
    case Reach::kAtOrBelow:
      ForEachAtOrBelowLocked(root, take_all);
      break;
    case Reach::kExactly:
      if (auto it = by_path_.find(root); it != by_path_.end()) take_all(*it);
      break;
  }
  return out;
}

base::Status OpenWriters::TryEach(Reach reach, std::string_view root,
                                  const std::function<base::Status(WriteHandle&)>& fn) {
  std::optional<base::Error> first;
  for (const auto& h : Snapshot(reach, root)) {
    if (auto st = fn(*h); !st && !first) first = st.error();
  }
  if (first) return base::Fail(*first);
  return {};
}

base::Status OpenWriters::CommitUnder(const base::Context& ctx, std::string_view path) {
  const std::string root = NormalizePath(path);
  return TryEach(Reach::kAtOrBelow, root,
                 [&](WriteHandle& h) { return h.CommitIfUnder(ctx, root); });
}

base::Status OpenWriters::CommitNew(const base::Context& ctx, std::string_view path) {
  const std::string path_n = NormalizePath(path);
  return TryEach(Reach::kExactly, path_n,
                 [&](WriteHandle& h) { return h.CommitIfNew(ctx, path_n); });
}

void OpenWriters::Repoint(std::string_view from, std::string_view to) {
  const std::string from_n = NormalizePath(from);
  const std::string to_n = NormalizePath(to);
  // RepointIfUnder comes back into the registry through SetPath, which takes mu_, so mu_ has to be
  // free here.
  for (const auto& h : Snapshot(Reach::kAtOrBelow, from_n)) h->RepointIfUnder(from_n, to_n);
}

void OpenWriters::NoteTimesSet(std::string_view path, int64_t mtime_ns) {
  const std::string path_n = NormalizePath(path);
  for (const auto& h : Snapshot(Reach::kExactly, path_n)) h->NoteTimesSetIf(path_n, mtime_ns);
}

std::vector<std::shared_ptr<WriteHandle>> OpenWriters::Detach(std::string_view path) {
  const std::string path_n = NormalizePath(path);
  std::vector<std::shared_ptr<WriteHandle>> out;
  for (auto& h : Snapshot(Reach::kExactly, path_n)) {
    // DetachIf is false for a handle that closed or moved after the snapshot, so the caller gets
    // back only those that let go in this call.
    if (h->DetachIf(path_n)) out.push_back(std::move(h));
  }
  return out;
}

base::Status OpenWriters::CloseAll() {
  // kEvery ignores the root and also reaches detached handles.
  return TryEach(Reach::kEvery, "", [](WriteHandle& h) { return h.CloseEveryOpen(); });
}

std::vector<std::string> OpenWriters::PathsUnder(std::string_view root) const {
  std::vector<std::string> out;
  base::MutexLock l(&mu_);
  ForEachAtOrBelowLocked(root, [&](const PathIndex::value_type& kv) { out.push_back(kv.first); });
  return out;
}

std::shared_ptr<WriteHandle> OpenWriters::Latest(std::string_view path) const {
  base::MutexLock l(&mu_);
  auto it = by_path_.find(path);
  return it != by_path_.end() ? LatestIn(it->second) : nullptr;
}

std::shared_ptr<WriteHandle> OpenWriters::LatestOfInode(uint64_t ino) const {
  // by_ino_ never holds 0, so the answer is known without the lock.
  if (ino == 0) return nullptr;
  base::MutexLock l(&mu_);
  auto it = by_ino_.find(ino);
  return it != by_ino_.end() ? LatestIn(it->second) : nullptr;
}

uint64_t OpenWriters::Departures() const {
  base::MutexLock l(&mu_);
  return departures_;
}

// Two handles of one path count twice and detached ones count too, so this can exceed the number
// of paths listed for "/".
size_t OpenWriters::Count() const {
  base::MutexLock l(&mu_);
  return handles_.size();
}

}  // namespace quorvel::cache
