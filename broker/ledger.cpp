#include "ledger.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "guard.h"

namespace guard {

bool Ledger::open(const std::string &dir, const std::string &boot) {
  if (!store_.open(dir)) return false;
  boot_ = boot;
  for (auto &l : store_.load_states()) {
    State &s = states_[l.state];
    // The count goes on across boots, so that numbers never repeat; what
    // another boot held says nothing about this one.
    s.count = l.held.count;
    const Entry *newest = l.held.value ? &*l.held.value : nullptr;
    for (auto &[slot, e] : l.slots) {
      if (e.seq % kHistoryKept != slot) continue;
      s.count = std::max(s.count, e.seq);
      if (!newest || e.seq > newest->seq) newest = &e;
    }
    if (newest && newest->boot == boot_) s.held = *newest;
    for (auto &[slot, e] : l.slots)
      if (e.boot == boot_ && e.seq % kHistoryKept == slot)
        s.slots.emplace(slot, std::move(e));
  }
  // Connections do not survive the broker: their words are ended.
  for (auto &w : store_.load_words()) {
    if (w.what == "alive") w.what = "gone";
    ended_.push_back(std::move(w));
  }
  trim_ended(&cleared_);
  save_words();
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
      // it): it keeps its number, and names the session that holds it now.
      // Not written: after a restart of the broker every word is gone
      // anyway, and the held value is the newest slot.
      e.seq = s.held->seq;
      s.held->session = e.session;
      s.held->publisher = e.publisher;
      saved_ = true;
      return Verdict::reassert;
    }
  }
  e.seq = s.count + 1;
  const unsigned slot = static_cast<unsigned>(e.seq % kHistoryKept);
  // One file a change: the slot, whose number is the count and whose value
  // is the held one.
  saved_ = store_.save_slot(state, slot, e);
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
  save_words();
  return w;
}

std::vector<std::string> Ledger::end_session(const std::string &word,
                                             const std::string &what) {
  std::vector<std::string> cleared;
  auto it = std::find(alive_.begin(), alive_.end(), word);
  if (it == alive_.end()) return cleared;
  alive_.erase(it);
  ended_.push_back({word, what});
  trim_ended(&cleared);
  save_words();
  return cleared;
}

void Ledger::trim_ended(std::vector<std::string> *cleared) {
  while (ended_.size() > kEndedKept) {
    cleared->push_back(ended_.front().word);
    ended_.pop_front();
  }
}

void Ledger::save_words() {
  std::vector<Word> words(ended_.begin(), ended_.end());
  for (const auto &w : alive_) words.push_back({w, "alive"});
  saved_ = store_.save_words(words);
}

std::vector<Ledger::Restored> Ledger::restored() const {
  std::vector<Restored> out;
  for (const auto &[name, s] : states_) {
    Restored r{name, s.held, {}};
    for (const auto &[slot, e] : s.slots) r.slots.emplace_back(slot, e);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace guard
