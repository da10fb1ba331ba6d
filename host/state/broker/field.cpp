// The field view over the broker (kivmeta.h): what the broker holds under
// a topic read as a later reader would, a state's kept history, whether a
// session's process runs and its beats, the broker's word on saving, the
// events about a publisher and about the connection, and the farewell that
// makes a session read "exited". The table of states and its registrations are client.cpp's.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../dispatcher.h"
#include "client.h"
#include "properties.h"

namespace kiv::broker {
namespace {

// A beat may be this much older than the call it stands for (one is sent
// at most every quarter interval, and at most every 250 ms), and a little
// more for the way through the broker: a session is late only after its
// interval and this.
constexpr int64_t kBeatSlackNs = 300'000'000;
constexpr milliseconds kBeatEvery{250};

// The slot a history topic names, or -1.
int slot_of(std::string_view topic, std::string_view prefix) {
  if (topic.size() <= prefix.size() || topic.size() > prefix.size() + 2 ||
      topic.compare(0, prefix.size(), prefix) != 0)
    return -1;
  int n = 0;
  for (char c : topic.substr(prefix.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n < static_cast<int>(kHistoryKept) ? n : -1;
}

// The time after which a session whose plugin record is `text` is late,
// or 0 when it promised no beats (or the record is not this boot's, or is
// not one the plugin writes).
int64_t late_after(std::string_view text) {
  const size_t a = text.find(' ');
  if (a == std::string_view::npos) return 0;
  const size_t b = text.find(' ', a + 1);
  if (b == std::string_view::npos) return 0;
  const int64_t interval = wire::decimal(text.substr(0, a));
  const int64_t beat = wire::decimal(text.substr(a + 1, b - a - 1));
  // A beat ahead of this boot's clock is none the plugin timed (and would
  // overflow the sum below).
  if (beat < 0 || beat > boot_clock_ns() || interval <= 0 ||
      interval > static_cast<int64_t>(wire::kIntervalMaxMs) || this_boot().empty() ||
      text.substr(b + 1) != this_boot())
    return 0;
  return beat + interval * 1'000'000 + kBeatSlackNs;
}

ValuePtr event_value(bool yes) {
  auto v = std::make_shared<Value>();
  v->bytes = yes ? "1" : "0";
  return v;
}

}  // namespace

std::string Client::history_of(std::string_view state) {
  return std::string(kHistoryPrefix) + std::string(state) + "/";
}

int Client::collect(const std::string &filter, Clock::time_point deadline,
                    std::vector<Message> *out) {
  auto c = std::make_shared<Collector>();
  c->filter = filter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    collectors_.push_back(c);
  }
  int rc = await([&](Link::Done d) { return link_.subscribe(filter, d); },
                 deadline);
  // What the broker holds comes with or right after its answer, so before
  // a marker sent now.
  if (rc == 0)
    rc = await([&](Link::Done d) { return link_.marker(d); }, deadline);
  link_.unsubscribe(filter);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = collectors_.begin(); it != collectors_.end(); ++it)
    if (*it == c) {
      collectors_.erase(it);
      break;
    }
  *out = std::move(c->got);
  return rc;
}

bool Client::collecting_locked(Message &m) {
  if (m.topic.rfind(kSessionPrefix, 0) != 0 &&
      m.topic.rfind(kHistoryPrefix, 0) != 0 &&
      m.topic.rfind(kAlivePrefix, 0) != 0 && m.topic != kUnsavedTopic)
    return false;
  for (auto &c : collectors_) {
    const std::string &f = c->filter;
    const bool prefix = f.size() >= 2 && f.compare(f.size() - 2, 2, "/#") == 0;
    if (prefix ? m.topic.compare(0, f.size() - 1, f, 0, f.size() - 1) == 0
               : m.topic == f)
      c->got.push_back(m);
  }
  return true;
}

int Client::session_alive(const std::string &session) {
  // A word that is not one the broker makes names no session, and must
  // never become a topic filter ("#" would read every session).
  if (!valid_session(session)) return -ENOENT;
  std::vector<Message> got;
  int rc = collect(std::string(kSessionPrefix) + session,
                   Clock::now() + bound_, &got);
  if (rc) return rc;
  if (got.empty()) return -ENOENT;
  const std::string word = got.back().value.bytes;
  if (word == "gone" || word == "exited") return 0;
  if (word != "alive") return -ENOENT;
  // Alive by its connection; one that promised beats must also be on time.
  rc = collect(std::string(kAlivePrefix) + session, Clock::now() + bound_, &got);
  if (rc) return rc;
  const int64_t late = got.empty() ? 0 : late_after(got.back().value.bytes);
  return late && boot_clock_ns() > late ? 0 : 1;
}

int Client::unsaved(std::string *why) {
  std::vector<Message> got;
  const int rc = collect(std::string(kUnsavedTopic), Clock::now() + bound_, &got);
  if (rc) return rc;
  // Cleared, or never written: a broker without the plugin.
  if (got.empty() || got.back().value.bytes.empty() ||
      got.back().value.bytes.size() > KIVIPC_VALUE_MAX)
    return -ENOENT;
  std::string word = std::move(got.back().value.bytes);
  if (word == "ok") {
    why->clear();
    return 0;
  }
  // A peer's word, shown on terminals: printable text only.
  for (char &c : word)
    if (c < ' ' || c > '~') c = '?';
  *why = std::move(word);
  return 1;
}

int Client::alive_every(uint32_t interval_ms) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    interval_ms_ = interval_ms;
    beat_sent_ = Clock::now();
  }
  // Without a connection the promise stands: connected() sends it.
  const int rc = link_.beat(interval_ms);
  return rc == -ENOTCONN ? 0 : rc;
}

int Client::still_alive() {
  uint32_t interval = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    const milliseconds every = std::min(kBeatEvery, milliseconds(interval_ms_ / 4));
    if (!interval_ms_ || now - beat_sent_ < every) return 0;
    beat_sent_ = now;
    interval = interval_ms_;
  }
  const int rc = link_.beat(interval);
  return rc == -ENOTCONN ? 0 : rc;
}

int Client::watch_publisher(kivipc_handle endpoint, std::string_view state,
                            const Notifier &n) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = topics_.find(state);
  if (it == topics_.end() || !it->second.regs.count(endpoint)) return -ENOENT;
  Topic &t = it->second;
  drop_watch_locked(t, endpoint);
  if (!n.fn && !n.wrapper) return 0;
  dispatcher().start();
  t.watches[endpoint].reg =
      std::make_shared<Registration>(endpoint, it->first, n);
  follow_locked(t);
  judge_locked(t);
  return 0;
}

int Client::watch_broker(kivipc_handle endpoint, const Notifier &n) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = broker_watches_.find(endpoint);
  if (it != broker_watches_.end()) {
    dispatcher().retire(*it->second);
    broker_watches_.erase(it);
  }
  if (!n.fn && !n.wrapper) return 0;
  dispatcher().start();
  broker_watches_[endpoint] = std::make_shared<Registration>(endpoint, "", n);
  return 0;
}

void Client::drop_watch_locked(Topic &t, kivipc_handle endpoint) {
  auto w = t.watches.find(endpoint);
  if (w == t.watches.end()) return;
  dispatcher().retire(*w->second.reg);
  t.watches.erase(w);
  follow_locked(t);
}

// Follows the session of the state's value while anyone watches it: the
// plugin's word on it and its beats, subscribed once for all its states.
void Client::follow_locked(Topic &t) {
  const ValuePtr &v = t.at_broker ? t.at_broker : t.latest;
  std::string word = !t.watches.empty() && v ? v->session : "";
  if (!valid_session(word)) word.clear();
  if (word == t.word) return;
  if (!t.word.empty()) unfollow_locked(t.word);
  t.word = word;
  if (word.empty()) return;
  Word &w = words_[word];
  if (w.followers++ == 0) {
    link_.subscribe(std::string(kSessionPrefix) + word, [](int) {});
    link_.subscribe(std::string(kAlivePrefix) + word, [](int) {});
  }
}

void Client::unfollow_locked(const std::string &word) {
  auto it = words_.find(word);
  if (it == words_.end() || --it->second.followers) return;
  link_.unsubscribe(std::string(kSessionPrefix) + word);
  link_.unsubscribe(std::string(kAlivePrefix) + word);
  words_.erase(it);
}

// Tells each watch of the state what is now known of its publisher, once
// per change; a session that promised beats is looked at again when it
// would be late.
void Client::judge_locked(Topic &t) {
  if (t.word.empty()) return;
  auto it = words_.find(t.word);
  if (it == words_.end() || it->second.what.empty()) return;  // not known yet
  Word &w = it->second;
  const int64_t now = boot_clock_ns();
  const bool alive = w.what == "alive" && !(w.beats && now > w.late_ns);
  for (auto &[endpoint, watch] : t.watches) {
    if (watch.told == static_cast<int>(alive)) continue;
    try {
      dispatcher().push(watch.reg, event_value(alive));
      watch.told = alive;
    } catch (...) {
      // Out of memory: told at the next word or beat, if memory allows.
    }
  }
  if (alive && w.beats && !w.timer) {
    w.timer = true;
    const auto wait = std::chrono::duration_cast<milliseconds>(
                          std::chrono::nanoseconds(w.late_ns - now)) +
                      milliseconds(20);
    const std::string word = it->first;
    link_.after(wait, [this, word] { recheck(word); });
  }
}

void Client::recheck(const std::string &word) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = words_.find(word);
  if (it == words_.end()) return;
  it->second.timer = false;
  for (auto &entry : topics_)
    if (entry.second.word == word) judge_locked(entry.second);
}

void Client::heard_word_locked(const Message &m) {
  const bool session = m.topic.rfind(kSessionPrefix, 0) == 0;
  const std::string_view prefix = session ? kSessionPrefix : kAlivePrefix;
  if (!session && m.topic.rfind(kAlivePrefix, 0) != 0) return;
  auto it = words_.find(std::string_view(m.topic).substr(prefix.size()));
  if (it == words_.end()) return;
  Word &w = it->second;
  if (session) {
    w.what = m.value.bytes;
  } else {
    w.late_ns = late_after(m.value.bytes);
    w.beats = w.late_ns != 0;
  }
  for (auto &entry : topics_)
    if (entry.second.word == it->first) judge_locked(entry.second);
}

void Client::tell_broker_locked(bool up) {
  if (broker_watches_.empty()) return;
  try {
    dispatcher().push(broker_watches_, event_value(up));
  } catch (...) {
    // Out of memory: this event is lost, the next may come.
  }
}

int64_t Client::history(std::string_view state, std::vector<ValuePtr> *out,
                        Clock::time_point deadline) {
  // The state's own number, when this process holds its value: no slot
  // is believed beyond it by more than the slots kept.
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = topics_.find(state);
    if (it != topics_.end() && it->second.sub == Sub::held &&
        it->second.latest)
      count = it->second.latest->seq;
  }
  std::vector<Message> got;
  const std::string prefix = history_of(state);
  int rc = collect(prefix + "#", deadline, &got);
  if (rc) return rc;
  // A slot is believed only where its number puts it, and only within the
  // window of the slots kept that most slots agree on: one forged slot with
  // a huge number cannot hide the others.
  std::vector<Message *> slots;
  Message *update = nullptr;
  for (Message &m : got) {
    if (std::string_view(m.topic).substr(prefix.size()) == kUpdateSlot) {
      if (m.value.seq && m.value.bytes.size() <= KIVIPC_VALUE_MAX &&
          m.value.update)
        update = &m;
      continue;
    }
    const int slot = slot_of(m.topic, prefix);
    const uint64_t seq = m.value.seq;
    if (slot < 0 || !seq || seq % kHistoryKept != static_cast<uint64_t>(slot) ||
        (count && seq > count + kHistoryKept) ||
        m.value.bytes.size() > KIVIPC_VALUE_MAX)
      continue;
    slots.push_back(&m);
  }
  uint64_t newest = 0;
  size_t most = 0;
  for (const Message *candidate : slots) {
    const uint64_t top = candidate->value.seq;
    size_t n = 0;
    for (const Message *m : slots)
      if (m->value.seq <= top && m->value.seq + kHistoryKept > top) ++n;
    if (n > most || (n == most && top > newest)) {
      most = n;
      newest = top;
    }
  }
  out->clear();
  for (Message *m : slots)
    if (m->value.seq <= newest && m->value.seq + kHistoryKept > newest)
      out->push_back(std::make_shared<const Value>(std::move(m->value)));
  std::sort(out->begin(), out->end(), [](const ValuePtr &a, const ValuePtr &b) {
    return a->seq < b->seq;
  });
  // A slot sent twice (two overlapping reads) is kept once.
  out->erase(std::unique(out->begin(), out->end(),
                         [](const ValuePtr &a, const ValuePtr &b) {
                           return a->seq == b->seq;
                         }),
             out->end());
  // The newest update follows the newest change it belongs to, and only it.
  if (update && newest && update->value.seq == newest && !out->empty() &&
      out->back()->seq == newest &&
      update->value.published_ns > out->back()->published_ns)
    out->push_back(std::make_shared<const Value>(std::move(update->value)));
  return static_cast<int64_t>(newest);
}

void Client::farewell() noexcept {
  try {
    bool published = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto &[state, t] : topics_) published |= t.own != nullptr;
    }
    // A process that published nothing has no session to end, and ends
    // without a round trip.
    link_.close(Clock::now() + std::min(bound_, milliseconds(1000)), published);
  } catch (...) {
  }
}

}  // namespace kiv::broker
