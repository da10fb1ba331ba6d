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
  // another thread may finish.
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
  // On the loop's thread, which then calls back itself or wakes the
  // a dispatch thread (call_back).
  dispatcher().hold_wakes();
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

bool Client::call_back(Dispatcher::Loop &loop) {
  return dispatcher().call_back_here(loop);
}

void Client::wants_loop() noexcept { dispatcher().hasten(); }

}  // namespace kiv::broker
