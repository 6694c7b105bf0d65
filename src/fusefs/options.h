// Options of the filesystem adapter, fixed for the life of one mount.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace quorvel::fusefs {

struct Options {
  bool squash = false;  // show every file as owned by uid/gid
  uint32_t uid = 0;     // the mounting user's ids
  uint32_t gid = 0;
  bool read_only = false;  // refuse every change
  int64_t op_timeout = 0;  // ns one ordinary operation may take; 30 s when <= 0
  // The adapter's logger: one message line. Empty discards messages.
  std::function<void(std::string_view)> logf;
};

}  // namespace quorvel::fusefs
