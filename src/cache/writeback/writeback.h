// cache/writeback: local changes on their way to the service. The durable
// journal and its coalescing rules (journal.h, coalesce.h), the write-back
// object that admits changes and waits at barriers (this file), and the
// flusher that ships the journal in batches: its window, uploads of content
// and the commit of each batch (flusher.h, flush_window.h, blob_upload.h,
// batch_commit.h).
//
// Writeback: the cache's write-back object. Local changes reach the service
// through its journal: Enqueue folds a change into the queued rows of its
// path (coalesce.h), runs the caller's mirror change and appends the row, all
// in one transaction, then counts the row and pins its path. The flusher
// (flusher.h) ships the journal and reports here what it committed; the
// flush barriers (FlushAll, FlushPath, WaitFor) wait for its watermark.
// Without a running flusher a barrier fails whenever rows are queued.
//
// Besides that it offers the rest of the cache, through LocalChanges, three
// small services:
//
//   * pins: a path with an unflushed journal row, the parent directory of
//     such a path, and a path open for writing are pinned; the mirror trusts
//     itself for a pinned path and never asks the service about it;
//   * the mutation generation: every local change calls NoteMutation()
//     before it touches the database, and a background answer from the
//     service is applied only when Gen() has not moved since its request was
//     sent, so it never overwrites a local change;
//   * IdleForRefresh(): whether background revalidation may run at all.
//
// Lock order: the write-handle lock, then the database transaction, then
// mu_. mu_ is always the innermost lock and no database statement runs while
// it is held. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/db/env.h"
#include "cache/mirror/local_changes.h"

namespace quorvel::cache {

class Db;
class Journal;
class Tx;

// "cache: no flusher to send the journal": a flush barrier found queued
// rows while nothing ships them. Compare with Error::Is.
extern const base::Error ErrNoFlusher;

// The journal's size limits. An Enqueue that leaves the journal at a high
// mark (rows or staged bytes) holds its caller until the journal is back to
// both low marks.
struct WritebackMarks {
  int64_t high_rows = 32768;
  int64_t high_bytes = 268435456;  // 256 MiB
  int64_t low_rows = 16384;
  int64_t low_bytes = 134217728;  // 128 MiB
};

class Writeback : public LocalChanges {
 public:
  // Failed attempts a barrier sits through when the service did not
  // answer; after as many in a row, a barrier fails at once.
  static constexpr int kBarrierTries = 3;
  // How long after the latest local mutation background refreshes wait.
  static constexpr int64_t kRefreshQuietNs = 1'500'000'000;

  // The counters, as one consistent reading.
  struct Counters {
    int64_t pending = 0;    // rows not yet accepted by the service
    int64_t staged_by = 0;  // sum of those rows' sizes
    int64_t last_seq = 0;   // highest seq written
  };

  // The mirror change of an Enqueue, run inside its transaction.
  using ApplyFn = std::function<base::Status(Tx&)>;

  // `db` and `journal` must outlive the write-back; `env` gives the stamps
  // of journal rows. `sys_now` gives the system clock's Unix nanoseconds
  // (the mutation times are not the cache's clock); tests may replace it.
  Writeback(Db* db, Journal* journal, Env env, WritebackMarks marks = WritebackMarks{},
            std::function<int64_t()> sys_now = nullptr);
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  // Queues one local change. In one transaction: coalesces it with the
  // queued rows of its path, appends the row the change still needs, with
  // one journal_blobs row per id of `chunk_oids` (the chunks of a chunked
  // file, which eviction then spares), and runs `apply` (when given).
  // `size` is the staged content's length of a file change, else 0. After
  // the commit, still holding the connection so that they follow the
  // commits in order, the counters and pins follow the rows deleted and
  // added; then the flusher is woken. Any failure (of the database, of `apply`) rolls
  // everything back and is returned unchanged: journal, mirror, counters
  // and pins stay as they were. The mutation generation moves before the
  // database is touched, also when the change then fails. Blocks in
  // Backpressure when the change leaves the journal at a high mark, until
  // `ctx` ends at the latest (the change is in by then either way).
  // Called without mu_ and outside any transaction of the calling thread.
  base::Status Enqueue(const base::Context& ctx, const api::SnapshotEntry& change, int64_t size,
                       const ApplyFn& apply, std::span<const std::string> chunk_oids = {})
      EXCLUDES(mu_);
  // One change of an EnqueueAll.
  struct Queued {
    const api::SnapshotEntry* change;
    int64_t size = 0;
    std::span<const std::string> chunk_oids = {};
  };
  // Enqueue of several changes in one transaction: each is folded into the
  // rows of its path in turn, then `apply` runs, then the rows still needed
  // are appended in the given order (so the changes name different paths).
  // All or nothing, as for Enqueue.
  base::Status EnqueueAll(const base::Context& ctx, std::span<const Queued> changes,
                          const ApplyFn& apply) EXCLUDES(mu_);

  // Counts and pins every row the journal holds (claimed or not), as left
  // by an earlier run. Called once by Cache::Open before anything is
  // enqueued, so that lookups, listings and seeding leave those paths as the
  // mirror has them from the start; the flusher does not count them again.
  base::Status LoadFromJournal() EXCLUDES(mu_);

  // Blocks while the journal is above a low mark, unless a flush error
  // stands, the write-back is stopping or `ctx` ends; wakes the flusher
  // meanwhile.
  void Backpressure(const base::Context& ctx) EXCLUDES(mu_);

  // Asks the flusher to look at the journal: a queue of one wake-up; a
  // wake-up that finds it full is dropped. Never blocks, takes no lock.
  void Kick();
  // The flusher's side: takes the queued wake-up, waiting for one at most
  // `timeout`; false when none came.
  bool TakeWake(std::chrono::nanoseconds timeout);

  // Flush barriers. FlushAll waits until every change queued before the
  // call has been accepted by the service: it wakes the flusher and waits
  // for the watermark to reach the last seq written at the call. It returns
  // the error of a flush attempt that failed after the wait began with a
  // refusal, or after kBarrierTries attempts failed for want of an answer
  // (the flusher tries again meanwhile); the error of one more failed
  // attempt when the service could not be reached at all in the last
  // kBarrierTries attempts; the
  // token's error when it ends first; and no error at once when the target
  // is reached already (even while an older flush error stands). Without a
  // running flusher: no error when the journal is empty, else ErrNoFlusher
  // (wrapped with the count of queued rows). Changes queued after the call
  // are not waited for; a barrier never changes the journal.
  base::Status FlushAll(const base::Context& ctx) EXCLUDES(mu_);
  // The same wait: the path does not narrow it (every change queued before
  // the call is waited for).
  base::Status FlushPath(const base::Context& ctx, std::string_view path) EXCLUDES(mu_);
  // Waits as FlushAll does, but only for the rows that a change made on the
  // service at these places must follow (Journal::LastSeqTouching): rows
  // queued before them ship too, rows after them are not waited for. No
  // wait when none is queued.
  base::Status FlushTouching(const base::Context& ctx, std::span<const std::string> paths,
                             std::span<const std::string> subtrees, bool links) EXCLUDES(mu_);
  // Waits for the watermark to reach `target` as FlushAll does.
  base::Status WaitFor(const base::Context& ctx, int64_t target) EXCLUDES(mu_);

  // The flusher's reports.
  // The flusher runs (barriers wait for it) or has stopped.
  void SetFlusherRunning(bool running) EXCLUDES(mu_);
  // Releases claims left by an earlier run. The counters and pins of those
  // rows were counted by LoadFromJournal already and stay as they are.
  base::Status ReleaseClaims();
  // A failed attempt (`err`), or a successful one (none), which clears a
  // standing error. Counts the attempt and wakes the waiters.
  void NoteFlushAttempt(std::optional<base::Error> err) EXCLUDES(mu_);
  // A committed batch: its rows (their normalised paths, one each), their
  // staged bytes and its last seq. Uncounts and unpins the rows, moves the
  // watermark, clears the flush error, counts the attempt.
  struct FlushedRows {
    std::vector<std::string> paths;
    int64_t bytes = 0;
    int64_t last_seq = 0;
  };
  void NoteBatchCommitted(const FlushedRows& rows) EXCLUDES(mu_);
  // Rows that left the journal without reaching the service (set aside):
  // uncounted and unpinned like committed ones, without touching the error.
  void NoteRowsSetAside(const FlushedRows& rows) EXCLUDES(mu_);
  // A drain found every row up to `max_seq` shipped: the watermark moves
  // there, the attempt is counted.
  void NoteDrainDone(int64_t max_seq) EXCLUDES(mu_);
  // The watermark: every row up to it has been accepted or coalesced away.
  int64_t FlushedSeq() const EXCLUDES(mu_);
  int64_t Attempts() const EXCLUDES(mu_);
  std::optional<base::Error> FlushError() const EXCLUDES(mu_);
  // Marks the write-back as stopping: waiters in Backpressure return.
  void Stop() EXCLUDES(mu_);

  // Adds or removes one pin on the path (normalised here). Unpin of a count
  // of 1 or less removes the path; it also wakes waiters on cond_.
  void Pin(std::string_view path) EXCLUDES(mu_);
  void Unpin(std::string_view path) EXCLUDES(mu_);
  // The same for a caller that holds mu_ (no broadcast); the path is
  // normalised already.
  void PinLocked(const std::string& normal_path) REQUIRES(mu_);
  void UnpinLocked(const std::string& normal_path) REQUIRES(mu_);

  // LocalChanges.
  bool Pinned(std::string_view path) const override EXCLUDES(mu_);
  void NoteMutation() override;
  int64_t Gen() const override { return mut_gen_.load(std::memory_order_acquire); }
  // True when no journal row is unflushed and the latest local mutation is
  // more than kRefreshQuietNs in the past.
  bool IdleForRefresh() const override EXCLUDES(mu_);

  // Journal rows counted as not yet accepted by the service.
  int Pending() const EXCLUDES(mu_);
  Counters counters() const EXCLUDES(mu_);
  // The pin count of the path (normalised here); 0 when unpinned.
  int64_t PinCount(std::string_view path) const EXCLUDES(mu_);
  // Whether a flush barrier (FlushAll, FlushPath) is waiting now: the
  // flusher then ships at once instead of letting a burst settle, as a
  // waiting fsync gains nothing from more batching.
  bool BarrierWaiting() const EXCLUDES(mu_);
  // How many barrier waits have begun: the flusher skips its wait after a
  // failure for a barrier that began since its last drain.
  int64_t BarrierStarts() const EXCLUDES(mu_);
  // Callers blocked in Backpressure right now.
  int BackpressureWaiters() const EXCLUDES(mu_);
  // System-clock time of the latest "delete" change, 0 before the first.
  int64_t LastDeleteNs() const { return last_delete_ns_.load(std::memory_order_acquire); }

 private:
  // Notes on the inode a change is made to the row that holds it now
  // (NoteInodeChangeTx), before the mirror runs the change: `appended`,
  // the row the change was appended as, or else the row it was folded into.
  base::Status NoteInodeChange(Tx& tx, const api::SnapshotEntry& change,
                               std::optional<int64_t> appended);
  bool AboveLowLocked() const REQUIRES(mu_);
  // WaitFor's wait once the flusher was asked to run.
  base::Status WaitLocked(const base::Context& ctx, int64_t target) REQUIRES(mu_);
  void UncountLocked(const FlushedRows& rows) REQUIRES(mu_);

  Db* const db_;
  Journal* const journal_;
  const Env env_;
  const WritebackMarks marks_;
  const std::function<int64_t()> sys_now_;

  mutable base::Mutex mu_;  // innermost lock; guards the fields below
  base::CondVar cond_;      // broadcast when counters, pins, the error or stopping change
  std::unordered_map<std::string, int64_t> pins_ GUARDED_BY(mu_);  // counts > 0 only
  int64_t pending_ GUARDED_BY(mu_) = 0;
  int64_t staged_by_ GUARDED_BY(mu_) = 0;
  int64_t last_seq_ GUARDED_BY(mu_) = 0;
  int64_t flushed_seq_ GUARDED_BY(mu_) = 0;
  bool flusher_running_ GUARDED_BY(mu_) = false;
  std::optional<base::Error> flush_err_ GUARDED_BY(mu_);
  int64_t attempts_ GUARDED_BY(mu_) = 0;
  int64_t failures_ GUARDED_BY(mu_) = 0;         // consecutive failed attempts
  int64_t failed_attempts_ GUARDED_BY(mu_) = 0;  // every failed attempt
  int64_t barrier_starts_ GUARDED_BY(mu_) = 0;   // waits begun in WaitFor
  bool stopping_ GUARDED_BY(mu_) = false;
  int waiters_ GUARDED_BY(mu_) = 0;
  int barriers_ GUARDED_BY(mu_) = 0;  // callers waiting in WaitFor

  // The wake-up queue of capacity one, lock-free so that Kick may run under
  // mu_: `wake_queued_` is set by the Kick that fills the queue, which alone
  // releases `wake_`; the taker clears it after acquiring.
  std::atomic<bool> wake_queued_{false};
  std::binary_semaphore wake_{0};

  std::atomic<int64_t> last_mut_ns_{0};     // system clock, Unix ns
  std::atomic<int64_t> last_delete_ns_{0};  // system clock, Unix ns
  std::atomic<int64_t> mut_gen_{0};
};

}  // namespace quorvel::cache
