// Faults on demand for the client's reliability tests: the next N requests
// whose path starts with a prefix fail with a given status and code, hang
// until released, or lose their connection; a switch makes every request
// answer 503. Rules are consumed in the order they were added, exactly once
// per matching request, so a test knows which requests fail.
//
// Thread-safe: mu_ guards the rules and the flags; hanging requests wait on
// cv_ until Release() or Shutdown().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::server {

struct FaultRule {
  std::string prefix;
  std::string method;  // empty: any
  int64_t remaining = 1;
  std::string action = "fail";  // "fail", "hang" or "drop"
  int status = 500;
  std::string code;
  std::string message = "injected fault";
};

class FaultInjector {
 public:
  void Add(FaultRule r);
  void Clear();
  void SetUnavailable(bool on);
  bool unavailable() const;

  // Consumes one use of the first rule matching the request, if any.
  std::optional<FaultRule> Take(const std::string& method, const std::string& path);
  // Number of requests that hit a rule so far.
  int64_t hits() const;

  // Blocks a hanging request until Release() or Shutdown(); returns true when
  // released, false on shutdown.
  bool Hang();
  void Release();
  void Shutdown();
  int64_t hanging() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FaultRule> rules_;  // guarded by mu_
  bool unavailable_ = false;     // guarded by mu_
  bool shutdown_ = false;        // guarded by mu_
  int64_t release_gen_ = 0;      // guarded by mu_
  int64_t hits_ = 0;             // guarded by mu_
  int64_t hanging_ = 0;          // guarded by mu_
};

}  // namespace quorvel::server
