#include "base/debug_vars.h"

#include <map>
#include <mutex>

namespace quorvel::base {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::function<int64_t()>> figures;  // guarded by mu
};

Registry& Get() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void PublishFigure(const std::string& name, std::function<int64_t()> fn) {
  std::lock_guard<std::mutex> l(Get().mu);
  Get().figures[name] = std::move(fn);
}

void UnpublishFigure(const std::string& name) {
  std::lock_guard<std::mutex> l(Get().mu);
  Get().figures.erase(name);
}

std::vector<std::pair<std::string, int64_t>> ReadFigures() {
  std::map<std::string, std::function<int64_t()>> copy;
  {
    std::lock_guard<std::mutex> l(Get().mu);
    copy = Get().figures;
  }
  std::vector<std::pair<std::string, int64_t>> out;
  for (auto& [name, fn] : copy) out.emplace_back(name, fn());
  return out;
}

}  // namespace quorvel::base
