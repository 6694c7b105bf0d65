// Options of the filesystem adapter, fixed for the life of one mount.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace quorvel::fusefs {

// The moments of a session the mount command reports (to a service manager
// and on a terminal): kMounted when the kernel has connected and requests
// are answered; kUnmounting when the session has ended and the unmount
// begins; kDrained when the unmount's wait for queued changes is over
// (at once on a read-only mount), before its outcome is logged.
enum class Stage { kMounted, kUnmounting, kDrained };

struct Options {
  bool squash = false;  // show every file as owned by uid/gid
  uint32_t uid = 0;     // the mounting user's ids
  uint32_t gid = 0;
  bool read_only = false;  // refuse every change
  // fsync and fsyncdir return once the change is safe on the local disk
  // (journal row committed and synced, content synced), not on the service.
  bool fsync_local = false;
  int64_t op_timeout = 0;  // ns one ordinary operation may take; 30 s when <= 0
  // The adapter's logger: one message line. Empty discards messages.
  std::function<void(std::string_view)> logf;
  // Called on the session's thread at each Stage, in order. Empty: nothing
  // is called.
  std::function<void(Stage)> on_stage;
};

}  // namespace quorvel::fusefs
