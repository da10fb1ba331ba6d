#include "ledger.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "guard.h"
#include "../host/state/phase.h"

namespace guard {

bool Ledger::open(const std::string &dir, const std::string &boot) {
  if (!store_.open(dir)) return false;
  boot_ = boot;
  for (auto &l : store_.take_states()) {
    State &s = states_[l.state];
    // The count goes on across boots, so that numbers never repeat; what
    // another boot held says nothing about this one.
    s.count = l.held.count;
    const Entry *newest = l.held.value ? &*l.held.value : nullptr;
    if (newest) s.updates = newest->updates;
    for (auto &[slot, e] : l.slots) {
      if (e.seq % kHistoryKept != slot) continue;
      s.count = std::max(s.count, e.seq);
      s.updates = std::max(s.updates, e.updates);
      if (!newest || e.seq > newest->seq) newest = &e;
    }
    // The newest update stands for its change's value when it came after it.
    if (l.update && l.update->seq == s.count) {
      s.updates = std::max(s.updates, l.update->updates);
      if (!newest || (l.update->seq >= newest->seq &&
                      l.update->published_ns > newest->published_ns))
        newest = &*l.update;
      if (l.update->boot == boot_) s.update = l.update;
    }
    if (newest && newest->boot == boot_) s.held = *newest;
    for (auto &[slot, e] : l.slots)
      if (e.boot == boot_ && e.seq % kHistoryKept == slot)
        s.slots.emplace(slot, std::move(e));
  }
  // Connections do not survive the broker: their words are ended.
  for (auto &w : store_.take_words()) {
    if (w.what == "alive") {
      w.what = "gone";
      saved_ = store_.word_ended(w.word, w.what) && saved_;
    }
    ended_.push_back(std::move(w));
  }
  trim_ended(&cleared_);
  for (const auto &w : cleared_) saved_ = store_.word_dropped(w) && saved_;
  return true;
}

Verdict Ledger::offer(const std::string &state, Entry &e) {
  auto it = states_.find(state);
  if (it == states_.end()) {
    if (states_.size() >= kStatesMax) return Verdict::uncounted;
    it = states_.emplace(state, State{}).first;
  }
  State &s = it->second;
  if (s.held && s.held->boot == e.boot) {
    if (e.published_ns < s.held->published_ns) return Verdict::older;
    if (e.published_ns == s.held->published_ns && e.payload == s.held->payload) {
      // The same value again (after a reconnect, or a broker that lost
      // it): it keeps its number, and names the session that holds it now,
      // unless the one that published it still runs: then another writer
      // of the role, saying the same, does not make it its own (and "gone"
      // when it ends). Not written: after a restart of the broker every
      // word is gone anyway, and the held value is the newest slot.
      e.seq = s.held->seq;
      e.since_ns = s.held->since_ns;
      e.updates = s.held->updates;
      if (std::find(alive_.begin(), alive_.end(), s.held->session) !=
              alive_.end() &&
          s.held->session != e.session) {
        e.session = s.held->session;
        e.publisher = s.held->publisher;
      }
      s.held->session = e.session;
      s.held->publisher = e.publisher;
      saved_ = true;
      return Verdict::reassert;
    }
  }
  if (s.held && s.held->seq == s.count &&
      kiv::same_phase(s.held->payload, e.payload)) {
    // The same state with new details (rates): no new number, and no slot,
    // so that updates push no change out of the history.
    e.seq = s.held->seq;
    e.since_ns = s.held->since_ns;
    e.updates = ++s.updates;
    saved_ = store_.save_update(state, e);
    s.held = e;
    s.update = e;
    return Verdict::update;
  }
  e.seq = s.count + 1;
  e.since_ns = e.published_ns;
  e.updates = s.updates;
  s.update.reset();
  const unsigned slot = static_cast<unsigned>(e.seq % kHistoryKept);
  // One record a change: the slot, whose number is the count and whose
  // value is the held one.
  saved_ = store_.save_slot(state, e);
  s.count = e.seq;
  s.held = e;
  s.slots[slot] = e;
  return Verdict::fresh;
}

void Ledger::clear(const std::string &state) {
  auto it = states_.find(state);
  if (it == states_.end() || !it->second.held) return;
  State &s = it->second;
  s.held->payload.clear();
  s.held->seq = s.count;
  saved_ = store_.save_held(state, Held{s.count, s.held});
}

std::string Ledger::begin_session() {
  unsigned char raw[kWordChars / 2];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string w;
  for (unsigned char c : raw) {
    w.push_back(hex[c >> 4]);
    w.push_back(hex[c & 15]);
  }
  alive_.push_back(w);
  saved_ = store_.word_alive(w);
  return w;
}

std::vector<std::string> Ledger::end_session(const std::string &word,
                                             const std::string &what) {
  std::vector<std::string> cleared;
  auto it = std::find(alive_.begin(), alive_.end(), word);
  if (it == alive_.end()) return cleared;
  alive_.erase(it);
  ended_.push_back({word, what});
  saved_ = store_.word_ended(word, what);
  trim_ended(&cleared);
  for (const auto &w : cleared) saved_ = store_.word_dropped(w) && saved_;
  return cleared;
}

void Ledger::trim_ended(std::vector<std::string> *cleared) {
  while (ended_.size() > kEndedKept) {
    cleared->push_back(ended_.front().word);
    ended_.pop_front();
  }
}

std::vector<Ledger::Restored> Ledger::restored() const {
  std::vector<Restored> out;
  for (const auto &[name, s] : states_) {
    Restored r{name, s.held, {}, s.update};
    for (const auto &[slot, e] : s.slots) r.slots.emplace_back(slot, e);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace guard
