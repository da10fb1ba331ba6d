// The in-process state service: a retained value per state name and one
// dispatch thread that delivers every publication in the order it was made.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "transport.h"

namespace kiv {
namespace {

struct Registration {
  kivipc_handle endpoint;
  std::string state;
  Notifier notifier;
  bool live = true;  // cleared when replaced or removed; drops pending calls
};

using Value = std::shared_ptr<const std::string>;

struct Job {
  std::shared_ptr<Registration> reg;  // keeps the state name and pair alive
  Value value;
};

class LocalBackend final : public StateTransport {
 public:
  int set(kivipc_handle, std::string_view state, const void *bytes,
          size_t len) override {
    Value value = std::make_shared<const std::string>(
        len ? std::string(static_cast<const char *>(bytes), len)
            : std::string());
    std::lock_guard<std::mutex> lock(mu_);
    auto subs = subs_.find(state);
    bool deliver = subs != subs_.end() && !subs->second.empty();
    if (deliver) start_locked();
    auto it = retained_.find(state);
    if (it == retained_.end())
      retained_.emplace(std::string(state), value);
    else
      it->second = value;
    if (!deliver) return 0;
    for (auto &entry : subs->second) queue_.push_back({entry.second, value});
    work_.notify_one();
    return 0;
  }

  int subscribe(kivipc_handle endpoint, std::string_view state,
                const Notifier &n) override {
    auto reg = std::make_shared<Registration>(
        Registration{endpoint, std::string(state), n});
    std::lock_guard<std::mutex> lock(mu_);
    auto it = retained_.find(state);
    if (it != retained_.end()) start_locked();
    auto subs = subs_.find(state);
    if (subs == subs_.end()) subs = subs_.emplace(reg->state, Slots{}).first;
    std::shared_ptr<Registration> &slot = subs->second[endpoint];
    // A replaced registration gets no further calls; one already running on
    // the dispatch thread may finish.
    if (slot) slot->live = false;
    slot = reg;
    if (it != retained_.end()) {
      queue_.push_back({reg, it->second});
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
        it->second->live = false;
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
        it->second->live = false;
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

 private:
  using Slots = std::map<kivipc_handle, std::shared_ptr<Registration>>;

  bool on_dispatch_thread_locked() const {
    return started_ && std::this_thread::get_id() == dispatch_id_;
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
      if (job.reg->live) {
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
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;  // the queue got a job
  std::condition_variable idle_;  // a call ended or the queue ran dry
  std::map<std::string, Value, std::less<>> retained_;
  std::map<std::string, Slots, std::less<>> subs_;
  std::deque<Job> queue_;  // one FIFO: publication order across all states
  const Registration *running_ = nullptr;
  std::thread::id dispatch_id_;
  bool started_ = false;
};

}  // namespace

StateTransport &local_state_transport() {
  // Leaked on purpose: the detached dispatch thread uses it until exit.
  static LocalBackend *backend = new LocalBackend;
  return *backend;
}

}  // namespace kiv
