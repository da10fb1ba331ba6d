// Internal to the host library: the process's one queue of notifier calls
// and the small fixed pool of threads that make them, shared by every
// transport. Calls run one at a time per registration (an endpoint's
// notifier of one state, with the events watched beside it) and in the
// order their values were handed over; calls of different registrations
// may run at once, so that one that blocks holds up no other while a thread
// of the pool is free. A connection's loop thread makes the calls itself
// when a worker is idle, which then reads the connection for it
// (call_back_here), so that a value read from a broker needs no hand-off to
// reach its notifier; no thread calls back while it is the one reading.
//
// A registration that falls behind has at most KIVIPC_PENDING_MAX calls
// waiting; the next value replaces them all and takes the place of the
// oldest, so a notifier that blocks costs bounded memory and never gets an
// older value after a newer one.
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
  // calls, an idle worker runs the loop's rounds, so that the connection is
  // read meanwhile.
  class Loop {
   public:
    // Runs the loop's rounds on the calling thread until `released`;
    // wake() ends a round that waits.
    virtual void rounds(const std::atomic<bool> &released) noexcept = 0;
    virtual void wake() noexcept = 0;

   protected:
    ~Loop() = default;
  };

  // The workers: the dispatch thread, and a spare that is woken only while
  // the other is busy (one blocked notifier then holds up nobody else; a
  // second holds up the calls, never the reading).
  static constexpr size_t kWorkers = 2;

  // Starts the workers unless they run; throws std::system_error when one
  // cannot start. A process that only publishes needs no thread, so
  // transports call this on their first delivery.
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
  // runs on another thread, at most until the deadline: false when one
  // still runs then. From inside a notifier call that call is not waited
  // for (it is the caller), and a call that itself waits is not either:
  // false at once, so that two notifiers that wait for each other are not
  // both held to the deadline.
  bool wait_for(kivipc_handle endpoint, const std::string *state,
                std::chrono::steady_clock::time_point deadline) noexcept;
  // Runs fn once no call of endpoint's notifiers runs on another thread:
  // at once when none does, else on the thread that ends the last of them.
  // Nothing waits for it.
  void once_idle(kivipc_handle endpoint, std::function<void()> fn);
  // Waits until nothing is queued or running; at once inside a call.
  void wait_idle() noexcept;
  // Whether the calling thread is running a notifier call.
  bool on_thread() noexcept;

  // Called by a loop's thread once it has queued values. When a worker
  // waits for work and a queued call may start, the calling thread makes
  // the calls itself while that worker runs the loop's rounds; it returns
  // true once the loop is the caller's again, which is when the next call
  // is queued (the worker then makes it). False at once otherwise: the
  // workers make the calls, as they do when one of them blocks.
  bool call_back_here(Loop &loop) noexcept;
  // From a thread that calls back in call_back_here() and now waits for its
  // loop (a notifier that publishes, say): the worker asked to read takes
  // the loop now rather than when the grace ends.
  void hasten() noexcept;
  // From a loop's thread about to queue values: this thread's pushes wake
  // nobody until its call_back_here(), which makes the calls or wakes a
  // worker for them. Woken at once, the worker would take each value before
  // its loop could. A worker reading a lent loop does not hold: nobody
  // would make the calls it queues while the loop's thread is in one.
  void hold_wakes() noexcept { holding_ = !lending_; }

  size_t pending() noexcept;
  unsigned long coalesced() noexcept;

  // Around fork() (fork.cpp): the lock is held while the process forks; the
  // child, where the workers do not run, drops what was queued or running
  // and starts workers of its own on its first delivery.
  void prepare_fork() noexcept;
  void after_fork(bool child) noexcept;

 private:
  struct Job {
    RegPtr reg;
    ValuePtr value;
    bool waits = false;  // running, its notifier waits in wait_for()
  };
  using Jobs = std::list<Job>;
  struct Worker {
    // The dispatch thread waits on its condition variable: the quickest
    // wake for the in-process calls it makes. The spare waits on a bell and
    // a timer instead, so that it can be asked to read a loop whose thread
    // calls back once those calls outlast their grace (call_back_here):
    // a wait that a timer ends without anybody waking it.
    std::condition_variable cv;
    bool polls = false;  // the spare: bell and timer rather than cv
    int bell = -1;
    int timer = -1;
    bool started = false;
    bool idle = false;    // waits to be woken
    bool woken = false;   // told to look at the queue, or at the loop asked
    bool hasten = false;  // to take the loop asked of it now
  };
  // Makes w's descriptors if it polls and has none.
  void open_locked(Worker &w);
  static void wake(Worker &w) noexcept;
  // Sets (or, with zero, clears) w's timer, relative to now.
  static void set_timer(Worker &w, std::chrono::nanoseconds after) noexcept;
  // Waits until w is woken or, when the loop is asked of it, its timer or
  // hasten() says to take it; the lock is let go meanwhile.
  void wait_locked(std::unique_lock<std::mutex> &lock, Worker &w) noexcept;

  // Whether a call of reg's registration runs (the same endpoint and state:
  // a replaced registration's last call too, and the events beside it).
  bool busy_locked(const Registration &reg) const noexcept;
  // The queue's first call that may start, or its end.
  Jobs::iterator startable_locked() noexcept;
  // Makes the call at it, with the lock let go.
  void call(std::unique_lock<std::mutex> &lock, Jobs::iterator it) noexcept;
  // Marks the first idle worker woken, the dispatch thread before the
  // spare, unless one is already on its way to the queue; the one to notify.
  Worker *wake_locked() noexcept;
  // Whether job is a call of endpoint's notifiers (of that state, when
  // given).
  static bool is_call_of(const Job &job, kivipc_handle endpoint,
                          const std::string *state) noexcept;
  bool endpoint_busy_locked(kivipc_handle endpoint,
                            const std::string *state) const noexcept;
  template <typename Each>
  void push_each(Each each, const ValuePtr &value);
  void coalesce_locked(Registration &reg, const ValuePtr &value);
  [[noreturn]] void run(Worker &w) noexcept;

  std::mutex mu_;
  std::condition_variable idle_;  // a call ended or jobs were dropped
  // A list, so that a batch is made aside and spliced in whole; the nodes
  // of calls that ran are kept for later batches, so that steady delivery
  // allocates nothing.
  Jobs queue_;
  Jobs spare_;
  // The calls being made, one node per thread making one. A member, not
  // each thread's local: a child of fork() finds and releases them.
  Jobs running_;
  // once_idle() work waiting for the running calls of its endpoint.
  std::vector<std::pair<kivipc_handle, std::function<void()>>> after_;
  Worker workers_[kWorkers];
  unsigned long coalesced_ = 0;
  bool started_ = false;
  // A loop's thread makes the calls while a worker reads for it: asked,
  // then reading; lent once those calls are made, until a call is queued
  // and the worker hands the loop back (none) to make it.
  enum class Takeover { none, asked, reading, lent };
  Takeover takeover_ = Takeover::none;
  Loop *taker_ = nullptr;
  Worker *asked_ = nullptr;  // the worker asked to read, until it does
  std::atomic<bool> release_{false};
  std::condition_variable handed_;  // the loop was handed back
  // The call this thread is making, or null.
  static thread_local Job *mine_;
  // Whether this thread's pushes hold their wake (hold_wakes).
  static thread_local bool holding_;
  // Whether this thread runs a lent loop's rounds.
  static thread_local bool lending_;
  // Whether this thread makes calls in call_back_here().
  static thread_local bool calling_back_;
};

// The process's dispatcher, made on first use and never destroyed (its
// detached thread uses it until the process exits).
Dispatcher &dispatcher();

// Whether the endpoint has not been destroyed (ipc.cpp). The dispatcher
// asks before every call, so that no notifier of a destroyed endpoint
// starts, whatever a transport still holds for it.
bool endpoint_live(kivipc_handle endpoint) noexcept;

}  // namespace kiv
