// The in-process state service: a retained value per state name, handed to
// the process's dispatcher in the order of publication; its history and the
// rest of the field view are local_field.cpp's.
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "dispatcher.h"
#include "kivipc.h"
#include "kivtest.h"
#include "local.h"

namespace kiv {

void LocalBackend::close(kivipc_handle endpoint) noexcept {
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

int LocalBackend::set(kivipc_handle, std::string_view name,
                      std::string_view state, const void *bytes, size_t len) {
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
  LocalHistory &h = hist->second;
  const bool update = h.is_update(
      slot->second, std::string_view(static_cast<const char *>(bytes), len));
  std::shared_ptr<Value> value = h.take_reusable(update);
  try {
    if (!value) value = std::make_shared<Value>();
    value->bytes.assign(static_cast<const char *>(bytes), len);
    value->publisher.assign(name);
    value->session.assign(session());
    value->published_ns = boot_clock_ns();
    h.number(*value, update);
    if (regs) dispatcher().push(*regs, value);
  } catch (...) {
    if (!slot->second) retained_.erase(slot);
    if (new_history) history_.erase(hist);
    throw;
  }
  slot->second = value;
  h.keep(std::move(value), update);
  return 0;
}

int LocalBackend::subscribe(kivipc_handle endpoint, std::string_view state,
                            const Notifier &n) {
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
  // another thread may finish.
  RegPtr &slot = slot_entry.first->second;
  if (slot) dispatcher().retire(*slot);
  slot = std::move(reg);
  return 0;
}

int LocalBackend::unsubscribe(kivipc_handle endpoint,
                              std::string_view state) noexcept {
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

void LocalBackend::forget() {
  std::lock_guard<std::mutex> lock(mu_);
  retained_.clear();
  history_.clear();
}

namespace {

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
