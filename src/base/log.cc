/*
 * Builds each log line whole, from time, prefix and message, before a single WriteAll call to
 * standard error.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include "base/file.h"

namespace quorvel::base {

std::string LogTimestamp() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::Print(std::string_view msg) const {
  std::string line = LogTimestamp();
  line += prefix_;
  line += msg;
  // A message that brings its own line feed gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void Log(std::string_view msg) { Logger().Print(msg); }

}  // namespace quorvel::base
