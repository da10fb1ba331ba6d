// The in-process state service: a retained value per state name and one
// dispatch thread that delivers publications in the order they were made.
//
// A registration that falls behind has at most KIVIPC_PENDING_MAX values
// waiting in the queue; the next one takes the place of the oldest and the
// others are dropped (coalesced). So a notifier that blocks costs bounded
// memory, and a value published for another registration waits for at most
// that many calls of the slow one besides the call that is running.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "kivipc.h"
#include "kivtest.h"
#include "transport.h"

namespace kiv {
namespace {

struct Registration {
  kivipc_handle endpoint;
  std::string state;
  Notifier notifier;
  size_t pending = 0;  // its jobs in the queue
};

// Read only once shared; see LocalBackend::value_for().
using Value = std::shared_ptr<std::string>;

struct Job {
  std::shared_ptr<Registration> reg;  // keeps the state name and pair alive
  Value value;
};

// Runs an undo step unless dismissed, so that a change of several steps that
// fails part way leaves nothing behind.
template <typename F>
class Undo {
 public:
  explicit Undo(F f) : f_(std::move(f)) {}
  Undo(const Undo &) = delete;
  Undo &operator=(const Undo &) = delete;
  ~Undo() {
    if (armed_) f_();
  }
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

class LocalBackend final : public StateTransport {
 public:
  int set(kivipc_handle, std::string_view state, const void *bytes,
          size_t len) override {
    std::unique_lock<std::mutex> lock(mu_);
    Value value = value_for(state, static_cast<const char *>(bytes), len);
    auto subs = subs_.find(state);
    const bool deliver = subs != subs_.end() && !subs->second.empty();
    if (deliver) start_locked();
    // The steps that can fail come first and are undone together; dropping
    // the values a full registration coalesces cannot be, so it comes last.
    size_t appended = 0;
    Undo unappend([&] { queue_.erase(queue_.end() - appended, queue_.end()); });
    if (deliver) {
      for (auto &entry : subs->second) {
        if (entry.second->pending == KIVIPC_PENDING_MAX) continue;
        queue_.push_back({entry.second, value});
        ++appended;
      }
    }
    auto it = retained_.find(state);
    if (it == retained_.end())
      retained_.emplace(std::string(state), value);
    else
      it->second = value;
    unappend.dismiss();
    if (!deliver) return 0;
    for (auto &entry : subs->second) {
      Registration &reg = *entry.second;
      if (reg.pending < KIVIPC_PENDING_MAX)
        ++reg.pending;
      else
        coalesce_locked(reg, value);
    }
    lock.unlock();
    work_.notify_one();
    return 0;
  }

  int subscribe(kivipc_handle endpoint, std::string_view state,
                const Notifier &n) override {
    auto reg = std::make_shared<Registration>(
        Registration{endpoint, std::string(state), n});
    std::lock_guard<std::mutex> lock(mu_);
    auto retained = retained_.find(state);
    const bool known = retained != retained_.end();
    if (known) start_locked();
    auto state_entry = subs_.try_emplace(reg->state);
    Slots &slots = state_entry.first->second;
    Undo unstate([&] {
      if (state_entry.second) subs_.erase(state_entry.first);
    });
    auto slot_entry = slots.try_emplace(endpoint);
    Undo unslot([&] {
      if (slot_entry.second) slots.erase(slot_entry.first);
    });
    if (known) queue_.push_back({reg, retained->second});
    unslot.dismiss();
    unstate.dismiss();
    // A replaced registration gets no further calls; one already running on
    // the dispatch thread may finish.
    std::shared_ptr<Registration> &slot = slot_entry.first->second;
    if (slot) drop_locked(*slot);
    slot = reg;
    if (known) {
      reg->pending = 1;
      work_.notify_one();
    }
    return 0;
  }

  int unsubscribe(kivipc_handle endpoint,
                  std::string_view state) noexcept override {
    std::unique_lock<std::mutex> lock(mu_);
    auto subs = subs_.find(state);
    if (subs != subs_.end()) {
      auto it = subs->second.find(endpoint);
      if (it != subs->second.end()) {
        drop_locked(*it->second);
        subs->second.erase(it);
        if (subs->second.empty()) subs_.erase(subs);
      }
    }
    // Match by endpoint and name, not by registration: a call may still run
    // for one that another thread (or a replacement) already removed.
    wait_idle_locked(lock, [&] {
      return running_->endpoint != endpoint || running_->state != state;
    });
    return 0;
  }

  void unsubscribe_all(kivipc_handle endpoint) noexcept override {
    std::unique_lock<std::mutex> lock(mu_);
    for (auto subs = subs_.begin(); subs != subs_.end();) {
      auto it = subs->second.find(endpoint);
      if (it != subs->second.end()) {
        drop_locked(*it->second);
        subs->second.erase(it);
      }
      subs = subs->second.empty() ? subs_.erase(subs) : std::next(subs);
    }
    wait_idle_locked(lock, [&] { return running_->endpoint != endpoint; });
  }

  void flush() noexcept override {
    std::unique_lock<std::mutex> lock(mu_);
    if (on_dispatch_thread_locked()) return;
    idle_.wait(lock, [&] { return queue_.empty() && !running_; });
  }

  size_t pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

  unsigned long coalesced() {
    std::lock_guard<std::mutex> lock(mu_);
    return coalesced_;
  }

  // Every state of the in-process service loses its value; registrations
  // and what is already queued stay.
  void forget() {
    std::lock_guard<std::mutex> lock(mu_);
    retained_.clear();
  }

 private:
  using Slots = std::map<kivipc_handle, std::shared_ptr<Registration>>;

  bool on_dispatch_thread_locked() const {
    return started_ && std::this_thread::get_id() == dispatch_id_;
  }

  // The registration already has the most values waiting that it may: they
  // all give way to the newest, which takes the place of the oldest. Taking
  // the last place instead would let a registration that keeps falling
  // behind be pushed back for ever.
  // The state's new value. The retained one is overwritten in place when
  // nothing else holds it (no delivery waits for it or runs with it; jobs
  // are dropped under mu_), so steady publishing allocates nothing here.
  Value value_for(std::string_view state, const char *bytes, size_t len) {
    auto it = retained_.find(state);
    if (it != retained_.end() && it->second.use_count() == 1) {
      it->second->assign(bytes, len);
      return it->second;
    }
    return std::make_shared<std::string>(bytes, len);
  }

  void coalesce_locked(Registration &reg, const Value &value) {
    auto mine = [&](const Job &job) { return job.reg.get() == &reg; };
    auto oldest = std::find_if(queue_.begin(), queue_.end(), mine);
    oldest->value = value;
    queue_.erase(std::remove_if(std::next(oldest), queue_.end(), mine),
                 queue_.end());
    coalesced_ += reg.pending;
    reg.pending = 1;
  }

  // Removes the calls still waiting for a registration that is going away;
  // they were not superseded, so they are not counted as coalesced.
  void drop_locked(Registration &reg) {
    if (!reg.pending) return;
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const Job &job) {
                                  return job.reg.get() == &reg;
                                }),
                 queue_.end());
    reg.pending = 0;
    // The queue may have run dry without the dispatch thread seeing it.
    idle_.notify_all();
  }

  // Waits until the running call, if any, satisfies done(); a notifier that
  // removes itself must not wait for its own return.
  template <typename Done>
  void wait_idle_locked(std::unique_lock<std::mutex> &lock, Done done) {
    if (on_dispatch_thread_locked()) return;
    idle_.wait(lock, [&] { return !running_ || done(); });
  }

  // Started on the first delivery: a process that only publishes needs no
  // thread. Throws std::system_error before anything has changed.
  void start_locked() {
    if (started_) return;
    std::thread t(&LocalBackend::run, this);
    dispatch_id_ = t.get_id();
    started_ = true;
    t.detach();
  }

  [[noreturn]] void run() noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Job job = std::move(queue_.front());
      queue_.pop_front();
      --job.reg->pending;
      running_ = job.reg.get();
      lock.unlock();
      try {
        job.reg->notifier.call(job.reg->endpoint, job.reg->state.c_str(),
                               job.value->data(), job.value->size());
      } catch (...) {
        // A notifier that throws must not take the delivery thread down.
      }
      lock.lock();
      running_ = nullptr;
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;  // the queue got a job
  std::condition_variable idle_;  // a call ended or the queue ran dry
  std::map<std::string, Value, std::less<>> retained_;
  std::map<std::string, Slots, std::less<>> subs_;
  // Publication order across all states, except that a coalesced value
  // stands in the place of the oldest value it replaced. Every job belongs
  // to a current registration: removing one removes its jobs.
  std::deque<Job> queue_;
  const Registration *running_ = nullptr;
  std::thread::id dispatch_id_;
  unsigned long coalesced_ = 0;
  bool started_ = false;
};

LocalBackend &backend() {
  // Leaked on purpose: the detached dispatch thread uses it until exit.
  static LocalBackend *b = new LocalBackend;
  return *b;
}

}  // namespace

StateTransport &local_state_transport() { return backend(); }

}  // namespace kiv

extern "C" {

size_t kivipc_pending(void) {
  try {
    return kiv::backend().pending();
  } catch (...) {
    return 0;
  }
}

void kivtest_forget_states(void) {
  try {
    kiv::backend().forget();
  } catch (...) {
  }
}

unsigned long kivipc_coalesced(void) {
  try {
    return kiv::backend().coalesced();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
