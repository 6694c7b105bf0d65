// Delivery of SIGINT and SIGTERM to ordinary code: a handler writes the
// signal number into a pipe and a watcher thread calls the callback, so the
// callback may take locks, log and cancel contexts. The watcher counts the
// signals, so one watcher serves both "the first signal asks to stop" and
// "a later one forces the exit": no signal falls between two watchers.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"

namespace quorvel::cli {

// Owns the handling of SIGINT and SIGTERM and the watcher thread from
// construction until Stop (or destruction), which restores the earlier
// handling and joins the thread. Only one SignalWatch may be active at a
// time. Construct, Stop and destroy it from one thread.
class SignalWatch {
 public:
  // Starts watching; `on_signal` runs on the watcher thread once per signal
  // received, with the number of signals received so far (1 for the first).
  explicit SignalWatch(std::function<void(int count)> on_signal);
  ~SignalWatch() { Stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Harmless when called more than once. Must not be called from the
  // callback (the watcher cannot join itself).
  void Stop() { Stop(false); }
  // As Stop, but both signals are ignored from then on instead of handled
  // as before (for a process that is only left to exit).
  void StopAndIgnore() { Stop(true); }

 private:
  void Stop(bool ignore_after);

  std::function<void(int)> on_signal_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  bool stopped_ = false;
};

// A token cancelled by the first SIGINT or SIGTERM after the call, and its
// watch; destroying or stopping the watch ends it (the token stays as it is).
struct SignalContext {
  base::Context ctx;
  std::unique_ptr<SignalWatch> watch;
  void Stop() {
    if (watch) watch->Stop();
  }
};
SignalContext SignalCtx();

}  // namespace quorvel::cli
