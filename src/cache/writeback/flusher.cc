#include "cache/writeback/flusher.h"

#include <algorithm>
#include <unordered_set>

#include "api/api_error.h"
#include "base/fan_out.h"
#include "base/time.h"
#include "cache/db/db.h"
#include "cache/mirror/namespace_rows.h"
#include "cache/mirror/node.h"
#include "cache/writeback/batch_commit.h"
#include "cache/writeback/blob_upload.h"
#include "cache/writeback/flush_counters.h"
#include "cache/writeback/journal.h"
#include "cache/writeback/move_on_service.h"
#include "cache/writeback/writeback.h"

namespace quorvel::cache {

namespace {

using Clock = std::chrono::steady_clock;

// The reason recorded for a row set aside because its content is lost.
constexpr std::string_view kLostReason = "staged content lost";

// Entry lookups running at once after a move.
constexpr int kMoveLookups = 32;

// Whether the service, applying `change`, makes or removes a name in the
// folder above its path (and so stamps that folder with the time it
// applies it): every change but one of attributes, and a file's only when
// it makes the file.
bool ChangesParent(const api::SnapshotEntry& change) {
  if (change.kind == "meta") return false;
  if (change.kind == "file") return change.expected_oid && change.expected_oid->empty();
  return true;
}

}  // namespace

// One claimed batch. The sender writes `result` (under results_mu_); the
// rest is the flusher task's.
struct Flusher::Batch {
  std::vector<int64_t> seqs;                // ascending
  std::vector<api::SnapshotEntry> entries;  // the rows' change records, same order
  std::vector<std::string> oids;            // objects to upload, each once
  int64_t total = 0;                        // the rows' staged bytes
  std::vector<WindowKey> keys;              // one per row
  // The times of the folders whose names the rows change, as the mirror
  // showed them when the batch was claimed: sent after the rows, so that
  // the service ends with the times the mount showed (that of the change
  // here, or one set explicitly after it) instead of the time it applied
  // them. Not rows of the journal; their answers are not written back.
  std::vector<api::SnapshotEntry> folder_times;
  // One "move" row, shipped as the service's move (it travels alone).
  bool IsMove() const { return keys.size() == 1 && keys.front().is_move; }
  // Set once by the sender when it is done with the batch (under
  // results_mu_); never changed afterwards.
  std::optional<base::Result<api::SnapshotResult>> result;
};

Flusher::Flusher(Db* db, Journal* journal, Writeback* wb, api::Source* src, BlobUploader* uploader,
                 Env env, FlusherOptions opts)
    : db_(db),
      journal_(journal),
      wb_(wb),
      src_(src),
      uploader_(uploader),
      env_(std::move(env)),
      opts_(opts),
      senders_(opts_.max_in_flight, static_cast<size_t>(opts_.max_in_flight)) {
  FlushCounters::Get();  // the series show in a scrape before the first batch
}

void Flusher::StartSenders() {
  senders_.Start([this](SendJob& job) { Send(job.batch, job.drain); });
}

void Flusher::Start() {
  {
    base::MutexLock l(&mu_);
    if (started_ || stopped_) return;
    started_ = true;
    // The rows were counted when the cache opened; only their claims go.
    if (auto st = wb_->ReleaseClaims(); !st) {
      env_.Logf("quorvel-fs: releasing journal claims: {}", st.error());
    }
    wb_->SetFlusherRunning(true);
    StartSenders();
    task_ = std::thread([this] { Loop(); });
  }
  wb_->Kick();
}

void Flusher::Stop() {
  std::thread task;
  bool started;
  {
    base::MutexLock l(&mu_);
    if (stopped_) return;
    stopped_ = true;
    started = started_;
    task = std::move(task_);
  }
  if (int64_t pending = wb_->counters().pending;
      started && pending > 0 && pending <= kFinalFlushRows) {
    env_.Logf("quorvel-fs: shipping {} queued change(s) before stopping", pending);
    (void)wb_->FlushAll(stop_.WithTimeout(kFinalFlushLimit));
  }
  stop_.Cancel();
  wb_->Kick();
  if (task.joinable()) task.join();
  senders_.Stop();
  if (started) wb_->SetFlusherRunning(false);
}

void Flusher::Loop() {
  Clock::time_point next_tick = Clock::now() + opts_.tick;
  // After a failed drain the next one waits a little longer each time (a
  // barrier's wake-up included), so that a service that failed once is
  // asked again soon, and one that is away is not asked in a tight loop.
  int failures = 0;
  Clock::time_point retry_at = Clock::now();
  bool woken_meanwhile = false;
  int64_t barriers_served = wb_->BarrierStarts();
  auto drain = [&] {
    barriers_served = wb_->BarrierStarts();
    DrainWindow(stop_);
    if (wb_->FlushError()) {
      failures = std::min(failures + 1, kMaxBackoffSteps);
      retry_at = Clock::now() + opts_.tick * (1 << (failures - 1));
    } else {
      failures = 0;
    }
  };
  while (!Stopping()) {
    Clock::time_point now = Clock::now();
    // A barrier that began since the last drain gets its attempt at once.
    if (now < retry_at && wb_->BarrierStarts() == barriers_served) {
      if (wb_->TakeWake(retry_at - now)) woken_meanwhile = true;
      continue;
    }
    if (woken_meanwhile) {
      woken_meanwhile = false;
      drain();
      continue;
    }
    if (now >= next_tick) {
      next_tick = now + opts_.tick;
      // A removal burst still going on is left to settle, unless a barrier
      // waits for it.
      if (base::NowNs() - wb_->LastDeleteNs() >= kDeleteQuietNs || wb_->BarrierWaiting()) {
        drain();
      }
      continue;
    }
    if (!wb_->TakeWake(next_tick - now)) continue;
    if (!Coalesce()) break;
    drain();
  }
}

bool Flusher::Coalesce() {
  const Clock::time_point start = Clock::now();
  Clock::time_point longest = start + std::chrono::nanoseconds(kSettleMaxNs);
  Clock::time_point quiet = start + std::chrono::nanoseconds(kSettleQuietNs);
  bool extended = false;
  for (;;) {
    if (Stopping()) return false;
    if (wb_->BarrierWaiting()) return true;
    Writeback::Counters c = wb_->counters();
    if (c.staged_by >= kSettleBytes) return true;
    const bool removing = base::NowNs() - wb_->LastDeleteNs() < kDeleteQuietNs;
    if (!removing && c.pending >= kSettleRows) return true;
    if (removing && !extended) {
      longest = Clock::now() + std::chrono::nanoseconds(kSettleDeleteMaxNs);
      extended = true;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = std::min(longest, quiet);
    if (now >= until) return true;
    if (wb_->TakeWake(until - now)) {
      if (Stopping()) return false;
      quiet = Clock::now() + std::chrono::nanoseconds(kSettleQuietNs);
    }
  }
}

void Flusher::DrainWindow(const base::Context& parent) {
  StartSenders();  // for a drain run directly, without Start
  const int64_t max_seq = wb_->counters().last_seq;
  const base::Context ctx = parent.WithCancel();
  base::Context::Registration woken = ctx.OnDone([this] {
    base::MutexLock l(&results_mu_);
    results_cv_.SignalAll();
  });
  FlushWindow window;
  std::deque<std::unique_ptr<Batch>> queue;  // claim order
  std::optional<base::Error> failed;         // reported once the claims are back

  for (;;) {
    if (static_cast<int>(queue.size()) < opts_.max_in_flight && !ctx.Done()) {
      auto claimed = ClaimBatch(window, max_seq);
      if (!claimed) {
        failed = claimed.error();
        break;
      }
      if (*claimed) {
        Batch* b = claimed->get();
        window.Add(b->keys);
        queue.push_back(std::move(*claimed));
        // The queue holds max_in_flight jobs, so the push finds room; a
        // stopped pool runs nothing, and the batch is sent here instead.
        if (!senders_.Running() || !senders_.TryPush(SendJob{b, ctx})) Send(b, ctx);
        continue;
      }
    }
    if (ctx.Done()) break;
    if (queue.empty()) {
      // Every row up to max_seq has been shipped, set aside or coalesced away.
      wb_->NoteDrainDone(max_seq);
      ctx.Cancel();
      return;
    }
    Batch& head = *queue.front();
    {
      base::MutexLock l(&results_mu_);
      while (!head.result && !ctx.Done()) results_cv_.Wait(&results_mu_);
      if (!head.result) break;  // cancelled
    }
    if (!*head.result) {
      if (ctx.Done()) break;  // ended by the stop, not a failure of the service
      if (head.IsMove() && api::IsRefused(head.result->error())) {
        SetAsideMove(head, head.result->error());
        window.Remove(head.keys);
        queue.pop_front();
        continue;
      }
      if (head.result->error().Is(ErrStagedContentLost))
        SetAsideLost(ctx, head.result->error(), head);
      failed = head.result->error();
      break;
    }
    if (auto st = Commit(head, **head.result); !st) {
      failed = st.error();
      break;
    }
    window.Remove(head.keys);
    queue.pop_front();
  }

  // Every sender still running sees the cancellation; the claims of the
  // failed batch and of every later one are given back.
  ctx.Cancel();
  {
    base::MutexLock l(&results_mu_);
    for (std::unique_ptr<Batch>& b : queue) {
      while (!b->result) results_cv_.Wait(&results_mu_);
    }
  }
  std::vector<int64_t> seqs;
  for (std::unique_ptr<Batch>& b : queue) seqs.insert(seqs.end(), b->seqs.begin(), b->seqs.end());
  if (auto st = journal_->Unclaim(seqs); !st) {
    env_.Logf("quorvel-fs: releasing journal claims: {}", st.error());
  }
  if (failed) Fail(*failed);
}

void Flusher::Send(Batch* b, const base::Context& drain) {
  FlushCounters::Get().flush_attempts.Inc();
  const base::Context ctx = drain.WithTimeout(opts_.batch_limit);
  base::Result<api::SnapshotResult> res = [&]() -> base::Result<api::SnapshotResult> {
    if (b->IsMove()) {
      const api::SnapshotEntry& m = b->entries.front();
      QV_ASSIGN_OR_RETURN(api::Entry moved,
                          MoveOnService(ctx, *src_, env_, NormalizePath(m.target),
                                        NormalizePath(m.path), /*overwrite=*/true, ""));
      api::SnapshotResult r;
      if (!moved.path.empty()) r.entries.push_back(std::move(moved));
      // What was made here below the folder was named by the service
      // under the old name, which the mirror no longer shows: its entries
      // under the new one give it the service's ids.
      QV_ASSIGN_OR_RETURN(std::vector<std::string> made,
                          PendingPathsAtOrBelow(*db_, NormalizePath(m.path)));
      std::vector<std::optional<api::Entry>> found(made.size());
      QV_TRY(base::FanOut(ctx, made.size(), kMoveLookups,
                          [&](const base::Context& run, size_t k) -> base::Status {
                            QV_ASSIGN_OR_RETURN(found[k], src_->Entry(run, made[k]));
                            return {};
                          }));
      for (std::optional<api::Entry>& e : found) {
        if (e) r.entries.push_back(std::move(*e));
      }
      return r;
    }
    QV_TRY(uploader_->EnsureBlobs(ctx, b->oids));
    std::vector<api::SnapshotEntry> entries = b->entries;
    entries.insert(entries.end(), b->folder_times.begin(), b->folder_times.end());
    return ApplyBatch(ctx, *src_, std::move(entries));
  }();
  ctx.Cancel();
  base::MutexLock l(&results_mu_);
  b->result = std::move(res);
  results_cv_.SignalAll();
}

base::Result<std::unique_ptr<Flusher::Batch>> Flusher::ClaimBatch(const FlushWindow& window,
                                                                  int64_t max_seq) {
  for (;;) {
    auto b = std::make_unique<Batch>();
    std::optional<std::pair<int64_t, std::string>> unparsable;
    {
      QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
      QV_ASSIGN_OR_RETURN(std::vector<Journal::Candidate> cands,
                          journal_->CandidatesTx(tx, max_seq, opts_.batch_rows));
      std::unordered_set<std::string> seen;
      std::unordered_set<std::string> batch_paths;
      std::unordered_set<std::string> link_targets;
      for (Journal::Candidate& c : cands) {
        auto entry = api::DecodeJson<api::SnapshotEntry>(c.payload);
        if (!entry) {
          // The batch ends before it; alone, it is set aside below.
          if (b->seqs.empty()) unparsable.emplace(c.seq, entry.error().message());
          break;
        }
        WindowKey key;
        key.path = NormalizePath(entry->path);
        key.is_delete = entry->kind == "delete";
        if (entry->kind == "link" && !entry->target.empty())
          key.target = NormalizePath(entry->target);
        key.is_move = entry->kind == "move";
        if (key.is_move && !b->seqs.empty()) break;  // a move travels alone
        // A link to a path the batch changes already starts a batch of its
        // own: a batch the service applied before a crash is sent again,
        // and its earlier change (a removal of the name) would undo what
        // the link made while the link finds its target gone.
        if (entry->kind == "link" && batch_paths.contains(key.path)) break;
        // Nor does anything but a removal of a link's target join its batch:
        // sent again, the link would find the new file under that name.
        if (!key.is_delete && link_targets.contains(key.path)) break;
        if (window.Blocks(key)) break;
        batch_paths.insert(key.path);
        if (!key.target.empty()) link_targets.insert(key.target);
        b->seqs.push_back(c.seq);
        b->entries.push_back(std::move(*entry));
        b->total += c.size;
        b->keys.push_back(std::move(key));
        if (c.oid && !c.oid->empty() && seen.insert(*c.oid).second) b->oids.push_back(*c.oid);
        if (b->IsMove()) break;
      }
      if (b->seqs.empty()) {
        QV_TRY(tx.Commit());
      } else {
        if (!b->IsMove()) {
          QV_ASSIGN_OR_RETURN(b->folder_times, FolderTimesTx(tx, b->entries));
        }
        QV_ASSIGN_OR_RETURN(std::vector<std::string> chunks, journal_->ClaimTx(tx, b->seqs));
        for (std::string& oid : chunks) {
          if (seen.insert(oid).second) b->oids.push_back(std::move(oid));
        }
        QV_TRY(tx.Commit());
        return b;
      }
    }
    if (!unparsable) return std::unique_ptr<Batch>();
    QV_TRY(RejectRow(unparsable->first, "unparsable change record: " + unparsable->second));
  }
}

base::Result<std::vector<api::SnapshotEntry>> Flusher::FolderTimesTx(
    Tx& tx, const std::vector<api::SnapshotEntry>& entries) {
  std::vector<std::string> folders;
  std::vector<std::string> removed;  // folders the batch takes away
  for (const api::SnapshotEntry& e : entries) {
    const std::string path = NormalizePath(e.path);
    if (e.kind == "delete") removed.push_back(path);
    if (!ChangesParent(e)) continue;
    std::string parent = SplitPath(path).first;
    if (!parent.empty() && std::ranges::find(folders, parent) == folders.end())
      folders.push_back(std::move(parent));
  }
  std::vector<api::SnapshotEntry> out;
  for (const std::string& folder : folders) {
    if (std::ranges::any_of(removed, [&](const std::string& r) { return AtOrBelow(folder, r); }))
      continue;
    QV_ASSIGN_OR_RETURN(std::optional<int64_t> mtime, FolderMtimeTx(tx, folder));
    if (!mtime || *mtime == 0) continue;
    api::SnapshotEntry times;
    times.path = folder;
    times.kind = "meta";
    times.mtime = Rfc3339(*mtime);
    out.push_back(std::move(times));
  }
  return out;
}

base::Result<std::optional<std::string>> Flusher::RejectRow(int64_t seq, std::string_view reason) {
  std::optional<RemovedRow> row;
  {
    QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
    QV_ASSIGN_OR_RETURN(row, journal_->RejectTx(tx, seq, reason, env_.Now()));
    QV_TRY(tx.Commit([&] {
      if (row) wb_->NoteRowsSetAside(Writeback::FlushedRows{{row->path}, row->size, seq});
    }));
  }
  if (row) {
    FlushCounters::Get().rejected_rows.Inc();
    env_.Logf("quorvel-fs: journal row {} ({}) set aside in journal_rejected: {}", seq, row->path,
              reason);
    return std::optional<std::string>(row->path);
  }
  return std::optional<std::string>();
}

void Flusher::SetAsideLost(const base::Context& ctx, const base::Error& err, const Batch& batch) {
  const StagedContentLost* lost = err.As<StagedContentLost>();
  if (!lost) return;
  std::vector<int64_t> seqs;
  {
    auto tx = db_->Begin();
    if (!tx) return;
    for (const StagedContentLost::Object& o : lost->objects) {
      auto named = journal_->SeqsNamingTx(*tx, batch.seqs, o.oid);
      if (!named) return;
      seqs.insert(seqs.end(), named->begin(), named->end());
    }
  }
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  std::vector<std::string> paths;
  for (int64_t seq : seqs) {
    auto path = RejectRow(seq, kLostReason);
    if (!path) {
      env_.Logf("quorvel-fs: setting journal row {} aside: {}", seq, path.error());
    } else if (*path && std::find(paths.begin(), paths.end(), **path) == paths.end()) {
      paths.push_back(**path);
    }
  }
  for (const std::string& path : paths) {
    if (auto st = RestoreServiceView(ctx, path); !st) {
      env_.Logf("quorvel-fs: restoring {} after lost content: {}", path, st.error());
    }
  }
}

void Flusher::SetAsideMove(const Batch& batch, const base::Error& err) {
  // The removal of the old name queued with the move goes with it: the
  // service keeps the folder where it was, and nothing of it is removed.
  const int64_t seq = batch.seqs.front();
  const std::string reason = "the service refused the move: " + err.message();
  std::vector<int64_t> aside = {seq};
  if (auto next = journal_->RowAfterMove(seq, NormalizePath(batch.entries.front().target)); next) {
    if (*next) aside.push_back(**next);
  }
  for (int64_t s : aside) {
    if (auto st = RejectRow(s, reason); !st) {
      env_.Logf("quorvel-fs: setting journal row {} aside: {}", s, st.error());
    }
  }
  env_.Logf("quorvel-fs: the move of {} to {} was refused ({}); the service keeps it at {}",
            batch.entries.front().target, batch.entries.front().path, err.message(),
            batch.entries.front().target);
}

base::Status Flusher::RestoreServiceView(const base::Context& ctx, const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::optional<api::Entry> held, src_->Entry(ctx, path));
  QV_ASSIGN_OR_RETURN(Tx tx, db_->Begin());
  // A change queued meanwhile keeps the mirror's view.
  QV_ASSIGN_OR_RETURN(int64_t queued, journal_->CountOfPathTx(tx, path));
  if (queued > 0) return {};
  if (held) {
    QV_TRY(ReconcileTx(tx, env_.Now(), *held));
  } else {
    // The file never reached the service: it goes, as the service has it.
    QV_TRY(DropPathTx(tx, path));
  }
  return tx.Commit();
}

base::Status Flusher::Commit(Batch& b, const api::SnapshotResult& res) {
  // The answers for the folders whose times were sent along are left out
  // (unless a row names them): the mirror may show a later change of them
  // already.
  std::vector<api::Entry> answers;
  for (const api::Entry& e : res.entries) {
    const std::string path = NormalizePath(e.path);
    const bool times_only =
        std::ranges::any_of(b.folder_times, [&](const auto& t) { return t.path == path; }) &&
        std::ranges::none_of(b.keys, [&](const WindowKey& k) { return k.path == path; });
    if (!times_only) answers.push_back(e);
  }
  QV_TRY(CommitFlushed(*db_, *journal_, b.seqs, answers, env_.Now()));
  Writeback::FlushedRows rows;
  for (const WindowKey& k : b.keys) rows.paths.push_back(k.path);
  rows.bytes = b.total;
  rows.last_seq = b.seqs.back();
  if (opts_.on_outcome) opts_.on_outcome(std::nullopt);
  if (opts_.on_committed) opts_.on_committed();
  wb_->NoteBatchCommitted(rows);
  NoteConflicts(res.conflicts);
  return {};
}

void Flusher::NoteConflicts(const std::vector<api::SnapshotConflict>& conflicts) {
  if (conflicts.empty()) return;
  FlushCounters::Get().conflicts.Inc(conflicts.size());
  {
    base::MutexLock l(&mu_);
    for (const api::SnapshotConflict& c : conflicts) {
      conflicts_++;
      recent_.push_back(c);
      if (recent_.size() > kRecentConflicts) recent_.pop_front();
    }
  }
  for (const api::SnapshotConflict& c : conflicts) {
    env_.Logf("quorvel-fs: flush conflict (change not applied): {}: {}", c.path, c.reason);
  }
}

void Flusher::Fail(const base::Error& err) {
  FlushCounters::Get().flush_failures.Inc();
  if (opts_.on_outcome) opts_.on_outcome(err);
  wb_->NoteFlushAttempt(err);
  env_.Logf("quorvel-fs: flush error (will retry): {}", err);
}

int64_t Flusher::ConflictCount() const {
  base::MutexLock l(&mu_);
  return conflicts_;
}

std::vector<api::SnapshotConflict> Flusher::RecentConflicts() const {
  base::MutexLock l(&mu_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace quorvel::cache
