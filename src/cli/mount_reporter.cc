/*
 * Reports come from two sides: calls that enter a stage, and a thread that polls the pending
 * count. Both read the count with no lock held, take send_mu_, decide under mu_ and send after
 * releasing it. The stage only moves forward, so a late or repeated call returns without sending.
 */
#include "cli/mount_reporter.h"

#include <fmt/format.h>

namespace quorvel::cli {

namespace {

std::string Queued(int n) { return fmt::format("{} queued change{}", n, n == 1 ? "" : "s"); }

}  // namespace

MountReporter::MountReporter(const base::Notifier* notifier, int tty_fd, std::string what,
                             std::function<int()> pending, Intervals intervals)
    : notifier_(notifier),
      what_(std::move(what)),
      pending_(std::move(pending)),
      intervals_(intervals),
      line_(tty_fd) {
  bool to_tty;
  {
    base::MutexLock l(&mu_);
    to_tty = line_.active();
  }
  // Without this thread the stage calls still work, as they read the count themselves.
  if (notifier_->enabled() || to_tty) thread_ = std::thread([this] { Run(); });
}

std::string MountReporter::StatusText(Stage stage, int n) const {
  switch (stage) {
    case Stage::kStarting:
      return "";
    case Stage::kMounted:
      return fmt::format("Mounted {}; {}", what_, Queued(n));
    case Stage::kUnmounting:
      return fmt::format("Unmounting {}; {} to send", what_, Queued(n));
    case Stage::kDrained:
      break;
  }
  if (n == 0) return fmt::format("Unmounted {}; every queued change sent", what_);
  return fmt::format("Unmounted {}; {} left for the next mount", what_, Queued(n));
}

void MountReporter::Mounted() {
  const int n = pending_();
  base::MutexLock send(&send_mu_);
  std::string status;
  {
    base::MutexLock l(&mu_);
    // Refuses a Mounted that arrives after the unmount began, so READY cannot follow STOPPING.
    if (stage_ != Stage::kStarting) return;
    status = EnterLocked(Stage::kMounted, n);
  }
  notifier_->Ready(status);
}

// Recording the text and time here keeps the next poll from repeating the same status at once.
std::string MountReporter::EnterLocked(Stage stage, int n) {
  stage_ = stage;
  last_status_ = StatusText(stage_, n);
  last_sent_ = std::chrono::steady_clock::now();
  return last_status_;
}

void MountReporter::Unmounting() {
  const int n = pending_();
  base::MutexLock send(&send_mu_);
  std::string status;
  {
    base::MutexLock l(&mu_);
    // Relies on the order of the enumerators: kDrained is refused here as well.
    if (stage_ >= Stage::kUnmounting) return;
    status = EnterLocked(Stage::kUnmounting, n);
    ShowDrain(n);
  }
  notifier_->Stopping(status);
}

void MountReporter::Drained() {
  const int n = pending_();
  base::MutexLock send(&send_mu_);
  std::string status;
  {
    base::MutexLock l(&mu_);
    if (stage_ == Stage::kDrained) return;
    // Empty when the drain never showed a count, in which case no closing line is written.
    if (shown_) {
      line_.Show(DrainProgressText(n));
      line_.Finish();
      shown_.reset();
    }
    status = EnterLocked(Stage::kDrained, n);
  }
  notifier_->Status(status);
}

void MountReporter::Stop() {
  {
    base::MutexLock l(&mu_);
    stop_ = true;
    wake_.SignalAll();
  }
  // mu_ must be free during the join, because Run takes it to see stop_.
  if (thread_.joinable()) thread_.join();
  base::MutexLock l(&mu_);
  line_.Finish();  // a drain that never reported its end
  shown_.reset();
}

void MountReporter::ShowDrain(int n) {
  // Nothing to say about a drain that had nothing to send.
  if (!line_.active() || (!shown_ && n == 0) || shown_ == n) return;
  line_.Show(DrainProgressText(n));
  shown_ = n;
}

std::optional<std::string> MountReporter::Tick(int n) {
  if (stage_ == Stage::kUnmounting) ShowDrain(n);
  if (stage_ == Stage::kStarting || stage_ == Stage::kDrained || !notifier_->enabled()) {
    return std::nullopt;
  }
  std::string status = StatusText(stage_, n);
  const auto now = std::chrono::steady_clock::now();
  // With the default intervals an unchanged count is polled each second but sent about every five.
  if (status == last_status_ && now - last_sent_ < intervals_.resend) return std::nullopt;
  last_status_ = status;
  last_sent_ = now;
  return status;
}

void MountReporter::Run() {
  for (;;) {
    {
      base::MutexLock l(&mu_);
      // Testing stop_ before the wait catches a Stop whose signal came while this thread was busy
      // elsewhere. An early wake-up merely polls sooner.
      if (!stop_) wake_.WaitFor(&mu_, intervals_.poll);
      if (stop_) return;
    }
    const int n = pending_();
    base::MutexLock send(&send_mu_);
    std::optional<std::string> status;
    {
      base::MutexLock l(&mu_);
      // Stop may have been called during the count read or the wait for send_mu_.
      if (stop_) return;
      status = Tick(n);
    }
    if (status) notifier_->Status(*status);
  }
}

}  // namespace quorvel::cli
