#include "cache/write/open_writers.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "cache/mirror/node.h"
#include "cache/write/write_handle.h"

namespace quorvel::cache {

void OpenWriters::Add(const std::shared_ptr<WriteHandle>& h, std::string path) {
  base::MutexLock l(&mu_);
  handles_[h.get()] = Entry{h, std::move(path), ++next_order_, h->ino()};
}

void OpenWriters::Remove(const WriteHandle* h) {
  base::MutexLock l(&mu_);
  if (handles_.erase(h) > 0) ++departures_;
}

void OpenWriters::SetPath(const WriteHandle* h, std::string path) {
  base::MutexLock l(&mu_);
  if (auto it = handles_.find(h); it != handles_.end()) it->second.path = std::move(path);
}

std::vector<std::shared_ptr<WriteHandle>> OpenWriters::Snapshot(std::string_view root) const {
  std::vector<std::shared_ptr<WriteHandle>> out;
  base::MutexLock l(&mu_);
  for (const auto& [raw, e] : handles_) {
    if (!root.empty() && (e.path.empty() || !AtOrBelow(e.path, root))) continue;
    if (auto h = e.handle.lock()) out.push_back(std::move(h));
  }
  return out;
}

base::Status OpenWriters::TryEach(std::string_view root,
                                  const std::function<base::Status(WriteHandle&)>& fn) {
  std::optional<base::Error> first;
  for (const auto& h : Snapshot(root)) {
    if (auto st = fn(*h); !st && !first) first = st.error();
  }
  if (first) return base::Fail(*first);
  return {};
}

base::Status OpenWriters::CommitUnder(const base::Context& ctx, std::string_view path) {
  const std::string root = NormalizePath(path);
  return TryEach(root, [&](WriteHandle& h) { return h.CommitIfUnder(ctx, root); });
}

base::Status OpenWriters::CommitNew(const base::Context& ctx, std::string_view path) {
  const std::string path_n = NormalizePath(path);
  return TryEach(path_n, [&](WriteHandle& h) { return h.CommitIfNew(ctx, path_n); });
}

void OpenWriters::Repoint(std::string_view from, std::string_view to) {
  const std::string from_n = NormalizePath(from);
  const std::string to_n = NormalizePath(to);
  for (const auto& h : Snapshot(from_n)) h->RepointIfUnder(from_n, to_n);
}

void OpenWriters::NoteTimesSet(std::string_view path, int64_t mtime_ns) {
  const std::string path_n = NormalizePath(path);
  for (const auto& h : Snapshot(path_n)) h->NoteTimesSetIf(path_n, mtime_ns);
}

std::vector<std::shared_ptr<WriteHandle>> OpenWriters::Detach(std::string_view path) {
  const std::string path_n = NormalizePath(path);
  std::vector<std::shared_ptr<WriteHandle>> out;
  for (auto& h : Snapshot(path_n)) {
    if (h->DetachIf(path_n)) out.push_back(std::move(h));
  }
  return out;
}

base::Status OpenWriters::CloseAll() {
  return TryEach("", [](WriteHandle& h) { return h.CloseEveryOpen(); });
}

std::vector<std::string> OpenWriters::PathsUnder(std::string_view root) const {
  std::vector<std::string> out;
  base::MutexLock l(&mu_);
  for (const auto& [raw, e] : handles_) {
    if (!e.path.empty() && AtOrBelow(e.path, root) &&
        std::find(out.begin(), out.end(), e.path) == out.end()) {
      out.push_back(e.path);
    }
  }
  return out;
}

std::shared_ptr<WriteHandle> OpenWriters::Latest(std::string_view path) const {
  base::MutexLock l(&mu_);
  const Entry* latest = nullptr;
  for (const auto& [raw, e] : handles_) {
    if (e.path == path && (latest == nullptr || e.order > latest->order)) latest = &e;
  }
  return latest != nullptr ? latest->handle.lock() : nullptr;
}

std::shared_ptr<WriteHandle> OpenWriters::LatestOfInode(uint64_t ino) const {
  if (ino == 0) return nullptr;
  base::MutexLock l(&mu_);
  const Entry* latest = nullptr;
  for (const auto& [raw, e] : handles_) {
    if (e.ino == ino && (latest == nullptr || e.order > latest->order)) latest = &e;
  }
  return latest != nullptr ? latest->handle.lock() : nullptr;
}

uint64_t OpenWriters::Departures() const {
  base::MutexLock l(&mu_);
  return departures_;
}

size_t OpenWriters::Count() const {
  base::MutexLock l(&mu_);
  return handles_.size();
}

}  // namespace quorvel::cache
