/*
 * Carries SIGINT and SIGTERM from a signal handler through a pipe to a thread that runs the
 * callback. The handler finds the pipe through a global, so the state is shared by the whole
 * process. Stop reverses the setup: handlers first, then the global, the marker, the join and the
 * close.
 */
#include "cli/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cassert>

namespace quorvel::cli {

namespace {

std::atomic<int> g_write_fd{-1};
struct sigaction g_old_int, g_old_term;

void Handler(int sig) {
  // The signal may land between a failed call and the code that reads its errno, which write could
  // change.
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    char c = static_cast<char>(sig);
    ssize_t unused = ::write(fd, &c, 1);  // non-blocking: a full pipe drops the byte
    (void)unused;
  }
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    stopped_ = true;
    return;
  }
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  // Published before the handlers are installed, so the very first signal already finds the pipe.
  g_write_fd.store(pipe_[1]);
  struct sigaction sa = {};
  sa.sa_handler = Handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  int read_fd = pipe_[0];
  thread_ = std::thread([this, read_fd] {
    int count = 0;
    for (;;) {
      char c;
      ssize_t n = ::read(read_fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write end closed: stopped
      // Signal numbers start at 1, so 0 is free to mean stop.
      if (c == 0) return;  // stop marker
      on_signal_(++count);
    }
  });
}

void SignalWatch::Stop(bool ignore_after) {
  if (stopped_) return;
  stopped_ = true;
  assert(thread_.get_id() != std::this_thread::get_id());
  if (ignore_after) {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, nullptr);
    sigaction(SIGTERM, &ign, nullptr);
  } else {
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
  }
  g_write_fd.store(-1);
  // Blocking again, so the stop marker is never dropped.
  ::fcntl(pipe_[1], F_SETFL, 0);
  char stop = 0;
  ssize_t unused = ::write(pipe_[1], &stop, 1);
  (void)unused;
  // The pipe keeps its order, so signals queued ahead of the marker still reach the callback, and
  // Stop waits for those calls to return.
  thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

SignalContext SignalCtx() {
  base::Context ctx = base::Context::Background().WithCancel();
  auto watch = std::make_unique<SignalWatch>([ctx](int) { ctx.Cancel(); });
  return SignalContext{ctx, std::move(watch)};
}

}  // namespace quorvel::cli
