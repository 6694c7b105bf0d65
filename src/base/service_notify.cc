/*
 * Resolves a socket name to an AF_UNIX address once, at construction, then sends each report to it
 * as one datagram. The descriptor doubles as the on/off switch: it is opened only after the name
 * has parsed, so a valid one implies that the address Send dereferences is present.
 */
#include "base/service_notify.h"

#include <errno.h>
#include <fmt/format.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace quorvel::base {

std::optional<NotifyAddress> ParseNotifyAddress(std::string_view name) {
  NotifyAddress a{};
  a.addr.sun_family = AF_UNIX;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return std::nullopt;
  // A path needs its terminating NUL; an abstract name is counted exactly.
  const bool abstract = name[0] == '@';
  // The path "/run/notify" counts 11 bytes plus its NUL, 12 in all, while "@ab" counts exactly 3.
  if (name.size() + (abstract ? 0 : 1) > sizeof a.addr.sun_path) return std::nullopt;
  std::memcpy(a.addr.sun_path, name.data(), name.size());
  // The '@' was copied with the rest and is overwritten in place, so the name's length does not
  // change.
  if (abstract) a.addr.sun_path[0] = '\0';
  a.len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return a;
}

Notifier::Notifier(std::string name) : name_(std::move(name)) {
  if (name_.empty()) return;
  addr_ = ParseNotifyAddress(name_);
  if (!addr_) {
    Logf("notify: ignoring NOTIFY_SOCKET {:?}: not an absolute path or @name", name_);
    return;
  }
  fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) Logf("notify: socket: {}", std::strerror(errno));
}

Notifier Notifier::FromEnv() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return Notifier(name == nullptr ? "" : name);
}

bool Notifier::Send(std::string_view message) const {
  if (!fd_.valid()) return false;
  ssize_t n;
  // A signal may interrupt the call before anything is sent, so only EINTR is retried; a full
  // queue ends the loop at once.
  do {
    n = ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr_->addr), addr_->len);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(message.size())) return true;
  // exchange returns the previous value, so of several threads failing together just one logs.
  if (!logged_.exchange(true)) {
    Logf("notify: send to {}: {}", name_, n < 0 ? std::strerror(errno) : "short write");
  }
  return false;
}

std::string Notifier::WithStatus(std::string_view head, std::string_view status) {
  if (status.empty()) return std::string(head);
  if (head.empty()) return fmt::format("STATUS={}", status);
  return fmt::format("{}\nSTATUS={}", head, status);
}

}  // namespace quorvel::base
