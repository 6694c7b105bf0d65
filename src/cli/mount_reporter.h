// The running mount's reports. To the service manager (base::Notifier):
// READY=1 once the file system is mounted, STOPPING=1 when the unmount
// begins, and a STATUS line with the count of queued changes whenever it
// changes and every few seconds. On a terminal, while the unmount drains:
// the changes still to send, on a line of standard error rewritten in place
// (progress.h), finished before the unmount's own messages.
//
// A reporter thread reads the count once a poll interval; it exists only
// when there is somewhere to report to (NOTIFY_SOCKET set, or standard
// error a terminal). Stop joins it; the owner calls Stop before whatever
// `pending` reads (the cache) is closed.
//
// Thread-safety: Mounted, Unmounting and Drained may be called from any
// thread (the adapter calls them on its session threads); each acts once,
// in that order. mu_ guards the stage, the last status sent and the
// progress line; it is never held while `pending` is read or a report is
// sent. send_mu_ is held from deciding on a report until it is sent, so
// reports reach the manager in the order they were decided; it is taken
// before mu_.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/service_notify.h"
#include "base/thread_annotations.h"
#include "cli/progress.h"

namespace quorvel::cli {

class MountReporter {
 public:
  struct Intervals {
    std::chrono::milliseconds poll{1000};    // reads of the queued-change count
    std::chrono::milliseconds resend{5000};  // an unchanged status is sent again
  };

  // `notifier` must outlive the reporter; `tty_fd` is where the drain's
  // progress goes when it is a terminal; `what` names the mount in the
  // status ("alice/notes at /srv/notes"); `pending` is the count of queued
  // changes, read on any of the reporter's threads until Stop.
  MountReporter(const base::Notifier* notifier, int tty_fd, std::string what,
                std::function<int()> pending, Intervals intervals);
  MountReporter(const base::Notifier* notifier, int tty_fd, std::string what,
                std::function<int()> pending)
      : MountReporter(notifier, tty_fd, std::move(what), std::move(pending), Intervals{}) {}
  ~MountReporter() { Stop(); }
  MountReporter(const MountReporter&) = delete;
  MountReporter& operator=(const MountReporter&) = delete;

  // The file system is live: READY=1 with the status.
  void Mounted() EXCLUDES(send_mu_, mu_);
  // The unmount begins (the first stop signal, or the session ended from
  // outside): STOPPING=1 with the status, and on a terminal the changes
  // still to send. Also right for a mount that never got as far as
  // Mounted.
  void Unmounting() EXCLUDES(send_mu_, mu_);
  // The unmount's wait for queued changes is over: the last status, and
  // the terminal's progress line finished.
  void Drained() EXCLUDES(send_mu_, mu_);
  // Joins the reporter thread; later reports only reach the notifier.
  // Harmless when called more than once.
  void Stop() EXCLUDES(mu_);

 private:
  enum class Stage { kStarting, kMounted, kUnmounting, kDrained };

  void Run() EXCLUDES(send_mu_, mu_);
  // The status for `stage` with `n` queued changes; "" while starting.
  std::string StatusText(Stage stage, int n) const;
  // One poll with the count `n`: updates the progress line and returns the
  // status to send, if one is due.
  std::optional<std::string> Tick(int n) REQUIRES(mu_);
  // Rewrites the drain's progress line when the count changed.
  void ShowDrain(int n) REQUIRES(mu_);
  // Moves to `stage` with `n` changes queued and notes its status as sent
  // now; returns that status.
  std::string EnterLocked(Stage stage, int n) REQUIRES(mu_);

  const base::Notifier* const notifier_;
  const std::string what_;
  const std::function<int()> pending_;
  const Intervals intervals_;

  base::Mutex send_mu_;  // before mu_
  base::Mutex mu_;       // guards the fields below
  base::CondVar wake_;
  Stage stage_ GUARDED_BY(mu_) = Stage::kStarting;
  bool stop_ GUARDED_BY(mu_) = false;
  std::string last_status_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_sent_ GUARDED_BY(mu_);
  ProgressLine line_ GUARDED_BY(mu_);
  std::optional<int> shown_ GUARDED_BY(mu_);  // the count on the progress line

  std::thread thread_;  // last: it runs as soon as it exists
};

}  // namespace quorvel::cli
