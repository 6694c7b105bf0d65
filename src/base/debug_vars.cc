/*
 * Keeps a process-wide table of named callbacks behind one mutex; reading copies the table under
 * the lock, then evaluates the copy.
 */
#include "base/debug_vars.h"

#include <map>

#include "base/mutex.h"

namespace quorvel::base {

namespace {

struct Registry {
  Mutex mu;
  std::map<std::string, std::function<int64_t()>> figures GUARDED_BY(mu);
};

Registry& Get() {
  // Never destroyed, so figures can still be unpublished during static destruction.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void PublishFigure(const std::string& name, std::function<int64_t()> fn) {
  Registry& r = Get();
  MutexLock l(&r.mu);
  r.figures[name] = std::move(fn);
}

void UnpublishFigure(const std::string& name) {
  Registry& r = Get();
  MutexLock l(&r.mu);
  r.figures.erase(name);
}

std::vector<std::pair<std::string, int64_t>> ReadFigures() {
  std::map<std::string, std::function<int64_t()>> copy;
  {
    Registry& r = Get();
    MutexLock l(&r.mu);
    copy = r.figures;
  }
  std::vector<std::pair<std::string, int64_t>> out;
  // Runs unlocked, so a callback may publish or unpublish figures without deadlocking.
  for (auto& [name, fn] : copy) out.emplace_back(name, fn());
  return out;
}

}  // namespace quorvel::base
