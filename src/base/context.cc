#include "base/context.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

namespace quorvel::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  ~State();

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<Error> err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // callback being run, 0 when none
  std::thread::id running_thread;
  // Set before the state is shared with any other thread, then immutable.
  std::optional<Clock::time_point> deadline;
  uint64_t timer_id = 0;          // this context's deadline timer entry, 0 when none
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline()
  // Set once while the child is being made; only the destructor touches it later.
  Registration parent_reg;  // unregisters from the parent on destruction

  bool PastDeadline() const { return deadline && Clock::now() >= *deadline; }
  // The error the context ends with. A passed deadline wins over a later
  // cancel, so that Err() never changes once it has reported the deadline.
  void Finish(const Error& e);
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

  void Add(const Key& key, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> l(mu_);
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
      cv_.notify_one();
    }
  }

  void Remove(const Key& key) {
    std::lock_guard<std::mutex> l(mu_);
    entries_.erase(key);
  }

  internal::DeadlineTimerStats Stats() {
    std::lock_guard<std::mutex> l(mu_);
    return {entries_.size(), wakeups_};
  }

  // Ends the thread and joins it. Runs from atexit: it waits at most for a
  // callback the thread is running. It does not join from the timer thread
  // itself (a callback that calls exit), nor in a forked child, which has
  // no timer thread.
  void StopAtExit() {
    std::thread t;
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      cv_.notify_one();
      if (owner_pid_ != ::getpid() || thread_.get_id() == std::this_thread::get_id()) return;
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

  void SetPaused(bool paused) {
    std::lock_guard<std::mutex> l(mu_);
    paused_ = paused;
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (stopping_) return;
      if (entries_.empty() || paused_) {
        wake_at_ = Context::Clock::time_point::max();
        cv_.wait(l);
        continue;
      }
      auto it = entries_.begin();
      auto when = it->first.first;
      if (Context::Clock::now() < when) {
        wake_at_ = when;
        cv_.wait_until(l, when);
        continue;
      }
      std::shared_ptr<Context::State> s = it->second.lock();
      entries_.erase(it);
      if (s) {
        l.unlock();
        s->Finish(ErrDeadlineExceeded);
        s.reset();  // may destroy the state, which takes mu_
        l.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;  // guarded by mu_
  uint64_t wakeups_ = 0;                                  // guarded by mu_
  // When the timer thread wakes by itself next; max while it waits for a
  // first entry (or has not started).
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::max();  // guarded by mu_
  bool started_ = false;                                                    // guarded by mu_
  bool paused_ = false;                                                     // guarded by mu_
  bool stopping_ = false;                                                   // guarded by mu_
  std::thread thread_;                                                      // guarded by mu_
  pid_t owner_pid_ = 0;                                                     // guarded by mu_
};

std::atomic<uint64_t> next_timer_id{1};

}  // namespace

Context::State::~State() {
  if (timer_id != 0) DeadlineTimer::Get().Remove({*deadline, timer_id});
}

void Context::State::Finish(const Error& e) {
  std::unique_lock<std::mutex> l(mu);
  if (err) return;
  err = PastDeadline() ? ErrDeadlineExceeded : e;
  cv.notify_all();
  if (timer_id != 0) DeadlineTimer::Get().Remove({*deadline, timer_id});
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    auto fn = std::move(it->second);
    callbacks.erase(it);
    l.unlock();
    fn();
    l.lock();
    running_id = 0;
    cv.notify_all();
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
    if (auto child = weak.lock()) child->Finish(*parent->err);
  });
  if (expired) s->Finish(ErrDeadlineExceeded);
  return Context(s);
}

void Context::Cancel() const { state_->Finish(ErrCanceled); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> l(state_->mu);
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
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait_until(l, until, [&] { return state_->err.has_value(); });
  l.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(state_->mu);
  auto ended = [&] { return state_->err.has_value(); };
  if (state_->deadline) {
    state_->cv.wait_until(l, *state_->deadline, ended);
  } else {
    state_->cv.wait(l, ended);
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  std::unique_lock<std::mutex> l(state_->mu);
  if (state_->err) {
    l.unlock();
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
    std::unique_lock<std::mutex> l(state_->mu);
    state_->callbacks.erase(id_);
    // Wait for the callback if another thread is running it right now.
    if (state_->running_thread != std::this_thread::get_id()) {
      state_->cv.wait(l, [&] { return state_->running_id != id_; });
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
