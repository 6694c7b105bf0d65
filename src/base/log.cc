#include "base/log.h"

#include <time.h>
#include <unistd.h>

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
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Log(std::string_view msg) { Logger().Print(msg); }

}  // namespace quorvel::base
