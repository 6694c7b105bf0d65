// The process logger: one line per message on standard error, prefixed with
// the local date and time ("2025/03/03 09:05:00 ") and an optional fixed
// prefix such as "quorvel: ". Thread-safe; each line is one write(2).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quorvel::base {

class Logger {
 public:
  explicit Logger(std::string prefix = "") : prefix_(std::move(prefix)) {}
  void Print(std::string_view msg) const;
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string prefix_;
};

// Logs through the unprefixed process logger.
void Log(std::string_view msg);
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string LogTimestamp();

}  // namespace quorvel::base
