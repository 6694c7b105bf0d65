#include "server/faults.h"

namespace quorvel::server {

void FaultInjector::Add(FaultRule r) {
  std::lock_guard lock(mu_);
  if (r.remaining > 0) rules_.push_back(std::move(r));
}

void FaultInjector::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  unavailable_ = false;
}

void FaultInjector::SetUnavailable(bool on) {
  std::lock_guard lock(mu_);
  unavailable_ = on;
}

bool FaultInjector::unavailable() const {
  std::lock_guard lock(mu_);
  return unavailable_;
}

std::optional<FaultRule> FaultInjector::Take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!path.starts_with(it->prefix)) continue;
    if (!it->method.empty() && it->method != method) continue;
    FaultRule hit = *it;
    if (--it->remaining <= 0) rules_.erase(it);
    ++hits_;
    return hit;
  }
  return std::nullopt;
}

int64_t FaultInjector::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

bool FaultInjector::Hang() {
  std::unique_lock lock(mu_);
  int64_t gen = release_gen_;
  ++hanging_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return shutdown_ || release_gen_ != gen; });
  --hanging_;
  return !shutdown_;
}

void FaultInjector::Release() {
  std::lock_guard lock(mu_);
  ++release_gen_;
  cv_.notify_all();
}

void FaultInjector::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  cv_.notify_all();
}

int64_t FaultInjector::hanging() const {
  std::lock_guard lock(mu_);
  return hanging_;
}

}  // namespace quorvel::server
