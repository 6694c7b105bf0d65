/*
 * Picks which requests fail and parks the hanging ones, all under one mutex. Take scans the rules
 * in order and charges the first that fires. Hang compares a release counter with the value it saw
 * on entry, so a Release made earlier does not free it.
 */
#include "server/faults.h"

namespace quorvel::server {

void FaultInjector::Add(FaultRule r) {
  base::MutexLock lock(&mu_);
  if (r.remaining > 0) rules_.push_back(std::move(r));
}

void FaultInjector::Clear() {
  base::MutexLock lock(&mu_);
  rules_.clear();
  unavailable_ = false;
}

void FaultInjector::SetUnavailable(bool on) {
  base::MutexLock lock(&mu_);
  unavailable_ = on;
}

bool FaultInjector::unavailable() const {
  base::MutexLock lock(&mu_);
  return unavailable_;
}

std::optional<FaultRule> FaultInjector::Take(const std::string& method, const std::string& path) {
  base::MutexLock lock(&mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!path.starts_with(it->prefix)) continue;
    if (!it->method.empty() && it->method != method) continue;
    // With every = 3, passed goes to 1 and 2 and the rule is skipped; at 3 it fires and resets. A
    // skipped rule leaves the request to later rules.
    if (it->every > 1 && ++it->passed < it->every) continue;
    it->passed = 0;
    FaultRule hit = *it;
    if (--it->remaining <= 0) rules_.erase(it);
    ++hits_;
    return hit;
  }
  return std::nullopt;
}

int64_t FaultInjector::hits() const {
  base::MutexLock lock(&mu_);
  return hits_;
}

bool FaultInjector::Hang() {
  base::MutexLock lock(&mu_);
  int64_t gen = release_gen_;
  ++hanging_;
  cv_.SignalAll();
  while (!shutdown_ && release_gen_ == gen) cv_.Wait(&mu_);
  --hanging_;
  return !shutdown_;
}

void FaultInjector::Release() {
  base::MutexLock lock(&mu_);
  ++release_gen_;
  cv_.SignalAll();
}

void FaultInjector::Shutdown() {
  base::MutexLock lock(&mu_);
  shutdown_ = true;
  cv_.SignalAll();
}

int64_t FaultInjector::hanging() const {
  base::MutexLock lock(&mu_);
  return hanging_;
}

}  // namespace quorvel::server
