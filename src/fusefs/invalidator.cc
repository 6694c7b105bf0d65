/*
 * Turns notices about changed paths into kernel notifications on a single worker thread. Notice
 * only records a path under mu_ and signals; Run takes one notice at a time, releases mu_, and
 * then calls the node table, the content id function and the kernel. Invalidate handles one path
 * and Sweep the whole node tree, both through Recheck, which picks the notification from the
 * path's current content id.
 */
#include "fusefs/invalidator.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace quorvel::fusefs {

Invalidator::Invalidator(NodeTable* nodes, ContentIdFn content_id, size_t capacity)
    : nodes_(nodes), content_id_(std::move(content_id)), capacity_(capacity) {}

Invalidator::~Invalidator() { Stop(); }

void Invalidator::Start(KernelNotifier* kernel) {
  {
    // Set before the thread exists: Run returns as soon as it sees running_ false.
    base::MutexLock l(&mu_);
    running_ = true;
  }
  thread_ = std::thread([this, kernel] { Run(kernel); });
}

void Invalidator::Stop() {
  {
    base::MutexLock l(&mu_);
    running_ = false;
    cv_.SignalAll();
  }
  // Joined with mu_ released, since Run needs it to see the stop; joinable() makes a second Stop
  // do nothing.
  if (thread_.joinable()) thread_.join();
}

void Invalidator::Notice(std::string_view path, bool listing) {
  base::MutexLock l(&mu_);
  if (!running_ || sweep_) return;  // stopped, or the sweep to come covers it
  auto key = std::make_pair(std::string(path), listing);
  // Tested before the capacity, so a duplicate never overflows a full queue. With capacity 2 and
  // two notices waiting, a third distinct one empties the queue and sets sweep_.
  if (queued_.contains(key)) return;  // already waiting
  if (queue_.size() >= capacity_) {
    queue_.clear();
    queued_.clear();
    sweep_ = true;
  } else {
    queued_.insert(key);
    queue_.push_back(std::move(key));
  }
  cv_.Signal();
}

void Invalidator::Run(KernelNotifier* kernel) {
  while (true) {
    std::pair<std::string, bool> next;
    bool sweep = false;
    {
      base::MutexLock l(&mu_);
      while (running_ && !sweep_ && queue_.empty()) cv_.Wait(&mu_);
      if (!running_) {
        // Leftovers go here so that a later Start begins with an empty queue.
        queue_.clear();
        queued_.clear();
        sweep_ = false;
        return;
      }
      if (sweep_) {
        sweep_ = false;
        sweep = true;
      } else {
        next = std::move(queue_.front());
        queue_.pop_front();
        // Erased before the kernel is told, so a change to the same path during the notification
        // queues again.
        queued_.erase(next);
      }
    }
    if (sweep) {
      Sweep(kernel);
    } else {
      Invalidate(kernel, next.first, next.second);
    }
  }
}

void Invalidator::Invalidate(KernelNotifier* kernel, const std::string& path, bool listing) {
  std::optional<uint64_t> id = nodes_->FindPath(path);
  if (!id) {
    // The kernel holds no node of the path, but may hold the listing its
    // parent had without it, or its absence.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return;
    // "/a" splits into "/" and "a"; "/a/f" into "/a" and "f".
    std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    if (std::optional<uint64_t> parent = nodes_->FindPath(parent_path)) {
      kernel->InvalEntry(*parent, name);
    }
    return;
  }
  size_t slash = path.rfind('/');
  std::optional<uint64_t> parent;
  std::string name;
  if (path != "/" && slash != std::string::npos) {
    parent = nodes_->FindPath(slash == 0 ? "/" : path.substr(0, slash));
    name = path.substr(slash + 1);
  }
  // Parent 0 stands for none, as for the root; Recheck then sends no entry notification.
  Recheck(kernel, *id, path, parent.value_or(0), name);
  if (!listing) return;
  // The listing itself, and every child the kernel holds.
  kernel->InvalInode(*id, 0);
  for (const auto& [child_name, child] : nodes_->Children(*id)) {
    Recheck(kernel, child, path == "/" ? "/" + child_name : path + "/" + child_name, *id,
            child_name);
  }
}

void Invalidator::Recheck(KernelNotifier* kernel, uint64_t id, const std::string& path,
                          uint64_t parent, const std::string& name) {
  std::string content;
  int err = content_id_(path, &content);
  if (err == -ENOENT) {
    if (parent != 0) kernel->InvalEntry(parent, name);
    return;
  }
  // Any other error leaves it unknown whether the content changed, so the kernel keeps what it
  // has.
  if (err != 0) return;
  // Attributes only (a negative offset), unless the pages hold content the
  // path no longer has.
  kernel->InvalInode(id, nodes_->ContentChanged(id, content) ? 0 : -1);
}

void Invalidator::Sweep(KernelNotifier* kernel) {
  struct Item {
    uint64_t id;
    std::string path;
    uint64_t parent;  // 0 for the root
    std::string name;
  };
  std::vector<Item> todo = {{NodeTable::kRootId, "/", 0, ""}};
  while (!todo.empty()) {
    Item it = std::move(todo.back());
    todo.pop_back();
    Recheck(kernel, it.id, it.path, it.parent, it.name);
    if (nodes_->TypeOf(it.id) != S_IFDIR) continue;
    kernel->InvalInode(it.id, 0);
    for (auto& [child_name, child] : nodes_->Children(it.id)) {
      std::string child_path = it.path == "/" ? "/" + child_name : it.path + "/" + child_name;
      todo.push_back({child, std::move(child_path), it.id, std::move(child_name)});
    }
  }
}

}  // namespace quorvel::fusefs
