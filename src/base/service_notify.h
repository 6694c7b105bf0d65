// Reports to a service manager over its notification socket: readiness,
// the start of an orderly stop and a one-line status. The manager names an
// AF_UNIX datagram socket in $NOTIFY_SOCKET (an absolute path, or "@name"
// for the abstract namespace); each report is one datagram of
// newline-separated KEY=VALUE lines ("READY=1", "STOPPING=1",
// "STATUS=..."). Without the variable every report is a no-op, so a
// program reports unconditionally.
//
// Reports are best effort: a failure to send is logged once per Notifier
// and otherwise ignored, and a send never blocks.
//
// Thread-safety: Send and the helpers may be called from any number of
// threads at once (the socket is created once, in the constructor; the
// logged-once flag is atomic).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"

namespace quorvel::base {

// The socket address `name` stands for: a path ("/run/...") or, with a
// leading '@', a name in the abstract namespace (the '@' becomes a NUL
// byte). nullopt for an empty or relative name, or one too long for
// sockaddr_un.
struct NotifyAddress {
  sockaddr_un addr;
  socklen_t len;
};
std::optional<NotifyAddress> ParseNotifyAddress(std::string_view name);

class Notifier {
 public:
  // Reports to the socket `name` (see ParseNotifyAddress); an empty name
  // makes a notifier that does nothing.
  explicit Notifier(std::string name);
  // Reports to $NOTIFY_SOCKET (returned in place: a Notifier does not move).
  static Notifier FromEnv();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // True when reports go somewhere.
  bool enabled() const { return fd_.valid(); }

  // Sends `message` as one datagram; true when it was delivered. A
  // disabled notifier sends nothing and returns false.
  bool Send(std::string_view message) const;

  bool Ready(std::string_view status = {}) const { return Send(WithStatus("READY=1", status)); }
  bool Stopping(std::string_view status = {}) const {
    return Send(WithStatus("STOPPING=1", status));
  }
  bool Status(std::string_view status) const { return Send(WithStatus({}, status)); }

 private:
  static std::string WithStatus(std::string_view head, std::string_view status);

  std::string name_;
  std::optional<NotifyAddress> addr_;
  Fd fd_;
  mutable std::atomic<bool> logged_{false};
};

}  // namespace quorvel::base
