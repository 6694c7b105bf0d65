#include "fusefs/set_id.h"

#include <linux/capability.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::fusefs {

uint32_t SetIdBitsCleared(uint32_t mode) {
  uint32_t bits = mode & S_ISUID;
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) bits |= S_ISGID;
  return bits;
}

std::optional<bool> EffectiveFsetid(std::string_view status) {
  constexpr std::string_view kKey = "CapEff:";
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.starts_with(kKey)) {
      const std::string hex(line.substr(kKey.size()));
      char* rest = nullptr;
      const unsigned long long caps = std::strtoull(hex.c_str(), &rest, 16);
      if (rest == hex.c_str()) return std::nullopt;
      return (caps >> CAP_FSETID & 1) != 0;
    }
    at = end + 1;
  }
  return std::nullopt;
}

bool KeepsSetIdBits(const Caller& caller) {
  if (caller.pid > 0) {
    std::ifstream in("/proc/" + std::to_string(caller.pid) + "/status");
    std::ostringstream text;
    text << in.rdbuf();
    if (std::optional<bool> fsetid = EffectiveFsetid(text.str())) return *fsetid;
  }
  return caller.uid == 0;
}

}  // namespace quorvel::fusefs
