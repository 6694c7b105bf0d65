// Delivery of SIGINT and SIGTERM to ordinary code: a handler writes the
// signal number into a pipe and a watcher thread calls the callback, so the
// callback may take locks, log and cancel contexts.
#pragma once

#include <functional>
#include <thread>

#include "base/context.h"

namespace quorvel::cli {

class SignalWatch {
 public:
  // Starts watching; `on_signal` runs on the watcher thread once per signal
  // received. Only one SignalWatch may be active at a time.
  explicit SignalWatch(std::function<void(int)> on_signal);
  // Stop(): restores the earlier handling of both signals and joins.
  ~SignalWatch() { Stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Harmless when called more than once.
  void Stop();

 private:
  std::function<void(int)> on_signal_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  bool stopped_ = false;
};

// A token cancelled by the first SIGINT or SIGTERM after the call, and its
// watch; destroying or stopping the watch ends it (the token stays as it is).
struct SignalCtx {
  base::Context ctx;
  std::unique_ptr<SignalWatch> watch;
  void stop() {
    if (watch) watch->Stop();
  }
};
SignalCtx signalCtx();

}  // namespace quorvel::cli
