// Env: the clock and the logger every part of the cache shares.
//
// Both are fixed at open and only read afterwards, so an Env may be copied
// into each part and used from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace quorvel::cache {

struct Env {
  std::function<int64_t()> clock;              // Unix ns now; never empty once opened
  std::function<void(std::string_view)> logf;  // one message line; may be empty

  // The clock's current time as Unix nanoseconds.
  int64_t Now() const { return clock(); }
  // Passes one formatted message to the logger, when there is one.
  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (logf) logf(fmt::format(f, std::forward<Args>(args)...));
  }
};

}  // namespace quorvel::cache
