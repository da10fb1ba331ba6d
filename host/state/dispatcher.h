// Internal to the host library: the process's one thread for notifier calls,
// shared by every transport.
//
// Calls run in the order their values were handed over. A registration that
// falls behind has at most KIVIPC_PENDING_MAX calls waiting; the next value
// replaces them all and takes the place of the oldest, so a notifier that
// blocks costs bounded memory, never gets an older value after a newer one,
// and a value for any other registration waits for at most that many calls
// of the slow one besides the call that is running.
#pragma once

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
  // once on the dispatch thread, where that call is the caller.
  bool wait_for(kivipc_handle endpoint, const std::string *state,
                std::chrono::steady_clock::time_point deadline) noexcept;
  // Runs fn once no call of endpoint's notifiers runs: at once when none
  // runs on another thread, else on the dispatch thread as that call ends.
  // Nothing waits for it.
  void once_idle(kivipc_handle endpoint, std::function<void()> fn);
  // Waits until nothing is queued or running; at once on the thread.
  void wait_idle() noexcept;
  bool on_thread() noexcept;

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

  bool on_thread_locked() const {
    return started_ && std::this_thread::get_id() == id_;
  }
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
  std::list<Job> running_jobs_;  // the dispatch thread's, at most one
  std::thread::id id_;
  unsigned long coalesced_ = 0;
  bool started_ = false;
};

// The process's dispatcher, made on first use and never destroyed (its
// detached thread uses it until the process exits).
Dispatcher &dispatcher();

// Whether the endpoint has not been destroyed (ipc.cpp). The dispatcher
// asks before every call, so that no notifier of a destroyed endpoint
// starts, whatever a transport still holds for it.
bool endpoint_live(kivipc_handle endpoint) noexcept;

}  // namespace kiv
