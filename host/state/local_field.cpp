// The field view in process (kivmeta.h): each state's kept history and how
// its publications are numbered, whether a session's process runs, and the
// publisher events, of which none come in process. The retained values and
// the registrations are local.cpp's.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "dispatcher.h"
#include "local.h"
#include "phase.h"

namespace kiv {

// An update is kept beside the ring, so that it pushes no change out (the
// broker's guard counts the same way).
bool LocalHistory::is_update(const ValuePtr &held,
                             std::string_view bytes) const {
  return held && count_ && same_phase(held->bytes, bytes);
}

std::shared_ptr<Value> LocalHistory::take_reusable(bool update) {
  std::shared_ptr<Value> &reusable =
      update ? spare_ : ring_[count_ % kHistoryKept].value;
  std::shared_ptr<Value> value;
  if (reusable && dispatcher().unshared(reusable)) value = std::move(reusable);
  return value;
}

void LocalHistory::number(Value &v, bool update) const {
  v.update = update;
  v.seq = update ? count_ : count_ + 1;
  v.since_ns = update ? since_ns_ : v.published_ns;
  v.updates = update ? updates_ + 1 : updates_;
}

void LocalHistory::keep(std::shared_ptr<Value> v, bool update) {
  // The update that v replaces or follows is the next update's to reuse.
  if (update_.value) spare_ = std::move(update_.value);
  if (update) {
    update_.value = std::move(v);
    update_.seq = count_;
    ++updates_;
  } else {
    since_ns_ = v->published_ns;
    Kept &slot = ring_[count_ % kHistoryKept];
    slot.value = std::move(v);
    slot.seq = ++count_;
    update_ = Kept{};
  }
}

int64_t LocalHistory::read(std::vector<ValuePtr> *out) const {
  out->clear();
  const uint64_t first = count_ > kHistoryKept ? count_ - kHistoryKept : 0;
  for (uint64_t seq = first + 1; seq <= count_; ++seq) {
    const Kept &k = ring_[(seq - 1) % kHistoryKept];
    if (!k.value || k.seq != seq) continue;  // lost to a failed call
    out->push_back(k.value);
  }
  if (update_.value && update_.seq == count_) out->push_back(update_.value);
  return static_cast<int64_t>(count_);
}

int LocalBackend::session_alive(kivipc_handle, const std::string &s) {
  // In process every publisher is this process, which is running.
  return !s.empty() && s == session() ? 1 : -ENOENT;
}

int64_t LocalBackend::history(kivipc_handle, std::string_view state,
                              std::vector<ValuePtr> *out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = history_.find(state);
  if (it == history_.end()) return 0;
  return it->second.read(out);
}

int LocalBackend::watch_publisher(kivipc_handle endpoint,
                                  std::string_view state, const Notifier &) {
  std::lock_guard<std::mutex> lock(mu_);
  auto subs = subs_.find(state);
  return subs != subs_.end() && subs->second.count(endpoint) ? 0 : -ENOENT;
}

const std::string &LocalBackend::session() {
  static const std::string *s =
      new std::string("local-" + std::to_string(getpid()));
  return *s;
}

}  // namespace kiv
