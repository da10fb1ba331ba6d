#include "dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "fault.h"

namespace kiv {

void Dispatcher::start() {
  // Looked at even once the thread runs, so that a test can make any
  // delivering call fail at this step.
  int planned = 0;
  if (fault_hit(KIVTEST_DISPATCH, &planned))
    throw std::system_error(planned < 0 ? -planned : EAGAIN,
                            std::generic_category());
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  std::thread t(&Dispatcher::run, this);
  id_ = t.get_id();
  started_ = true;
  t.detach();
}

namespace {
// Nodes kept for reuse: enough for a burst to every registration of a
// device, little memory.
constexpr size_t kSpareMax = 256;
}  // namespace

template <typename Each>
void Dispatcher::push_each(Each each, const ValuePtr &value) {
  std::unique_lock<std::mutex> lock(mu_);
  // Every allocation comes first; what cannot fail follows.
  std::list<Job> batch;
  each([&](const RegPtr &reg) {
    if (!reg->live || reg->pending >= KIVIPC_PENDING_MAX) return;
    if (spare_.empty()) {
      batch.push_back({reg, value});
    } else {
      batch.splice(batch.end(), spare_, spare_.begin());
      batch.back().reg = reg;
      batch.back().value = value;
    }
  });
  each([&](const RegPtr &reg) {
    if (!reg->live) return;
    if (reg->pending < KIVIPC_PENDING_MAX)
      ++reg->pending;
    else
      coalesce_locked(*reg, value);
  });
  const bool added = !batch.empty();
  queue_.splice(queue_.end(), batch);
  // The dispatch thread reads for a loop whose own thread is idle: its
  // round ends, and it hands the loop back and makes this call. Its own
  // push (a value it read) ends its round anyway.
  Loop *reader = nullptr;
  if (added && takeover_ == Takeover::lent) {
    release_ = true;
    // Another loop's thread, or an in-process publisher: the lent loop may
    // be waiting in its round.
    if (!lending_) reader = taker_;
  }
  lock.unlock();
  if (reader) reader->wake();
  else if (added && !holding_) work_.notify_one();
}

void Dispatcher::push(const Slots &regs, const ValuePtr &value) {
  push_each(
      [&](auto f) {
        for (const auto &entry : regs) f(entry.second);
      },
      value);
}

void Dispatcher::push(const RegPtr &reg, const ValuePtr &value) {
  push_each([&](auto f) { f(reg); }, value);
}

// The registration already has the most calls waiting that it may: they all
// give way to the newest value, in the place of the oldest. Taking the last
// place instead would let one that keeps falling behind be pushed back for
// ever.
void Dispatcher::coalesce_locked(Registration &reg, const ValuePtr &value) {
  auto mine = [&](const Job &job) { return job.reg.get() == &reg; };
  auto oldest = std::find_if(queue_.begin(), queue_.end(), mine);
  if (oldest == queue_.end()) return;
  oldest->value = value;
  for (auto it = std::next(oldest); it != queue_.end();)
    it = mine(*it) ? queue_.erase(it) : std::next(it);
  coalesced_ += reg.pending;
  reg.pending = 1;
}

bool Dispatcher::unshared(const std::shared_ptr<Value> &v) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return v.use_count() == 1;
}

void Dispatcher::retire(Registration &reg) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  reg.live = false;
  if (!reg.pending) return;
  for (auto it = queue_.begin(); it != queue_.end();)
    it = it->reg.get() == &reg ? queue_.erase(it) : std::next(it);
  reg.pending = 0;
  // The queue may have run dry without the thread seeing it.
  idle_.notify_all();
}

bool Dispatcher::wait_for(kivipc_handle endpoint, const std::string *state,
                          std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  if (on_thread_locked()) return true;
  return idle_.wait_until(lock, deadline, [&] {
    return !running_ || running_->endpoint != endpoint ||
           (state && running_->state != *state);
  });
}

void Dispatcher::once_idle(kivipc_handle endpoint, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ && running_->endpoint == endpoint && !on_thread_locked()) {
      after_.emplace_back(endpoint, std::move(fn));
      return;
    }
  }
  fn();
}

void Dispatcher::wait_idle() noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  if (on_thread_locked()) return;
  idle_.wait(lock, [&] { return queue_.empty() && !running_; });
}

void Dispatcher::prepare_fork() noexcept { mu_.lock(); }

void Dispatcher::after_fork(bool child) noexcept {
  if (child) {
    for (Job &job : queue_) job.reg->pending = 0;
    queue_.clear();
    running_jobs_.clear();
    after_.clear();
    running_ = nullptr;
    started_ = false;
    waiting_ = false;
    takeover_ = Takeover::none;
    taker_ = nullptr;
    // Forked from inside a notifier: the child's thread is not in one.
    calling_ = false;
    id_ = {};
    // Their waiters were the parent's threads.
    new (&work_) std::condition_variable;
    new (&idle_) std::condition_variable;
    new (&handed_) std::condition_variable;
  }
  mu_.unlock();
}

bool Dispatcher::on_thread() noexcept { return calling_; }

size_t Dispatcher::pending() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

unsigned long Dispatcher::coalesced() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return coalesced_;
}

thread_local bool Dispatcher::calling_ = false;
thread_local bool Dispatcher::holding_ = false;
thread_local bool Dispatcher::lending_ = false;

void Dispatcher::call_front(std::unique_lock<std::mutex> &lock) noexcept {
  // A member, not a local: a child of fork() finds the job this thread was
  // running and releases it, where a local would be lost with the thread.
  std::list<Job> &running = running_jobs_;
  running.splice(running.end(), queue_, queue_.begin());
  Job &job = running.front();
  --job.reg->pending;
  running_ = job.reg.get();
  lock.unlock();
  begin_delivery(job.reg->state.c_str(), job.value.get());
  calling_ = true;
  // Asked once running_ is set: an endpoint destroyed before this either
  // is seen gone here or waits for this call.
  if (endpoint_live(job.reg->endpoint)) {
    try {
      job.reg->notifier.call(job.reg->endpoint, job.reg->state.c_str(),
                             job.value->bytes.data(), job.value->bytes.size());
    } catch (...) {
      // A notifier that throws must not take the delivery thread down.
    }
  }
  calling_ = false;
  end_delivery();
  lock.lock();
  running_ = nullptr;
  // What waited for this call runs now, one at a time with no lock held.
  for (;;) {
    auto it = std::find_if(after_.begin(), after_.end(), [&](const auto &e) {
      return e.first == job.reg->endpoint;
    });
    if (it == after_.end()) break;
    std::function<void()> fn = std::move(it->second);
    after_.erase(it);
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    lock.lock();
  }
  job = Job{};  // its registration and value may go now
  if (spare_.size() < kSpareMax)
    spare_.splice(spare_.end(), running);
  else
    running.clear();
  idle_.notify_all();
}

bool Dispatcher::call_back_here(Loop &loop) noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  holding_ = false;
  if (!started_ || !waiting_ || running_ || queue_.empty() ||
      takeover_ != Takeover::none) {
    // The wakes held back since the loop read the values.
    if (!queue_.empty()) work_.notify_one();
    return false;
  }
  takeover_ = Takeover::asked;
  taker_ = &loop;
  release_ = false;
  // The dispatch thread wakes to read while this one calls back: one wake,
  // off the value's way to its notifier.
  work_.notify_one();
  while (!queue_.empty()) call_front(lock);
  if (takeover_ == Takeover::asked) {
    // The dispatch thread did not get to the loop: nothing to hand back.
    takeover_ = Takeover::none;
    taker_ = nullptr;
    return true;
  }
  // The loop stays lent: the dispatch thread reads until a call is queued,
  // then hands the loop back and makes that call itself, on the thread that
  // read it (or that the in-process value woke). Asking for it back now
  // would cost both threads a wake for every value.
  takeover_ = Takeover::lent;
  handed_.wait(lock, [&] { return takeover_ == Takeover::none; });
  return true;
}

void Dispatcher::run() noexcept {
  // Named for ps and top (at most 15 characters).
  pthread_setname_np(pthread_self(), "kivipc-dispatch");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    waiting_ = true;
    work_.wait(lock, [&] {
      return takeover_ == Takeover::asked ||
             (takeover_ == Takeover::none && !queue_.empty());
    });
    waiting_ = false;
    if (takeover_ == Takeover::asked) {
      takeover_ = Takeover::reading;
      Loop *loop = taker_;
      lock.unlock();
      lending_ = true;
      loop->rounds(release_);
      lending_ = false;
      lock.lock();
      // The loop is its own thread's again; this one makes what is queued.
      holding_ = false;
      takeover_ = Takeover::none;
      taker_ = nullptr;
      handed_.notify_all();
      continue;
    }
    call_front(lock);
  }
}

Dispatcher &dispatcher() {
  static Dispatcher *d = new Dispatcher;
  return *d;
}

}  // namespace kiv
