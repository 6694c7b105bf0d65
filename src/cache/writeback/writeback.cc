#include "cache/writeback/writeback.h"

#include "base/time.h"
#include "cache/db/db.h"
#include "cache/mirror/local_rows.h"
#include "cache/mirror/node.h"
#include "cache/writeback/journal.h"

namespace quorvel::cache {

const base::Error ErrNoFlusher = base::Error::Sentinel("cache: no flusher to send the journal");

Writeback::Writeback(Db* db, Journal* journal, Env env, WritebackMarks marks,
                     std::function<int64_t()> sys_now)
    : db_(db),
      journal_(journal),
      env_(std::move(env)),
      marks_(marks),
      sys_now_(sys_now ? std::move(sys_now) : std::function<int64_t()>(base::NowNs)) {}

base::Status Writeback::Enqueue(const base::Context& ctx, const api::SnapshotEntry& change,
                                int64_t size, const ApplyFn& apply,
                                std::span<const std::string> chunk_oids) {
  const Queued one[] = {{&change, size, chunk_oids}};
  return EnqueueAll(ctx, one, apply);
}

base::Status Writeback::NoteInodeChange(Tx& tx, const api::SnapshotEntry& change,
                                        std::optional<int64_t> appended) {
  // The inode whose content, attributes or names the change alters: a
  // link's target's, the one a name of several is removed from; creations
  // make inodes of their own, and the last name's removal takes its inode.
  std::string subject;
  if (change.kind == "link") {
    subject = NormalizePath(change.target);
  } else if (change.kind == "file" || change.kind == "meta") {
    subject = NormalizePath(change.path);
  } else if (change.kind == "delete") {
    subject = NormalizePath(change.path);
    QV_ASSIGN_OR_RETURN(bool others, HasOtherNameTx(tx, subject));
    if (!others) return {};
  } else {
    return {};
  }
  // Folded into a row: the path's last one.
  int64_t seq = appended.value_or(0);
  if (!appended) {
    QV_ASSIGN_OR_RETURN(seq, journal_->LastSeqOfPathTx(tx, NormalizePath(change.path)));
  }
  if (seq == 0) return {};  // folded away with the rows it undid
  return NoteInodeChangeTx(tx, subject, seq);
}

base::Status Writeback::EnqueueAll(const base::Context& ctx, std::span<const Queued> changes,
                                   const ApplyFn& apply) {
  // Before the database is touched, so that a background answer whose
  // request went out earlier is not applied over this change.
  NoteMutation();
  for (const Queued& q : changes) {
    if (q.change->kind == "delete") last_delete_ns_.store(sys_now_(), std::memory_order_release);
  }

  struct Added {
    std::string path, parent;
    int64_t seq = 0;
    int64_t size = 0;
  };
  std::vector<CoalesceOutcome> outcomes;
  std::vector<Added> added;
  bool over_high = false;
  {
    QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
    // Each change is folded in and its row appended before the next one is
    // folded, so that a later change sees an earlier one (a removal sees
    // the link that still needs its path). The mirror change runs last: the
    // folding reads the mirror as it was before.
    for (const Queued& q : changes) {
      QV_ASSIGN_OR_RETURN(CoalesceOutcome co, journal_->CoalesceTx(tx, *q.change));
      std::optional<int64_t> appended;
      if (co.insert) {
        const std::string path = NormalizePath(q.change->path);
        NewJournalRow row;
        row.path = path;
        row.parent = SplitPath(path).first;
        row.kind = co.store.kind;
        if (co.store.kind == "file" && !co.store.oid.empty()) row.oid = co.store.oid;
        if ((co.store.kind == "link" || co.store.kind == "move") && !co.store.target.empty())
          row.target = NormalizePath(co.store.target);
        row.size = q.size;
        row.payload = api::EncodeJson(co.store);
        row.created_ns = env_.Now();
        QV_ASSIGN_OR_RETURN(int64_t seq, journal_->InsertTx(tx, row, q.chunk_oids));
        added.push_back(Added{row.path, row.parent, seq, row.size});
        appended = seq;
      }
      QV_TRY(NoteInodeChange(tx, *q.change, appended));
      outcomes.push_back(std::move(co));
    }
    if (apply) QV_TRY(apply(tx));
    // The counters follow the commits in their order: counted before the
    // connection is given back, a row can never be dropped by a later change
    // before the change that added it has pinned its path.
    QV_TRY(tx.Commit([&] {
      base::MutexLock l(&mu_);
      for (const CoalesceOutcome& co : outcomes) {
        for (const RemovedRow& r : co.removed) {
          pending_--;
          staged_by_ -= r.size;
          UnpinLocked(r.path);
          UnpinLocked(r.parent);
        }
      }
      for (const Added& a : added) {
        pending_++;
        staged_by_ += a.size;
        if (a.seq > last_seq_) last_seq_ = a.seq;
        PinLocked(a.path);
        PinLocked(a.parent);
      }
      over_high = pending_ >= marks_.high_rows || staged_by_ >= marks_.high_bytes;
      cond_.SignalAll();
    }));
  }
  Kick();
  if (over_high) Backpressure(ctx);
  return {};
}

base::Status Writeback::LoadFromJournal() {
  QV_ASSIGN_OR_RETURN(std::vector<Journal::RowSummary> rows, journal_->Summaries());
  base::MutexLock l(&mu_);
  for (const Journal::RowSummary& r : rows) {
    pending_++;
    staged_by_ += r.size;
    if (r.seq > last_seq_) last_seq_ = r.seq;
    PinLocked(r.path);
    PinLocked(r.parent);
  }
  cond_.SignalAll();
  return {};
}

bool Writeback::AboveLowLocked() const {
  return pending_ > marks_.low_rows || staged_by_ > marks_.low_bytes;
}

void Writeback::Backpressure(const base::Context& ctx) {
  // The caller's end wakes the wait below; registered before mu_ is taken
  // (the callback takes it, and the registration's end waits for it).
  base::Context::Registration woken = ctx.OnDone([this] {
    base::MutexLock l(&mu_);
    cond_.SignalAll();
  });
  base::MutexLock l(&mu_);
  waiters_++;
  while (AboveLowLocked()) {
    if (flush_err_ || stopping_ || ctx.Done()) break;
    Kick();
    cond_.Wait(&mu_);
  }
  waiters_--;
  cond_.SignalAll();
}

void Writeback::Kick() {
  if (!wake_queued_.exchange(true, std::memory_order_acq_rel)) wake_.release();
}

bool Writeback::TakeWake(std::chrono::nanoseconds timeout) {
  if (!wake_.try_acquire_for(timeout)) return false;
  wake_queued_.store(false, std::memory_order_release);
  return true;
}

void Writeback::Stop() {
  base::MutexLock l(&mu_);
  stopping_ = true;
  cond_.SignalAll();
}

void Writeback::Pin(std::string_view path) {
  std::string p = NormalizePath(path);
  base::MutexLock l(&mu_);
  PinLocked(p);
}

void Writeback::Unpin(std::string_view path) {
  std::string p = NormalizePath(path);
  base::MutexLock l(&mu_);
  UnpinLocked(p);
  cond_.SignalAll();
}

void Writeback::PinLocked(const std::string& normal_path) { pins_[normal_path]++; }

void Writeback::UnpinLocked(const std::string& normal_path) {
  auto it = pins_.find(normal_path);
  if (it == pins_.end()) return;
  if (it->second <= 1) {
    pins_.erase(it);
  } else {
    it->second--;
  }
}

bool Writeback::Pinned(std::string_view path) const { return PinCount(path) > 0; }

int64_t Writeback::PinCount(std::string_view path) const {
  std::string p = NormalizePath(path);
  base::MutexLock l(&mu_);
  auto it = pins_.find(p);
  return it == pins_.end() ? 0 : it->second;
}

void Writeback::NoteMutation() {
  last_mut_ns_.store(sys_now_(), std::memory_order_release);
  mut_gen_.fetch_add(1, std::memory_order_acq_rel);
}

bool Writeback::IdleForRefresh() const {
  base::MutexLock l(&mu_);
  if (pending_ != 0) return false;
  return sys_now_() - last_mut_ns_.load(std::memory_order_acquire) > kRefreshQuietNs;
}

int Writeback::Pending() const {
  base::MutexLock l(&mu_);
  return static_cast<int>(pending_);
}

Writeback::Counters Writeback::counters() const {
  base::MutexLock l(&mu_);
  return Counters{pending_, staged_by_, last_seq_};
}

int Writeback::BackpressureWaiters() const {
  base::MutexLock l(&mu_);
  return waiters_;
}

}  // namespace quorvel::cache
