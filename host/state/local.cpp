// The in-process state service: a retained value per state name, handed to
// the process's dispatcher in the order of publication.
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher.h"
#include "kivipc.h"
#include "kivtest.h"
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
    // Everything that can fail happens before the state changes: a failed
    // call leaves it as it was.
    auto value = std::make_shared<Value>();
    value->bytes.assign(static_cast<const char *>(bytes), len);
    value->published_ns = boot_clock_ns();
    value->publisher = name;
    value->session = session();
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<RegPtr> regs;
    auto subs = subs_.find(state);
    if (subs != subs_.end())
      for (auto &entry : subs->second) regs.push_back(entry.second);
    auto slot = retained_.find(state);
    if (slot == retained_.end())
      slot = retained_.emplace(std::string(state), nullptr).first;
    History &h = history_[slot->first];
    try {
      if (h.kept.size() == kHistoryKept) h.kept.pop_front();
      auto entry = std::make_shared<Value>(*value);
      entry->seq = h.count + 1;
      h.kept.push_back(std::move(entry));
      if (!regs.empty()) {
        dispatcher().start();
        dispatcher().push(regs, value);
      }
    } catch (...) {
      if (!h.kept.empty() && h.kept.back()->seq == h.count + 1)
        h.kept.pop_back();
      if (!slot->second) retained_.erase(slot);
      throw;
    }
    ++h.count;
    slot->second = std::move(value);
    return 0;
  }

  int session_alive(kivipc_handle, const std::string &s) override {
    // In process every publisher is this process, which is running.
    return !s.empty() && s == session() ? 1 : -1;
  }

  long history(kivipc_handle, std::string_view state,
               std::vector<ValuePtr> *out) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = history_.find(state);
    if (it == history_.end()) return 0;
    out->assign(it->second.kept.begin(), it->second.kept.end());
    return static_cast<long>(it->second.count);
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

  // Every state loses its value and history; registrations and what is
  // queued stay.
  void forget() {
    std::lock_guard<std::mutex> lock(mu_);
    retained_.clear();
    history_.clear();
  }

 private:
  using Slots = std::map<kivipc_handle, RegPtr>;
  struct History {
    std::deque<ValuePtr> kept;  // at most kHistoryKept, oldest first
    uint64_t count = 0;         // publications since the process began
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
