// The in-process state service: a retained value per state name, handed to
// the process's dispatcher in the order of publication.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher.h"
#include "kivipc.h"
#include "kivtest.h"
#include "phase.h"
#include "transport.h"

namespace kiv {
namespace {

class LocalBackend final : public StateTransport {
 public:
  void close(kivipc_handle endpoint) noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto subs = subs_.begin(); subs != subs_.end();) {
      auto it = subs->second.find(endpoint);
      if (it != subs->second.end()) {
        dispatcher().retire(*it->second);
        subs->second.erase(it);
      }
      subs = subs->second.empty() ? subs_.erase(subs) : std::next(subs);
    }
  }

  int set(kivipc_handle, std::string_view name, std::string_view state,
          const void *bytes, size_t len) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto subs = subs_.find(state);
    const Slots *regs =
        subs != subs_.end() && !subs->second.empty() ? &subs->second : nullptr;
    // Everything that can fail happens before the state changes: a failed
    // call leaves it as it was.
    if (regs) dispatcher().start();
    // The history's slot first, then the retained one: a new state's slots
    // are undone together when anything below fails.
    auto hist = history_.find(state);
    const bool new_history = hist == history_.end();
    if (new_history) hist = history_.try_emplace(std::string(state)).first;
    auto slot = retained_.find(state);
    if (slot == retained_.end()) {
      try {
        slot = retained_.emplace(std::string(state), nullptr).first;
      } catch (...) {
        if (new_history) history_.erase(hist);
        throw;
      }
    }
    History &h = hist->second;
    // The same phase as the value held: an update, kept beside the ring so
    // that it pushes no change out (the broker's guard counts the same way).
    const bool update =
        slot->second && h.count &&
        same_phase(slot->second->bytes,
                   std::string_view(static_cast<const char *>(bytes), len));
    Kept &oldest = update ? h.update : h.ring[h.count % kHistoryKept];
    // The value that leaves the history is reused when nothing else holds
    // it, so that steady publishing allocates nothing. It leaves first: a
    // call that then fails (no memory) costs the history its oldest value,
    // and nothing else. An update replaces the retained value itself, which
    // is still held, so it takes the update before that one (spare).
    std::shared_ptr<Value> &reusable = update ? h.spare : oldest.value;
    std::shared_ptr<Value> value;
    if (reusable && dispatcher().unshared(reusable))
      value = std::move(reusable);
    try {
      if (!value) value = std::make_shared<Value>();
      value->bytes.assign(static_cast<const char *>(bytes), len);
      value->publisher.assign(name);
      value->session.assign(session());
      value->published_ns = boot_clock_ns();
      value->update = update;
      value->seq = update ? h.count : h.count + 1;
      value->since_ns = update ? h.since_ns : value->published_ns;
      value->updates = update ? h.updates + 1 : h.updates;
      if (regs) dispatcher().push(*regs, value);
    } catch (...) {
      if (!slot->second) retained_.erase(slot);
      if (new_history) history_.erase(hist);
      throw;
    }
    // The value an update or a change puts aside is the next update's.
    if (h.update.value) h.spare = std::move(h.update.value);
    oldest.value = value;
    if (update) {
      oldest.seq = h.count;
      ++h.updates;
    } else {
      oldest.seq = ++h.count;
      h.since_ns = value->published_ns;
      h.update = Kept{};
    }
    slot->second = std::move(value);
    return 0;
  }

  int session_alive(kivipc_handle, const std::string &s) override {
    // In process every publisher is this process, which is running.
    return !s.empty() && s == session() ? 1 : -ENOENT;
  }

  int64_t history(kivipc_handle, std::string_view state,
                  std::vector<ValuePtr> *out) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = history_.find(state);
    if (it == history_.end()) return 0;
    const History &h = it->second;
    out->clear();
    const uint64_t first = h.count > kHistoryKept ? h.count - kHistoryKept : 0;
    for (uint64_t seq = first + 1; seq <= h.count; ++seq) {
      const Kept &k = h.ring[(seq - 1) % kHistoryKept];
      if (!k.value || k.seq != seq) continue;  // lost to a failed call
      out->push_back(k.value);
    }
    if (h.update.value && h.update.seq == h.count) out->push_back(h.update.value);
    return static_cast<int64_t>(h.count);
  }

  int watch_publisher(kivipc_handle endpoint, std::string_view state,
                      const Notifier &) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto subs = subs_.find(state);
    return subs != subs_.end() && subs->second.count(endpoint) ? 0 : -ENOENT;
  }

  int subscribe(kivipc_handle endpoint, std::string_view state,
                const Notifier &n) override {
    auto reg = std::make_shared<Registration>(endpoint, std::string(state), n);
    std::lock_guard<std::mutex> lock(mu_);
    auto retained = retained_.find(state);
    const bool known = retained != retained_.end() && retained->second;
    auto state_entry = subs_.try_emplace(reg->state);
    Slots &slots = state_entry.first->second;
    auto slot_entry = slots.try_emplace(endpoint);
    try {
      if (known) {
        dispatcher().start();
        dispatcher().push(reg, retained->second);
      }
    } catch (...) {
      if (slot_entry.second) slots.erase(slot_entry.first);
      if (state_entry.second) subs_.erase(state_entry.first);
      throw;
    }
    // A replaced registration gets no further calls; one already running on
    // the dispatch thread may finish.
    RegPtr &slot = slot_entry.first->second;
    if (slot) dispatcher().retire(*slot);
    slot = std::move(reg);
    return 0;
  }

  int unsubscribe(kivipc_handle endpoint,
                  std::string_view state) noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    auto subs = subs_.find(state);
    if (subs == subs_.end()) return 0;
    auto it = subs->second.find(endpoint);
    if (it == subs->second.end()) return 0;
    dispatcher().retire(*it->second);
    subs->second.erase(it);
    if (subs->second.empty()) subs_.erase(subs);
    return 0;
  }

  // Around fork() (fork.cpp): held while the process forks, so that the
  // child's copy of the tables is whole; in the child they go on as they
  // are, a copy of the parent's.
  void prepare_fork() noexcept { mu_.lock(); }
  void after_fork() noexcept { mu_.unlock(); }

  // Every state loses its value and history; registrations and what is
  // queued stay.
  void forget() {
    std::lock_guard<std::mutex> lock(mu_);
    retained_.clear();
    history_.clear();
  }

 private:
  using Slots = std::map<kivipc_handle, RegPtr>;
  struct Kept {
    std::shared_ptr<Value> value;  // also the retained value, when newest
    uint64_t seq = 0;
  };
  struct History {
    // Publication n is kept at n - 1 modulo the size, until replaced.
    std::array<Kept, kHistoryKept> ring;
    uint64_t count = 0;    // changes since the process began
    uint64_t updates = 0;  // updates, counted apart
    int64_t since_ns = -1; // when the newest change was published
    Kept update;           // the newest update of the newest change
    // The update before the newest, out of the history, for reuse.
    std::shared_ptr<Value> spare;
  };

  static const std::string &session() {
    static const std::string *s =
        new std::string("local-" + std::to_string(getpid()));
    return *s;
  }

  std::mutex mu_;
  // A state's slot holds null only while a publication that made it is
  // under way.
  std::map<std::string, ValuePtr, std::less<>> retained_;
  std::map<std::string, Slots, std::less<>> subs_;
  std::map<std::string, History, std::less<>> history_;
};

LocalBackend &backend() {
  static LocalBackend *b = new LocalBackend;
  return *b;
}

}  // namespace

StateTransport &local_state_transport() { return backend(); }

void local_prepare_fork() noexcept { backend().prepare_fork(); }
void local_after_fork() noexcept { backend().after_fork(); }

}  // namespace kiv

extern "C" {

void kivtest_forget_states(void) {
  try {
    kiv::backend().forget();
  } catch (...) {
  }
}

size_t kivipc_pending(void) { return kiv::dispatcher().pending(); }

unsigned long kivipc_coalesced(void) { return kiv::dispatcher().coalesced(); }

}  // extern "C"
