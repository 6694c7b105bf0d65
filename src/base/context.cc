#include "base/context.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace quorvel::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  ~State();

  Mutex mu;
  CondVar cv;  // the context ended, or a callback finished
  std::optional<Error> err GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  uint64_t running_id GUARDED_BY(mu) = 0;  // callback being run, 0 when none
  std::thread::id running_thread GUARDED_BY(mu);
  // Set before the state is shared with any other thread, then immutable.
  std::optional<Clock::time_point> deadline;
  uint64_t timer_id = 0;          // this context's deadline timer entry, 0 when none
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline()
  // Set once while the child is being made; only the destructor touches it later.
  Registration parent_reg;  // unregisters from the parent on destruction

  bool PastDeadline() const { return deadline && Clock::now() >= *deadline; }
  // The error the context ends with. A passed deadline wins over a later
  // cancel, so that Err() never changes once it has reported the deadline.
  void Finish(const Error& e) EXCLUDES(mu);
  // The error once ended (it never changes then), else nullopt.
  std::optional<Error> Ended() EXCLUDES(mu) {
    MutexLock l(&mu);
    return err;
  }
};

namespace {

// One thread ends every context whose deadline passes, so that waiters and
// OnDone callbacks see the expiry without polling. A context removes its
// entry when it ends early or is destroyed, so the timer holds only live,
// pending deadlines; it is woken only when a new deadline is the earliest
// and comes before the time it sleeps until. (Short-lived contexts with equal limits, one per
// filesystem operation, thus never wake it: each new deadline lies after the
// one it already waits for.)
//
// Lock order: a context's State::mu may be held when taking mu_; the timer
// never takes a State::mu (nor drops the last reference to a State) while
// holding mu_.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  // The timer object is never destroyed, so contexts destroyed during static
  // destruction may still remove their entries; its thread is stopped and
  // joined at exit (StopAtExit), before the statics made earlier go away.
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void Add(const Key& key, std::weak_ptr<Context::State> s) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    const bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(s));
    if (!started_ && !stopping_) {
      // After StopAtExit no thread starts again: Err() still reports a
      // passed deadline by the clock.
      started_ = true;
      owner_pid_ = ::getpid();
      thread_ = std::thread([this] { Run(); });
      std::atexit([] { Get().StopAtExit(); });
    }
    if (earliest && key.first < wake_at_) {
      wakeups_++;
      cv_.Signal();
    }
  }

  void Remove(const Key& key) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    entries_.erase(key);
  }

  internal::DeadlineTimerStats Stats() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return {entries_.size(), wakeups_};
  }

  // Ends the thread and joins it. Runs from atexit: it waits at most for a
  // callback the thread is running. It does not join from the timer thread
  // itself (a callback that calls exit), nor in a forked child, which has
  // no timer thread.
  void StopAtExit() EXCLUDES(mu_) {
    std::thread t;
    {
      MutexLock l(&mu_);
      stopping_ = true;
      cv_.Signal();
      if (owner_pid_ != ::getpid() || thread_.get_id() == std::this_thread::get_id()) return;
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

  void SetPaused(bool paused) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    paused_ = paused;
    cv_.Signal();
  }

 private:
  void Run() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    for (;;) {
      if (stopping_) return;
      if (entries_.empty() || paused_) {
        wake_at_ = Context::Clock::time_point::max();
        cv_.Wait(&mu_);
        continue;
      }
      auto it = entries_.begin();
      auto when = it->first.first;
      if (Context::Clock::now() < when) {
        wake_at_ = when;
        cv_.WaitUntil(&mu_, when);
        continue;
      }
      std::shared_ptr<Context::State> s = it->second.lock();
      entries_.erase(it);
      if (s) {
        l.Unlock();
        s->Finish(ErrDeadlineExceeded);
        s.reset();  // may destroy the state, which takes mu_
        l.Lock();
      }
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_ GUARDED_BY(mu_);
  uint64_t wakeups_ GUARDED_BY(mu_) = 0;
  // When the timer thread wakes by itself next; max while it waits for a
  // first entry (or has not started).
  Context::Clock::time_point wake_at_ GUARDED_BY(mu_) = Context::Clock::time_point::max();
  bool started_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;  // at exit: the thread ends, none starts again
  std::thread thread_ GUARDED_BY(mu_);
  pid_t owner_pid_ GUARDED_BY(mu_) = 0;  // the process that started the thread
};

std::atomic<uint64_t> next_timer_id{1};

}  // namespace

Context::State::~State() {
  if (timer_id != 0) DeadlineTimer::Get().Remove({*deadline, timer_id});
}

void Context::State::Finish(const Error& e) {
  MutexLock l(&mu);
  if (err) return;
  err = PastDeadline() ? ErrDeadlineExceeded : e;
  cv.SignalAll();
  if (timer_id != 0) DeadlineTimer::Get().Remove({*deadline, timer_id});
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    auto fn = std::move(it->second);
    callbacks.erase(it);
    l.Unlock();
    fn();
    l.Lock();
    running_id = 0;
    cv.SignalAll();
  }
}

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::WithCancel() const { return Child(state_->deadline, false); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  if (state_->deadline && *state_->deadline <= deadline) return Child(state_->deadline, false);
  return Child(deadline, true);
}

Context Context::Child(std::optional<Clock::time_point> deadline, bool own_deadline) const {
  auto s = std::make_shared<State>();
  s->deadline = deadline;
  s->parent = state_;
  bool expired = own_deadline && s->PastDeadline();
  if (own_deadline && !expired) {
    s->timer_id = next_timer_id.fetch_add(1, std::memory_order_relaxed);
    DeadlineTimer::Get().Add({*deadline, s->timer_id}, s);
  }
  std::weak_ptr<State> weak = s;
  s->parent_reg = OnDone([weak, parent = state_.get()] {
    if (auto child = weak.lock()) child->Finish(*parent->Ended());
  });
  if (expired) s->Finish(ErrDeadlineExceeded);
  return Context(s);
}

void Context::Cancel() const { state_->Finish(ErrCanceled); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  MutexLock l(&state_->mu);
  if (state_->err) return state_->err;
  // The timer thread may lag a little behind the clock: report the deadline
  // at once, but leave ending the context (and its callbacks) to the timer,
  // so that a caller may ask while holding a lock its callbacks take.
  if (state_->PastDeadline()) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  {
    MutexLock l(&state_->mu);
    while (!state_->err) {
      if (!state_->cv.WaitUntil(&state_->mu, until)) break;
    }
  }
  return Done();
}

void Context::Wait() const {
  MutexLock l(&state_->mu);
  while (!state_->err) {
    if (!state_->deadline) {
      state_->cv.Wait(&state_->mu);
    } else if (!state_->cv.WaitUntil(&state_->mu, *state_->deadline)) {
      break;
    }
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  MutexLock l(&state_->mu);
  if (state_->err) {
    l.Unlock();
    fn();
    return Registration();
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!state_) return;
  {
    MutexLock l(&state_->mu);
    state_->callbacks.erase(id_);
    // Wait for the callback if another thread is running it right now.
    if (state_->running_thread != std::this_thread::get_id()) {
      while (state_->running_id == id_) state_->cv.Wait(&state_->mu);
    }
  }
  state_.reset();
  id_ = 0;
}

namespace internal {

DeadlineTimerStats DeadlineTimerStatsForTest() { return DeadlineTimer::Get().Stats(); }
void PauseDeadlineTimerForTest(bool paused) { DeadlineTimer::Get().SetPaused(paused); }

}  // namespace internal

}  // namespace quorvel::base
