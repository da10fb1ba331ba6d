#include "client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include "../../errline.h"
#include "../dispatcher.h"
#include "kivipc.h"
#include "properties.h"

namespace kiv::broker {
namespace {

constexpr std::string_view kStatePrefix = "kivipc/state/";
constexpr std::string_view kHistoryPrefix = "kivipc/history/";
// A session's word, written by the broker's plugin alone: "alive" from a
// connection's first publication, "exited" after its DISCONNECT, "gone"
// when it ended otherwise.
constexpr std::string_view kSessionPrefix = "kivipc/session/";
// A session's beats as the plugin saw them (kivmeta_alive_every()):
// "<interval ms> <CLOCK_BOOTTIME ns> <boot>", retained, the plugin's alone.
constexpr std::string_view kAlivePrefix = "kivipc/alive/";
// A beat may be this much older than the call it stands for (one is sent
// at most every quarter interval, and at most every 250 ms), and a little
// more for the way through the broker: a session is late only after its
// interval and this.
constexpr int64_t kBeatSlackNs = 300'000'000;
constexpr milliseconds kBeatEvery{250};
constexpr milliseconds kRetryFirst{100};
constexpr milliseconds kRetryMax{5000};

// 128 random bits in hexadecimal: an MQTT client id that no other client of
// the broker has and none can guess. It is never published: a client that
// connected with it would throw this one off the broker.
std::string new_client_id() {
  std::random_device rd;
  char id[33];
  snprintf(id, sizeof id, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return id;
}

// Whether a value from the broker is a change for the registrations that
// already had `old`. The same value sent again (after a reconnect, or
// re-asserted by its writer) is not, and neither is one older than what
// they have, live or kept: a broker restarted from an older database, or a
// writer that re-asserts an older value, must not take them back in time.
// Times are compared only when both are known (of this boot, properties.h);
// otherwise live values are changes in the broker's order.
bool is_news(const ValuePtr &old, const Value &v, bool retained) {
  if (!old) return true;
  const Value &o = *old;
  if (v.published_ns >= 0 && v.published_ns == o.published_ns &&
      v.bytes == o.bytes)
    return false;
  if (v.published_ns >= 0 && o.published_ns >= 0)
    return v.published_ns >= o.published_ns;
  if (!retained) return true;
  return v.published_ns != o.published_ns || v.bytes != o.bytes;
}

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
  auto decimal = [](std::string_view d, int64_t *out) {
    if (d.empty() || d.size() > kDecimalChars) return false;
    int64_t v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  int64_t interval = 0, beat = 0;
  if (!decimal(text.substr(0, a), &interval) ||
      !decimal(text.substr(a + 1, b - a - 1), &beat) || interval <= 0 ||
      interval > 3600000 || this_boot().empty() || text.substr(b + 1) != this_boot())
    return 0;
  return beat + interval * 1'000'000 + kBeatSlackNs;
}

ValuePtr event_value(bool yes) {
  auto v = std::make_shared<Value>();
  v->bytes = yes ? "1" : "0";
  return v;
}

}  // namespace

Client::Client(std::string path)
    : link_(std::move(path), new_client_id(), *this), bound_(wait_bound()) {}

std::string Client::topic_of(std::string_view state) {
  return std::string(kStatePrefix) + std::string(state);
}

int Client::open() {
  link_.start();
  return link_.wait_connected(Clock::now() + bound_, true);
}

std::string Client::history_of(std::string_view state) {
  return std::string(kHistoryPrefix) + std::string(state) + "/";
}

int Client::await(const std::function<int(Link::Done)> &start,
                  Clock::time_point deadline) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
  };
  auto w = std::make_shared<Wait>();
  int rc = start([w](int r) {
    std::lock_guard<std::mutex> lock(w->mu);
    w->done = true;
    w->rc = r;
    w->cv.notify_all();
  });
  if (rc) return rc;
  std::unique_lock<std::mutex> lock(w->mu);
  if (!w->cv.wait_until(lock, deadline, [&] { return w->done; }))
    return -ETIMEDOUT;
  return w->rc;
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
      m.topic.rfind(kAlivePrefix, 0) != 0)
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
    if (m.topic.size() == prefix.size() + 6 &&
        m.topic.compare(prefix.size(), 6, "update") == 0) {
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

int Client::set(std::string_view publisher, std::string_view state,
                const void *bytes, size_t len) {
  auto value = std::make_shared<Value>();
  value->bytes.assign(static_cast<const char *>(bytes), len);
  value->published_ns = boot_clock_ns();
  value->publisher = publisher;
  const std::string name(state);
  const auto deadline = Clock::now() + bound_;
  ValuePtr before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Topic &t = topics_[name];
    before = t.own;
    // Kept before it is sent: one that is not confirmed now goes out again
    // after the next reconnect, unless something newer comes first.
    t.own = value;
  }
  const int rc = link_.publish(topic_of(state), value, deadline);
  if (rc == -EACCES || rc == -EMSGSIZE || rc == -EIO || rc == -ENOMEM) {
    // Refused: nothing to re-assert.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = topics_.find(name);
    if (it != topics_.end() && it->second.own == value) it->second.own = before;
  }
  if (rc == -EACCES)
    KIV_ERR("kivipc: the broker refused %s from endpoint %s: not authorized",
            name.c_str(), std::string(publisher).c_str());
  return rc;
}

int Client::ask_locked(const std::string &state, Topic &t) {
  const uint64_t conn = conn_;
  t.sub = Sub::asked;
  // The broker may send what it holds before its answer, as well as after.
  t.at_broker = nullptr;
  // With no registration relying on it, the last value known is no guide to
  // what is news.
  if (t.regs.empty()) t.latest = nullptr;
  int rc = link_.subscribe(topic_of(state), [this, state, conn](int r) {
    answered(state, conn, r);
  });
  if (rc) t.sub = Sub::none;
  return rc;
}

void Client::install_locked(Topic &t, const RegPtr &reg) {
  RegPtr &slot = t.regs[reg->endpoint];
  // A replaced registration gets no further calls; one already running on
  // the dispatch thread may finish.
  if (slot) dispatcher().retire(*slot);
  slot = reg;
}

int Client::subscribe(kivipc_handle endpoint, std::string_view state,
                      const Notifier &n) {
  auto reg = std::make_shared<Registration>(endpoint, std::string(state), n);
  const auto deadline = Clock::now() + bound_;
  std::unique_lock<std::mutex> lock(mu_);
  auto it = topics_.try_emplace(reg->state).first;
  Topic &t = it->second;
  if (t.sub == Sub::held && !t.watch) {
    // Already subscribed: the value is here, no round trip needed.
    t.regs.try_emplace(endpoint);
    try {
      if (t.latest && !t.latest->bytes.empty()) {
        dispatcher().start();
        dispatcher().push(reg, t.latest);
      }
    } catch (...) {
      if (!t.regs[endpoint]) t.regs.erase(endpoint);
      throw;
    }
    install_locked(t, reg);
    return 0;
  }
  dispatcher().start();
  auto p = std::make_shared<Pending>();
  p->reg = reg;
  t.pending.push_back(p);
  if (t.sub == Sub::none || (t.sub == Sub::held && t.watch)) {
    t.watch = false;
    if (t.sub == Sub::none) {
      int rc = ask_locked(reg->state, t);
      if (rc == -ENOTCONN) {
        // No connection yet (the broker not up) or none now: it stands, and
        // is asked for once the broker accepts the process, as after a
        // reconnect.
        t.pending.pop_back();
        install_locked(t, reg);
        return 0;
      }
      if (rc) {
        t.pending.pop_back();
        drop_unused_locked(it);
        return rc;
      }
    } else {
      // Held for watching: it stands, so take it as it is.
      t.pending.pop_back();
      install_locked(t, reg);
      if (t.latest && !t.latest->bytes.empty()) dispatcher().push(reg, t.latest);
      return 0;
    }
  }
  cv_.wait_until(lock, deadline, [&] { return p->done; });
  if (p->done) return p->rc;
  auto &pend = it->second.pending;
  for (auto i = pend.begin(); i != pend.end(); ++i)
    if (*i == p) {
      pend.erase(i);
      break;
    }
  // The connection ended and the loop has not yet said so: it stands, as
  // it would once the loop had.
  if (!link_.connected()) {
    install_locked(it->second, reg);
    return 0;
  }
  // Not answered in time: the registration does not stand, and the one it
  // was to replace, if any, stays.
  return -ETIMEDOUT;
}

void Client::answered(const std::string &state, uint64_t conn, int rc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = topics_.find(state);
  if (it == topics_.end() || conn != conn_) return;
  Topic &t = it->second;
  if (rc == 0) {
    t.sub = Sub::held;
    t.retry = milliseconds(0);
    // What has come so far goes to the new registrations now; a copy of it
    // that follows is no change for them.
    stand_locked(t, true);
    cv_.notify_all();
    drop_unused_locked(it);
    return;
  }
  t.sub = Sub::none;
  // The connection ended under it: it stands, and the reconnect asks again.
  const bool lost = rc == -ECONNRESET || rc == -ENOTCONN;
  if (lost) stand_locked(t);
  for (auto &p : t.pending) {
    p->done = true;
    p->rc = rc;
  }
  t.pending.clear();
  cv_.notify_all();
  if (lost) return;
  if (t.regs.empty()) {
    drop_unused_locked(it);
    return;
  }
  // Registrations that stand are asked for again until the broker takes
  // them.
  t.retry = std::clamp(t.retry * 2, kRetryFirst, kRetryMax);
  KIV_ERR("kivipc: the broker refused the subscription to %s (%d); "
          "asking again in %ld ms",
          state.c_str(), rc, static_cast<long>(t.retry.count()));
  link_.after(t.retry, [this, state] { retry(state); });
}

void Client::stand_locked(Topic &t, bool hand_latest) {
  for (auto &p : t.pending) {
    try {
      if (hand_latest && t.latest && !t.latest->bytes.empty())
        dispatcher().push(p->reg, t.latest);
      install_locked(t, p->reg);
      p->rc = 0;
    } catch (...) {
      p->rc = -ENOMEM;
    }
    p->done = true;
  }
  t.pending.clear();
}

void Client::retry(const std::string &state) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = topics_.find(state);
  if (it == topics_.end() || it->second.sub != Sub::none ||
      it->second.regs.empty())
    return;
  ask_locked(state, it->second);
}

void Client::drop_unused_locked(
    std::map<std::string, Topic, std::less<>>::iterator it) {
  Topic &t = it->second;
  if (!t.regs.empty() || !t.pending.empty() || t.watch) return;
  if (t.sub == Sub::held) {
    link_.unsubscribe(topic_of(it->first));
    t.sub = Sub::none;
  }
  if (t.sub == Sub::none) {
    t.latest = nullptr;
    t.at_broker = nullptr;
    if (!t.own) topics_.erase(it);
  }
}

void Client::unsubscribe(kivipc_handle endpoint,
                         std::string_view state) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = topics_.find(state);
  if (it == topics_.end()) return;
  auto reg = it->second.regs.find(endpoint);
  if (reg == it->second.regs.end()) return;
  dispatcher().retire(*reg->second);
  it->second.regs.erase(reg);
  drop_watch_locked(it->second, endpoint);
  drop_unused_locked(it);
}

void Client::close(kivipc_handle endpoint) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = topics_.begin(); it != topics_.end();) {
    auto next = std::next(it);
    auto reg = it->second.regs.find(endpoint);
    if (reg != it->second.regs.end()) {
      dispatcher().retire(*reg->second);
      it->second.regs.erase(reg);
      drop_watch_locked(it->second, endpoint);
      drop_unused_locked(it);
    }
    it = next;
  }
  auto b = broker_watches_.find(endpoint);
  if (b != broker_watches_.end()) {
    dispatcher().retire(*b->second);
    broker_watches_.erase(b);
  }
}

void Client::flush() noexcept {
  try {
    await([&](Link::Done d) { return link_.marker(d); }, Clock::now() + bound_);
  } catch (...) {
  }
}

void Client::connected() {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t conn = ++conn_;
  // A new connection has promised nothing, and follows nothing yet.
  if (interval_ms_) link_.beat(interval_ms_);
  for (auto &[word, w] : words_) {
    link_.subscribe(std::string(kSessionPrefix) + word, [](int) {});
    link_.subscribe(std::string(kAlivePrefix) + word, [](int) {});
  }
  if (conn > 1) tell_broker_locked(true);
  for (auto &[state, t] : topics_) {
    t.sub = Sub::none;
    t.at_broker = nullptr;
    if (t.regs.empty() && t.pending.empty() && !t.own) continue;
    // A state only published is watched until the marker below is back,
    // to see whether the broker still holds the newest value.
    t.watch = t.regs.empty() && t.pending.empty();
    ask_locked(state, t);
  }
  // Nothing held yet (a process's first connection, as a command's):
  // nothing to look at again, and no round trip for it.
  if (!topics_.empty())
    link_.marker([this, conn](int rc) { resynced(conn, rc); });
}

void Client::resynced(uint64_t conn, int rc) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn != conn_ || rc) return;
  for (auto it = topics_.begin(); it != topics_.end();) {
    auto next = std::next(it);
    Topic &t = it->second;
    if (t.own && t.sub == Sub::held) {
      const ValuePtr &b = t.at_broker;
      // Sent again with its first time and boot: the broker's plugin keeps
      // the newest of what writers re-assert. Left alone only when the
      // broker holds it already or one known to be newer; a value whose
      // time is unknown (foreign, forged, of another boot) stops nothing.
      const bool behind =
          !b || b->published_ns < 0 ||
          b->published_ns < t.own->published_ns ||
          (b->published_ns == t.own->published_ns && b->bytes != t.own->bytes);
      if (behind) link_.publish_async(topic_of(it->first), t.own);
    }
    if (t.watch) {
      t.watch = false;
      drop_unused_locked(it);
    }
    it = next;
  }
}

void Client::lost() {
  std::lock_guard<std::mutex> lock(mu_);
  tell_broker_locked(false);
  for (auto &[state, t] : topics_) {
    t.sub = Sub::none;
    t.watch = false;
    // Registrations waiting for the broker's answer stand, as those it
    // had answered do: the next connection asks for them.
    stand_locked(t);
  }
  cv_.notify_all();
}

void Client::message(Message &&m) {
  if (m.topic.compare(0, kStatePrefix.size(), kStatePrefix) != 0) {
    std::lock_guard<std::mutex> lock(mu_);
    collecting_locked(m);
    heard_word_locked(m);
    return;
  }
  const std::string_view state =
      std::string_view(m.topic).substr(kStatePrefix.size());
  if (m.value.bytes.size() > KIVIPC_VALUE_MAX) {
    KIV_ERR("kivipc: dropped a value of %zu bytes for %.*s (at most %d)",
            m.value.bytes.size(), static_cast<int>(state.size()),
            state.data(), KIVIPC_VALUE_MAX);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = topics_.find(state);
  if (it == topics_.end()) return;
  Topic &t = it->second;
  if (t.sub == Sub::none) return;  // on its way before an unsubscription
  auto v = std::make_shared<const Value>(std::move(m.value));
  t.at_broker = v;
  // The session that holds the value now is the one to follow, also when
  // the value is no news (re-asserted by a new connection of its writer).
  if (!t.watches.empty()) {
    follow_locked(t);
    judge_locked(t);
  }
  if (!is_news(t.latest, *v, m.retained)) return;
  t.latest = v;
  if (!t.regs.empty()) dispatcher().push(t.regs, v);
}

}  // namespace kiv::broker
