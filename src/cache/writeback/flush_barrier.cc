// The write-back's flush barriers and the flusher's reports to them.
#include "api/api_error.h"
#include "base/context.h"
#include "cache/mirror/node.h"
#include "cache/writeback/journal.h"
#include "cache/writeback/writeback.h"

namespace quorvel::cache {

base::Status Writeback::FlushAll(const base::Context& ctx) {
  int64_t target;
  {
    base::MutexLock l(&mu_);
    target = last_seq_;
    if (flushed_seq_ >= target) return {};
  }
  return WaitFor(ctx, target);
}

base::Status Writeback::FlushPath(const base::Context& ctx, std::string_view) {
  return FlushAll(ctx);
}

base::Status Writeback::FlushTouching(const base::Context& ctx, std::span<const std::string> paths,
                                      std::span<const std::string> subtrees, bool links) {
  QV_ASSIGN_OR_RETURN(int64_t target, journal_->LastSeqTouching(paths, subtrees, links));
  if (target == 0) return {};
  return WaitFor(ctx, target);
}

base::Status Writeback::WaitFor(const base::Context& ctx, int64_t target) {
  bool running;
  {
    base::MutexLock l(&mu_);
    if (flushed_seq_ >= target) return {};
    running = flusher_running_;
  }
  if (!running) {
    // Nothing ships the journal: only an empty one counts as flushed.
    QV_ASSIGN_OR_RETURN(int64_t rows, journal_->CountRows());
    if (rows == 0) return {};
    return base::Fail(base::Wrapf(ErrNoFlusher, "cache: flush: {} journal row(s) queued", rows));
  }
  Kick();
  // A cancellation wakes the waiter below; registered before mu_ is taken
  // (the callback takes it, and the registration's end waits for it).
  base::Context::Registration woken = ctx.OnDone([this] {
    base::MutexLock l(&mu_);
    cond_.SignalAll();
  });
  base::MutexLock l(&mu_);
  barriers_++;
  base::Status st = WaitLocked(ctx, target);
  barriers_--;
  return st;
}

base::Status Writeback::WaitLocked(const base::Context& ctx, int64_t target) {
  // A failure of the service to answer (a 503, a dropped connection, a
  // lost answer) is tried again, up to kBarrierTries failed attempts since
  // the wait began; a refusal fails the barrier at once. A service that
  // could not be reached at all (no answer, not even an error status) the
  // last kBarrierTries attempts is taken as away: one more failed attempt
  // (which the flusher makes at once for a new barrier) fails the barrier,
  // instead of its whole limit.
  const bool away = flush_err_ && api::IsUnavailable(*flush_err_) &&
                    flush_err_->As<api::APIError>() == nullptr && failures_ >= kBarrierTries;
  const int64_t tries = away ? 1 : kBarrierTries;
  const int64_t start_failed = failed_attempts_;
  const int64_t start = attempts_;
  barrier_starts_++;
  while (flushed_seq_ < target) {
    if (flush_err_ && attempts_ > start &&
        (!api::IsUnavailable(*flush_err_) || failed_attempts_ - start_failed >= tries)) {
      return base::Fail(*flush_err_);
    }
    if (std::optional<base::Error> e = ctx.Err()) return base::Fail(*e);
    if (!flusher_running_) {
      return base::Fail(base::Wrap(ErrNoFlusher, "cache: flush: the flusher has stopped"));
    }
    Kick();
    cond_.Wait(&mu_);
  }
  return {};
}

int64_t Writeback::BarrierStarts() const {
  base::MutexLock l(&mu_);
  return barrier_starts_;
}

bool Writeback::BarrierWaiting() const {
  base::MutexLock l(&mu_);
  return barriers_ > 0;
}

void Writeback::SetFlusherRunning(bool running) {
  base::MutexLock l(&mu_);
  flusher_running_ = running;
  cond_.SignalAll();
}

base::Status Writeback::ReleaseClaims() { return journal_->ReleaseClaims(); }

void Writeback::NoteFlushAttempt(std::optional<base::Error> err) {
  base::MutexLock l(&mu_);
  attempts_++;
  failures_ = err ? failures_ + 1 : 0;
  if (err) failed_attempts_++;
  flush_err_ = std::move(err);
  cond_.SignalAll();
}

void Writeback::UncountLocked(const FlushedRows& rows) {
  pending_ -= static_cast<int64_t>(rows.paths.size());
  if (pending_ < 0) pending_ = 0;
  staged_by_ -= rows.bytes;
  if (staged_by_ < 0) staged_by_ = 0;
  for (const std::string& p : rows.paths) {
    UnpinLocked(p);
    UnpinLocked(SplitPath(p).first);
  }
}

void Writeback::NoteBatchCommitted(const FlushedRows& rows) {
  base::MutexLock l(&mu_);
  UncountLocked(rows);
  if (rows.last_seq > flushed_seq_) flushed_seq_ = rows.last_seq;
  flush_err_.reset();
  attempts_++;
  failures_ = 0;
  cond_.SignalAll();
}

void Writeback::NoteRowsSetAside(const FlushedRows& rows) {
  base::MutexLock l(&mu_);
  UncountLocked(rows);
  cond_.SignalAll();
}

void Writeback::NoteDrainDone(int64_t max_seq) {
  base::MutexLock l(&mu_);
  if (max_seq > flushed_seq_) flushed_seq_ = max_seq;
  attempts_++;
  failures_ = 0;
  cond_.SignalAll();
}

int64_t Writeback::FlushedSeq() const {
  base::MutexLock l(&mu_);
  return flushed_seq_;
}

int64_t Writeback::Attempts() const {
  base::MutexLock l(&mu_);
  return attempts_;
}

std::optional<base::Error> Writeback::FlushError() const {
  base::MutexLock l(&mu_);
  return flush_err_;
}

}  // namespace quorvel::cache
