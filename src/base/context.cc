#include "base/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace quorvel::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<Error> err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // callback being run, 0 when none
  std::thread::id running_thread;
  // Immutable after construction.
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline()
  Registration parent_reg;        // unregisters from the parent on destruction

  void Finish(const Error& e);
};

namespace {

// One thread ends every context whose deadline passes, so that waiters and
// OnDone callbacks see the expiry on time without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives static contexts
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> l(mu_);
    heap_.push(Item{when, std::move(s)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto when = heap_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      auto s = heap_.top().state.lock();
      heap_.pop();
      if (s) {
        l.unlock();
        s->Finish(ErrDeadlineExceeded);
        s.reset();
        l.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;  // guarded by mu_
  bool started_ = false;                                                   // guarded by mu_
};

}  // namespace

void Context::State::Finish(const Error& e) {
  std::unique_lock<std::mutex> l(mu);
  if (err) return;
  err = e;
  cv.notify_all();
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

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->deadline = state_->deadline;
  s->parent = state_;
  std::weak_ptr<State> weak = s;
  s->parent_reg = OnDone([weak, parent = state_.get()] {
    if (auto child = weak.lock()) child->Finish(*parent->err);
  });
  return Context(s);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  if (!c.state_->deadline || deadline < *c.state_->deadline) {
    c.state_->deadline = deadline;
    if (Clock::now() >= deadline) {
      c.state_->Finish(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(deadline, c.state_);
    }
  }
  return c;
}

void Context::Cancel() const { state_->Finish(ErrCanceled); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->err) return state_->err;
  }
  // The timer thread may lag a little behind the clock; be exact.
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->Finish(ErrDeadlineExceeded);
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->err;
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait_until(l, until, [&] { return state_->err.has_value(); });
  if (state_->err) return true;
  l.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait(l, [&] { return state_->err.has_value(); });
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

}  // namespace quorvel::base
