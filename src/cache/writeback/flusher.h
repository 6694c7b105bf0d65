// Flusher: the write-back's background task that ships the journal to the
// service.
//
// It sleeps until a wake-up (Writeback::Kick) or its 200 ms tick, lets a
// burst of changes settle, then drains: it claims runs of journal rows as
// batches (at most 256 rows each), ships up to six at once (their objects
// through the BlobUploader, then one snapshot request each, ApplyBatch) and
// commits their results strictly in claim order (CommitFlushed). A drain
// ships only rows that existed when it began. The window (flush_window.h)
// holds a row back while a batch in flight touches its path in a way the
// service could see out of order. A failure anywhere fails the drain: the
// error is reported (Writeback::NoteFlushAttempt) and logged, the claims of
// the failed batch and of every later one are given back, and the next tick
// tries again.
//
// Rows that can never be shipped are set aside in the journal_rejected
// table instead of blocking the journal: a row whose change record does not
// parse, and a row whose staged content is lost.
//
// Threads: the flusher task and a pool of six senders (base::WorkerPool),
// both owned here: Start starts them, Stop joins them. A drain hands each
// claimed batch to the pool and waits until every batch it handed over is
// done before it returns. mu_ guards the reported conflicts; results_mu_
// the results of the batches in flight. Neither is held across a network
// call or a database statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/source.h"
#include "api/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"
#include "cache/db/env.h"
#include "cache/writeback/flush_window.h"

namespace quorvel::cache {

class BlobUploader;
class Db;
class Journal;
class Tx;
class Writeback;

struct FlusherOptions {
  int batch_rows = 256;   // journal rows per batch at most
  int max_in_flight = 6;  // batches in flight at most
  std::chrono::nanoseconds tick = std::chrono::milliseconds(200);
  std::chrono::nanoseconds batch_limit = std::chrono::seconds(60);  // upload and snapshot
  // Told of each outcome the write-back hears of (Writeback's flush error),
  // just before it does: the error of a failed drain, or none for a
  // committed batch. Called on the drain's thread with no lock held; may be
  // empty.
  std::function<void(const std::optional<base::Error>&)> on_outcome;
  // Called once a committed batch's rows have left the journal, before the
  // write-back hears of it (a barrier returns after it), on the drain's
  // thread with no lock held; may be empty.
  std::function<void()> on_committed;
};

class Flusher {
 public:
  // After consecutive failed drains the next waits tick × 2^(n-1), n at
  // most this (3.2 s with the 200 ms tick).
  static constexpr int kMaxBackoffSteps = 5;
  // A tick within this time after the latest "delete" change does nothing.
  static constexpr int64_t kDeleteQuietNs = 100'000'000;
  // The settling delay: quiet time after the latest wake-up; longest wait;
  // longest wait while removals stream in.
  static constexpr int64_t kSettleQuietNs = 20'000'000;
  static constexpr int64_t kSettleMaxNs = 250'000'000;
  static constexpr int64_t kSettleDeleteMaxNs = 2'000'000'000;
  // Settling ends at once at this many pending rows (no recent removal) or
  // staged bytes.
  static constexpr int64_t kSettleRows = 1536;
  static constexpr int64_t kSettleBytes = 134217728;
  // At stop the final flush is tried only for at most this many rows, for
  // at most kFinalFlushLimit.
  static constexpr int64_t kFinalFlushRows = 256;
  static constexpr std::chrono::seconds kFinalFlushLimit{10};
  // Conflicts kept for inspection.
  static constexpr size_t kRecentConflicts = 16;

  // Every pointer must outlive the flusher.
  Flusher(Db* db, Journal* journal, Writeback* wb, api::Source* src, BlobUploader* uploader,
          Env env, FlusherOptions opts = {});
  ~Flusher() { Stop(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Starts the flusher task once (later calls do nothing): releases the
  // claims an earlier run left, then drains without waiting for a tick.
  void Start() EXCLUDES(mu_);
  // Ships a short backlog (at most kFinalFlushRows rows, within
  // kFinalFlushLimit, its result ignored), then ends the task: a drain in
  // flight is cancelled and gives its claims back. Returns when the task has
  // ended. Later calls do nothing.
  void Stop() EXCLUDES(mu_);

  // One drain of the journal; the flusher task's, run directly by tests.
  // Must not run while the task runs.
  void DrainWindow(const base::Context& ctx) EXCLUDES(results_mu_);

  // Conflicts the service reported along with success: how many so far and
  // the latest few, oldest first.
  int64_t ConflictCount() const EXCLUDES(mu_);
  std::vector<api::SnapshotConflict> RecentConflicts() const EXCLUDES(mu_);

 private:
  struct Batch;

  // A batch for the sender pool, with the drain's token.
  struct SendJob {
    Batch* batch = nullptr;
    base::Context drain;
  };

  void StartSenders();
  void Loop();
  // Sets a move the service refused aside in journal_rejected, with the
  // removal of its old name queued with it.
  void SetAsideMove(const Batch& batch, const base::Error& err);
  // The settling delay after a wake-up; false when stopping.
  bool Coalesce();
  // Claims the next batch the window lets through; none when there is none.
  base::Result<std::unique_ptr<Batch>> ClaimBatch(const FlushWindow& window, int64_t max_seq);
  // Moves the row into journal_rejected, uncounts it and logs it; returns
  // its path (none when the row is gone already).
  base::Result<std::optional<std::string>> RejectRow(int64_t seq, std::string_view reason);
  // The folder times a batch of `entries` sends after its rows
  // (Batch::folder_times): one "meta" with the mirror's mtime for each
  // folder a row makes or removes a name in, except folders the batch
  // removes.
  base::Result<std::vector<api::SnapshotEntry>> FolderTimesTx(
      Tx& tx, const std::vector<api::SnapshotEntry>& entries);
  // Sets aside the rows of `batch` that name an object `err` reports lost;
  // the mirror of each such path goes back to what the service holds once
  // no other queued change names the path.
  void SetAsideLost(const base::Context& ctx, const base::Error& err, const Batch& batch);
  // Writes the service's record of `path` into the mirror (removes the path
  // when the service has none), unless journal rows name it.
  base::Status RestoreServiceView(const base::Context& ctx, const std::string& path);
  void Send(Batch* b, const base::Context& drain) EXCLUDES(results_mu_);
  base::Status Commit(Batch& b, const api::SnapshotResult& res) EXCLUDES(mu_);
  void Fail(const base::Error& err);
  void NoteConflicts(const std::vector<api::SnapshotConflict>& conflicts) EXCLUDES(mu_);
  bool Stopping() const { return stop_.Done(); }

  Db* const db_;
  Journal* const journal_;
  Writeback* const wb_;
  api::Source* const src_;
  BlobUploader* const uploader_;
  const Env env_;
  const FlusherOptions opts_;
  // Cancelled by Stop: ends the task, its drain and every batch in flight.
  const base::Context stop_ = base::Context::Background().WithCancel();

  mutable base::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread task_ GUARDED_BY(mu_);
  int64_t conflicts_ GUARDED_BY(mu_) = 0;
  std::deque<api::SnapshotConflict> recent_ GUARDED_BY(mu_);

  base::Mutex results_mu_;    // guards Batch::result of the batches in flight
  base::CondVar results_cv_;  // a result arrived or the drain was cancelled

  // Declared last, so destroyed first: its threads use the members above.
  base::WorkerPool<SendJob> senders_;
};

}  // namespace quorvel::cache
