// Faults on demand for the client's reliability tests: the next N requests
// whose path starts with a prefix fail with a given status and code, hang
// until released, lose their connection, or are handled and then lose their
// connection instead of the answer; a switch makes every request
// answer 503. Rules are consumed in the order they were added, exactly once
// per matching request, so a test knows which requests fail; a rule with
// `every` k > 1 lets k-1 matching requests through before each one it takes.
//
// Thread-safe: mu_ guards the rules and the flags; hanging requests wait on
// cv_ until Release() or Shutdown().
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvel::server {

struct FaultRule {
  std::string prefix;
  std::string method;  // empty: any
  int64_t remaining = 1;
  int64_t every = 1;            // takes each every-th matching request
  int64_t passed = 0;           // matching requests let through since the last taken
  std::string action = "fail";  // "fail", "hang", "drop" or "drop-reply"
  int status = 500;
  std::string code;
  std::string message = "injected fault";
};

class FaultInjector {
 public:
  void Add(FaultRule r) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  void SetUnavailable(bool on) EXCLUDES(mu_);
  bool unavailable() const EXCLUDES(mu_);

  // Consumes one use of the first rule matching the request, if any.
  std::optional<FaultRule> Take(const std::string& method, const std::string& path) EXCLUDES(mu_);
  // Number of requests that hit a rule so far.
  int64_t hits() const EXCLUDES(mu_);

  // Blocks a hanging request until Release() or Shutdown(); returns true when
  // released, false on shutdown.
  bool Hang() EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);
  void Shutdown() EXCLUDES(mu_);
  int64_t hanging() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<FaultRule> rules_ GUARDED_BY(mu_);
  bool unavailable_ GUARDED_BY(mu_) = false;
  bool shutdown_ GUARDED_BY(mu_) = false;
  int64_t release_gen_ GUARDED_BY(mu_) = 0;
  int64_t hits_ GUARDED_BY(mu_) = 0;
  int64_t hanging_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvel::server
