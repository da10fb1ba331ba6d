// Internal to the host library: the process's one queue of notifier calls
// and its thread, shared by every transport. A connection's loop thread
// makes the calls itself when it finds the dispatch thread idle, which then
// reads the connection for it (call_back_here), so that a value read from a
// broker needs no hand-off to reach its notifier; either way the calls run
// one at a time.
//
// Calls run in the order their values were handed over. A registration that
// falls behind has at most KIVIPC_PENDING_MAX calls waiting; the next value
// replaces them all and takes the place of the oldest, so a notifier that
// blocks costs bounded memory, never gets an older value after a newer one,
// and a value for any other registration waits for at most that many calls
// of the slow one besides the call that is running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery.h"
#include "value.h"

namespace kiv {

class Dispatcher {
 public:
  // A connection's loop that would rather call back on its own thread, the
  // one that read the value (broker/link.cpp): while it runs the queued
  // calls, the dispatch thread runs the loop's rounds, so that the
  // connection is read meanwhile.
  class Loop {
   public:
    // Runs the loop's rounds on the calling thread until `released`;
    // wake() ends a round that waits.
    virtual void rounds(const std::atomic<bool> &released) noexcept = 0;
    virtual void wake() noexcept = 0;

   protected:
    ~Loop() = default;
  };

  // Starts the thread unless it runs; throws std::system_error when it
  // cannot, before anything has changed. A process that only publishes
  // needs no thread, so transports call this on their first delivery.
  void start();

  // Queues one call of each live registration in regs with value: all of
  // them or, when memory runs out (std::bad_alloc), none.
  using Slots = std::map<kivipc_handle, RegPtr>;
  void push(const Slots &regs, const ValuePtr &value);
  void push(const RegPtr &reg, const ValuePtr &value);

  // Whether v is held by its caller alone. Asked under this lock, under
  // which calls let go of their values, so that the answer also says that
  // no call still reads it.
  bool unshared(const std::shared_ptr<Value> &v) noexcept;

  // No call of reg starts once this returns; its waiting calls are dropped
  // (not counted as coalesced). One that runs may finish.
  void retire(Registration &reg) noexcept;

  // Waits until no call of endpoint's notifiers (of that state, when given)
  // runs, at most until the deadline: false when one still runs then. At
  // once from inside a notifier call, where that call is the caller.
  bool wait_for(kivipc_handle endpoint, const std::string *state,
                std::chrono::steady_clock::time_point deadline) noexcept;
  // Runs fn once no call of endpoint's notifiers runs: at once when none
  // runs on another thread, else on the thread making that call as it ends.
  // Nothing waits for it.
  void once_idle(kivipc_handle endpoint, std::function<void()> fn);
  // Waits until nothing is queued or running; at once inside a call.
  void wait_idle() noexcept;
  // Whether the calling thread is running a notifier call.
  bool on_thread() noexcept;

  // Called by a loop's thread once it has queued values. When the dispatch
  // thread waits for work and no call runs, the calling thread makes the
  // queued calls itself, one at a time as ever, while the dispatch thread
  // runs the loop's rounds; it returns true once the loop is the caller's
  // again, which is when the next call is queued (the dispatch thread then
  // makes it). False at once otherwise: the dispatch thread makes the
  // calls, as it does when one of them blocks.
  bool call_back_here(Loop &loop) noexcept;
  // From a loop's thread about to queue values: this thread's pushes wake
  // nobody until its call_back_here(), which makes the calls or wakes the
  // dispatch thread for them. Woken at once, the dispatch thread would take
  // each value before its loop could.
  void hold_wakes() noexcept { holding_ = true; }

  size_t pending() noexcept;
  unsigned long coalesced() noexcept;

  // Around fork() (fork.cpp): the lock is held while the process forks; the
  // child, where the thread does not run, drops what was queued or running
  // and starts a thread of its own on its first delivery.
  void prepare_fork() noexcept;
  void after_fork(bool child) noexcept;

 private:
  struct Job {
    RegPtr reg;
    ValuePtr value;
  };

  bool on_thread_locked() const { return calling_; }
  // Takes the queue's first call and makes it, with the lock let go.
  void call_front(std::unique_lock<std::mutex> &lock) noexcept;
  template <typename Each>
  void push_each(Each each, const ValuePtr &value);
  void coalesce_locked(Registration &reg, const ValuePtr &value);
  [[noreturn]] void run() noexcept;

  std::mutex mu_;
  std::condition_variable work_;  // the queue got a job
  std::condition_variable idle_;  // a call ended or jobs were dropped
  // A list, so that a batch is made aside and spliced in whole; the nodes
  // of calls that ran are kept for later batches, so that steady delivery
  // allocates nothing.
  std::list<Job> queue_;
  std::list<Job> spare_;
  // once_idle() work waiting for the running call of its endpoint.
  std::vector<std::pair<kivipc_handle, std::function<void()>>> after_;
  const Registration *running_ = nullptr;
  std::list<Job> running_jobs_;  // the call being made, at most one
  std::thread::id id_;
  unsigned long coalesced_ = 0;
  bool started_ = false;
  // The dispatch thread waits for work.
  bool waiting_ = false;
  // A loop's thread makes the calls while the dispatch thread reads for it:
  // asked, then reading; lent once those calls are made, until a call is
  // queued and the dispatch thread hands the loop back (none) to make it.
  enum class Takeover { none, asked, reading, lent };
  Takeover takeover_ = Takeover::none;
  Loop *taker_ = nullptr;
  std::atomic<bool> release_{false};
  std::condition_variable handed_;  // the loop was handed back
  // Whether this thread is making a notifier call now.
  static thread_local bool calling_;
  // Whether this thread's pushes hold their wake (hold_wakes).
  static thread_local bool holding_;
  // Whether this thread runs a lent loop's rounds.
  static thread_local bool lending_;
};

// The process's dispatcher, made on first use and never destroyed (its
// detached thread uses it until the process exits).
Dispatcher &dispatcher();

// Whether the endpoint has not been destroyed (ipc.cpp). The dispatcher
// asks before every call, so that no notifier of a destroyed endpoint
// starts, whatever a transport still holds for it.
bool endpoint_live(kivipc_handle endpoint) noexcept;

}  // namespace kiv
