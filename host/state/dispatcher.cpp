#include "dispatcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>

#include "errline.h"
#include "fault.h"

namespace kiv {

void Dispatcher::start() {
  // Looked at even once the workers run, so that a test can make any
  // delivering call fail at this step.
  int planned = 0;
  if (fault_hit(KIVTEST_DISPATCH, &planned))
    throw std::system_error(planned < 0 ? -planned : EAGAIN,
                            std::generic_category());
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  for (Worker &w : workers_) {
    if (w.started) continue;
    open_locked(w);
    std::thread t(&Dispatcher::run, this, std::ref(w));
    // Named for ps and top (at most 15 characters), by its maker, so that
    // it has its name from its first moment.
    pthread_setname_np(t.native_handle(), "kivipc-dispatch");
    w.started = true;
    t.detach();
  }
  started_ = true;
}

namespace {
// Nodes kept for reuse: enough for a burst to every registration of a
// device, little memory.
constexpr size_t kSpareMax = 256;

// How long a loop's thread calls back before a worker takes its reading
// over: most notifiers return well within it, and then no thread is woken
// for the value at all; one that runs longer holds the connection up by
// this much, never more.
constexpr std::chrono::milliseconds kTakeoverGrace{1};
}  // namespace

void Dispatcher::open_locked(Worker &w) {
  w.polls = &w != &workers_[0];
  if (!w.polls) return;
  if (w.bell < 0) w.bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w.bell >= 0 && w.timer < 0)
    w.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (w.timer >= 0) return;
  // A process at its descriptor limit still delivers: the spare waits on
  // its condition variable, and a loop's thread that calls back has it
  // read at once, as the dispatch thread would.
  const int err = errno;
  if (w.bell >= 0) ::close(w.bell);
  w.bell = -1;
  w.polls = false;
  KIV_ERR("kivipc: no descriptor for the dispatcher's timer (%s): every value "
          "read from a broker wakes a second thread",
          strerror(err));
}

void Dispatcher::wake(Worker &w) noexcept {
  if (!w.polls) {
    w.cv.notify_one();
    return;
  }
  const uint64_t one = 1;
  if (write(w.bell, &one, sizeof one) < 0) {
    // Full: it is rung already.
  }
}

void Dispatcher::set_timer(Worker &w, std::chrono::nanoseconds after) noexcept {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
  timerfd_settime(w.timer, 0, &when, nullptr);
}

void Dispatcher::wait_locked(std::unique_lock<std::mutex> &lock,
                             Worker &w) noexcept {
  if (!w.polls) {
    w.cv.wait(lock, [&] { return w.woken; });
    return;
  }
  while (!w.woken) {
    lock.unlock();
    pollfd fds[2] = {{w.bell, POLLIN, 0}, {w.timer, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    uint64_t count;
    for (const pollfd &f : fds)
      if (n > 0 && (f.revents & POLLIN) && read(f.fd, &count, sizeof count) < 0) {
        // Read by nobody else; a spurious wake is looked at below.
      }
    lock.lock();
    // The calls of the loop's thread outlasted their grace (or wait for
    // the loop): it is this worker's to read.
    if (takeover_ == Takeover::asked && asked_ == &w &&
        (w.hasten || (n > 0 && (fds[1].revents & POLLIN))))
      break;
  }
}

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
  if (batch.empty()) return;
  // Whether a call of this batch may start now; else the threads making
  // its registrations' calls make it as they end, and nobody is woken.
  bool startable = false;
  for (const Job &job : batch) startable = startable || !busy_locked(*job.reg);
  queue_.splice(queue_.end(), batch);
  // A worker reads for a loop whose own thread is idle: its round ends,
  // and it hands the loop back and makes this call. Its own push (a value
  // it read) ends its round anyway.
  Loop *reader = nullptr;
  Worker *worker = nullptr;
  if (takeover_ == Takeover::lent) {
    release_ = true;
    // Another loop's thread, or an in-process publisher: the lent loop may
    // be waiting in its round.
    if (!lending_) reader = taker_;
  } else if (!holding_ && startable) {
    worker = wake_locked();
  }
  lock.unlock();
  if (reader) reader->wake();
  else if (worker) wake(*worker);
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

bool Dispatcher::is_call_of(const Job &job, kivipc_handle endpoint,
                             const std::string *state) noexcept {
  return job.reg->endpoint == endpoint && (!state || job.reg->state == *state);
}

bool Dispatcher::endpoint_busy_locked(kivipc_handle endpoint,
                                      const std::string *state) const noexcept {
  for (const Job &job : running_)
    if (&job != mine_ && is_call_of(job, endpoint, state)) return true;
  return false;
}

bool Dispatcher::wait_for(kivipc_handle endpoint, const std::string *state,
                          std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  if (mine_) {
    // A call that waits may wait for this one: waiting for it in turn
    // would hold both to the deadline.
    for (const Job &job : running_)
      if (&job != mine_ && job.waits && is_call_of(job, endpoint, state))
        return false;
    mine_->waits = true;
  }
  const bool ended = idle_.wait_until(
      lock, deadline, [&] { return !endpoint_busy_locked(endpoint, state); });
  if (mine_) mine_->waits = false;
  return ended;
}

void Dispatcher::once_idle(kivipc_handle endpoint, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (endpoint_busy_locked(endpoint, nullptr)) {
      after_.emplace_back(endpoint, std::move(fn));
      return;
    }
  }
  fn();
}

void Dispatcher::wait_idle() noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  if (mine_) return;
  idle_.wait(lock, [&] { return queue_.empty() && running_.empty(); });
}

void Dispatcher::prepare_fork() noexcept { mu_.lock(); }

void Dispatcher::after_fork(bool child) noexcept {
  if (child) {
    for (Job &job : queue_) job.reg->pending = 0;
    queue_.clear();
    running_.clear();
    after_.clear();
    started_ = false;
    takeover_ = Takeover::none;
    taker_ = nullptr;
    asked_ = nullptr;
    // Forked from inside a notifier: the child's thread is not in one.
    mine_ = nullptr;
    // Their waiters were the parent's threads; the descriptors are shared
    // with the parent, whose workers a ring would wake.
    for (Worker &w : workers_) {
      w.started = w.idle = w.woken = w.hasten = false;
      new (&w.cv) std::condition_variable;
      if (w.bell >= 0) ::close(w.bell);
      if (w.timer >= 0) ::close(w.timer);
      w.bell = w.timer = -1;
    }
    new (&idle_) std::condition_variable;
    new (&handed_) std::condition_variable;
  }
  mu_.unlock();
}

bool Dispatcher::on_thread() noexcept { return mine_ != nullptr; }

size_t Dispatcher::pending() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

unsigned long Dispatcher::coalesced() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return coalesced_;
}

thread_local Dispatcher::Job *Dispatcher::mine_ = nullptr;
thread_local bool Dispatcher::holding_ = false;
thread_local bool Dispatcher::lending_ = false;
thread_local bool Dispatcher::calling_back_ = false;

bool Dispatcher::busy_locked(const Registration &reg) const noexcept {
  for (const Job &job : running_)
    if (job.reg.get() == &reg || is_call_of(job, reg.endpoint, &reg.state))
      return true;
  return false;
}

Dispatcher::Jobs::iterator Dispatcher::startable_locked() noexcept {
  auto it = queue_.begin();
  // Past the calls of registrations whose call runs: at most
  // KIVIPC_PENDING_MAX for each of the few calls that run.
  while (it != queue_.end() && busy_locked(*it->reg)) ++it;
  return it;
}

Dispatcher::Worker *Dispatcher::wake_locked() noexcept {
  for (Worker &w : workers_)
    if (w.woken && &w != asked_) return nullptr;
  for (Worker &w : workers_)
    // Not the one asked to read: it waits for the grace's end, not calls.
    if (w.idle && !w.woken && &w != asked_) {
      w.woken = true;
      return &w;
    }
  return nullptr;
}

void Dispatcher::call(std::unique_lock<std::mutex> &lock,
                      Jobs::iterator it) noexcept {
  running_.splice(running_.end(), queue_, it);
  Job &job = *it;
  --job.reg->pending;
  // Another call may start too: an idle worker makes it, so that this one,
  // should it block, holds up no other registration. A queue of this
  // registration's calls alone (a burst to it) is not looked through.
  Worker *other = queue_.size() > job.reg->pending &&
                          startable_locked() != queue_.end()
                      ? wake_locked()
                      : nullptr;
  lock.unlock();
  if (other) wake(*other);
  begin_delivery(job.reg->state.c_str(), job.value.get());
  mine_ = &job;
  // Asked once the call is among the running ones: an endpoint destroyed
  // before this either is seen gone here or waits for this call.
  if (endpoint_live(job.reg->endpoint)) {
    try {
      job.reg->notifier.call(job.reg->endpoint, job.reg->state.c_str(),
                             job.value->bytes.data(), job.value->bytes.size());
    } catch (...) {
      // A notifier that throws must not take the delivering thread down.
    }
  }
  mine_ = nullptr;
  end_delivery();
  lock.lock();
  const kivipc_handle endpoint = job.reg->endpoint;
  job = Job{};  // its registration and value may go now
  if (spare_.size() < kSpareMax)
    spare_.splice(spare_.end(), running_, it);
  else
    running_.erase(it);
  idle_.notify_all();
  // What waited for the endpoint's calls runs once the last has ended, one
  // at a time with no lock held.
  while (!endpoint_busy_locked(endpoint, nullptr)) {
    auto wait = std::find_if(after_.begin(), after_.end(), [&](const auto &e) {
      return e.first == endpoint;
    });
    if (wait == after_.end()) break;
    std::function<void()> fn = std::move(wait->second);
    after_.erase(wait);
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    lock.lock();
  }
}

void Dispatcher::hasten() noexcept {
  if (!calling_back_) return;
  Worker *reader = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (takeover_ != Takeover::asked || !asked_ || !asked_->polls ||
        asked_->hasten)
      return;
    reader = asked_;
    reader->hasten = true;
  }
  wake(*reader);
}

bool Dispatcher::call_back_here(Loop &loop) noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  holding_ = false;
  // Nothing may start: what is queued waits for calls that run, whose
  // threads make it as they end.
  if (startable_locked() == queue_.end()) return false;
  // The spare, whose timer can wake it, is asked first; the dispatch
  // thread only when the spare is busy, and then at once.
  Worker *reader = nullptr;
  if (started_ && takeover_ == Takeover::none)
    for (Worker &w : workers_)
      if (w.idle && !w.woken && (!reader || w.polls)) reader = &w;
  if (!reader) {
    // The wakes held back since the loop read the values, unless a lent
    // loop's reader makes them once it has handed that loop back.
    Worker *worker = takeover_ == Takeover::lent && release_ ? nullptr
                                                             : wake_locked();
    lock.unlock();
    if (worker) wake(*worker);
    return false;
  }
  takeover_ = Takeover::asked;
  taker_ = &loop;
  asked_ = reader;
  reader->hasten = false;
  release_ = false;
  if (reader->polls) {
    // Woken to read only if the calls outlast the grace: the value's way
    // to its notifier crosses no thread, and a notifier that returns in
    // time costs no wake at all.
    set_timer(*reader, kTakeoverGrace);
  } else {
    // Woken now, to read while this thread calls back: one wake, off the
    // value's way to its notifier.
    reader->woken = true;
    wake(*reader);
  }
  calling_back_ = true;
  for (auto it = startable_locked(); it != queue_.end(); it = startable_locked())
    call(lock, it);
  calling_back_ = false;
  if (takeover_ == Takeover::asked) {
    // The worker did not get to the loop: nothing to hand back.
    if (reader->polls) set_timer(*reader, std::chrono::nanoseconds::zero());
    takeover_ = Takeover::none;
    taker_ = nullptr;
    asked_ = nullptr;
    return true;
  }
  // The loop stays lent: the worker reads until a call is queued, then
  // hands the loop back and makes that call itself, on the thread that read
  // it (or that the in-process value woke). Asking for it back now would
  // cost both threads a wake for every value.
  takeover_ = Takeover::lent;
  handed_.wait(lock, [&] { return takeover_ == Takeover::none; });
  return true;
}

void Dispatcher::run(Worker &w) noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (takeover_ == Takeover::asked && asked_ == &w) {
      takeover_ = Takeover::reading;
      asked_ = nullptr;
      Loop *loop = taker_;
      lock.unlock();
      lending_ = true;
      loop->rounds(release_);
      lending_ = false;
      lock.lock();
      // The loop is its own thread's again; this one makes what is queued.
      takeover_ = Takeover::none;
      taker_ = nullptr;
      handed_.notify_all();
    }
    // Also before the first wait: what was queued while no worker waited.
    for (auto it = startable_locked(); it != queue_.end();
         it = startable_locked())
      call(lock, it);
    w.idle = true;
    wait_locked(lock, w);
    w.idle = false;
    w.woken = false;
    w.hasten = false;
  }
}

Dispatcher &dispatcher() {
  static Dispatcher *d = new Dispatcher;
  return *d;
}

}  // namespace kiv
