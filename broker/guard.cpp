// The broker's guard: a mosquitto 2.0 plugin, loaded on every listener with
// that listener's role (per_listener_settings), so that the broker itself
// says which socket a client came in on, when a value reached it, which
// connection sent it, the state's change number, and when that connection
// ended. The library's clients are peers of each other; only this word is
// believed.
//
// Options (plugin_opt_<name> after the listener's "plugin" line):
//   role               "listen", a writer role of etc/kivipc-roles, or "all"
//   states             the states a writer role may write, space separated
//   topics             subtrees outside the states a writer role alone may
//                      write, as kivipc/<word>/[<word>/...], space
//                      separated; below each, only one level, a state that
//                      some writer role of this broker has (the fleet's
//                      anti-entropy: etc/kivipc-roles)
//   store              the guard's own directory (the same on every listener)
//   max_subscriptions  subscriptions one connection may hold (default 256)
//   max_clients        connected clients of this listener (default: no bound)
//   socket             the listener's socket file: the gate watches it
//   max_per_account    sockets one account (SO_PEERCRED) may hold there
//   max_sockets        sockets there in all, silent ones included
//   connect_deadline_ms  time a connection has to send CONNECT (default 5000)
//   database           the broker's database file: its directory is probed
//                      for saves
//
// The broker runs one thread, and every listener's instance of the module
// shares this file's globals: one ledger for all of them.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gate.h"
#include "guard.h"
#include "ledger.h"

namespace guard {
namespace {

struct Listener {
  std::string role;
  std::set<std::string, std::less<>> states;
  std::vector<std::string> topics;  // "kivipc/<word>/..." each
  int max_subscriptions = 256;
  // mosquitto 2.0.11's max_connections drifts (each refused connection,
  // once closed, lowers its count), so the guard counts this listener's
  // connected clients itself, from CONNECT to their end.
  size_t max_clients = 0;
  std::set<const mosquitto *> clients;
  GateSocket gate;
  mosquitto_plugin_id_t *id = nullptr;
};

struct Connection {
  std::string client_id;
  std::string word;
  bool farewell = false;
  uint64_t interval_ms = 0;  // promised beats; 0: liveness is the connection's
  int64_t beat_ns = 0;       // when the last beat came, by the broker's clock
};

struct Shared {
  Gate gate;
  size_t listeners = 0;
  uint64_t unsaved_version = 0;  // of what was last published
  std::string unsaved;
  bool blind_said = false;
  Ledger ledger;
  std::string boot;
  std::string store_dir;
  bool restored = false;
  // Every writer role's states, of every listener: the only names a
  // role's subtree takes below it, so that its topics are bounded.
  std::set<std::string, std::less<>> states;
  std::map<const mosquitto *, Connection> connections;
  // Connections that have ended: the broker publishes a client's will after
  // its end, past the guard's stamps and order (no MESSAGE event), so
  // nothing is written in their name any more. A context's address leaves
  // the set when a new connection takes it.
  std::set<const mosquitto *> ended;
  // The listener and connection that hold each connected client id: a
  // CONNECT with an id that a client of another socket holds would make
  // the broker drop that client, so it is refused.
  std::map<std::string, std::pair<const Listener *, const mosquitto *>,
           std::less<>>
      ids;
};

Shared &shared() {
  static Shared s;
  return s;
}

bool starts_with(const char *s, std::string_view prefix) {
  return s && strncmp(s, prefix.data(), prefix.size()) == 0;
}

// What a client claims in its user properties: only its name, and the time
// and boot of its value, are taken at all, and those only when they pass.
struct Claim {
  std::string publisher;
  const char *published = nullptr;
  const char *boot = nullptr;
};

Claim read_claim(const mosquitto_property *props, std::vector<char *> *owned) {
  Claim c;
  for (const mosquitto_property *p = props; p; p = mosquitto_property_next(p)) {
    if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
    char *name = nullptr, *value = nullptr;
    if (!mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name,
                                             &value, false))
      continue;
    owned->push_back(name);
    owned->push_back(value);
    if (!strcmp(name, kPublisherProperty)) {
      c.publisher = valid_publisher(value) ? value : "";
    } else if (!strcmp(name, kPublishedProperty)) {
      c.published = value;
    } else if (!strcmp(name, kBootProperty)) {
      c.boot = value;
    }
  }
  return c;
}

// The properties the guard gives a value: these, and no others.
mosquitto_property *stamp(const Entry &e, bool counted) {
  mosquitto_property *props = nullptr;
  const std::string ns = std::to_string(e.published_ns);
  const std::string seq = std::to_string(e.seq);
  const std::string since = std::to_string(e.since_ns);
  const std::string updates = std::to_string(e.updates);
  int rc = MOSQ_ERR_SUCCESS;
  if (!e.publisher.empty())
    rc = mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                            kPublisherProperty,
                                            e.publisher.c_str());
  if (!rc)
    rc = mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                            kPublishedProperty, ns.c_str());
  if (!rc)
    rc = mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                            kBootProperty, e.boot.c_str());
  if (!rc && !e.session.empty())
    rc = mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                            kSessionProperty, e.session.c_str());
  if (!rc && counted)
    rc = mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                            kSeqProperty, seq.c_str());
  if (!rc && counted)
    rc = mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                            kSinceProperty, since.c_str());
  if (!rc && counted)
    rc = mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                            kUpdatesProperty, updates.c_str());
  if (rc) mosquitto_property_free_all(&props);
  return props;
}

void publish(const std::string &topic, const std::string &payload,
             mosquitto_property *props) {
  int rc = mosquitto_broker_publish_copy(nullptr, topic.c_str(),
                                         static_cast<int>(payload.size()),
                                         payload.data(), 1, true, props);
  if (rc) {
    mosquitto_property_free_all(&props);
    mosquitto_log_printf(MOSQ_LOG_WARNING, "kivipc-guard: cannot publish %s",
                         topic.c_str());
  }
}

void publish_slot(const std::string &state, unsigned slot, const Entry &e) {
  publish(std::string(kHistoryPrefix) + state + "/" + std::to_string(slot),
          e.payload, stamp(e, true));
}

void publish_update(const std::string &state, const Entry &e) {
  publish(std::string(kHistoryPrefix) + state + "/" + kUpdateSlot, e.payload,
          stamp(e, true));
}

void publish_word(const std::string &word, const char *what) {
  publish(std::string(kSessionPrefix) + word, what, nullptr);
}

// The session's beats as the broker saw them; empty (cleared) when it
// promised none or has ended, its word then saying all there is.
void publish_beats(const Connection &c) {
  std::string text;
  if (c.interval_ms && !c.word.empty())
    text = std::to_string(c.interval_ms) + " " + std::to_string(c.beat_ns) +
           " " + shared().boot;
  if (!c.word.empty()) publish(std::string(kAlivePrefix) + c.word, text, nullptr);
}

// Once per broker: what the store holds, published again, so that a broker
// that crashed or lost its database has history and counts as they were,
// and the words of connections it lost say "gone".
void restore() {
  Shared &s = shared();
  if (s.restored || !s.ledger.opened()) return;
  s.restored = true;
  for (const auto &r : s.ledger.restored()) {
    if (r.held && !r.held->payload.empty())
      publish(std::string(kStatePrefix) + r.state, r.held->payload,
              stamp(*r.held, true));
    for (const auto &[slot, e] : r.slots) publish_slot(r.state, slot, e);
    if (r.update) publish_update(r.state, *r.update);
  }
  for (const auto &w : s.ledger.ended_words())
    publish_word(w.word, w.what.c_str());
  for (const auto &w : s.ledger.cleared_words()) publish_word(w, "");
}

// The gate's word on saving, published (retained) and logged on the broker's
// thread when it has changed: at the broker's next event, since a plugin
// with per-listener settings gets no tick.
void sync_unsaved() {
  Shared &s = shared();
  const uint64_t v = s.gate.unsaved_version();
  if (v == s.unsaved_version) return;
  const bool first = s.unsaved_version == 0;
  s.unsaved_version = v;
  const std::string why = s.gate.unsaved();
  if (why == s.unsaved && !first) return;
  if (!why.empty())
    mosquitto_log_printf(MOSQ_LOG_ERR, "kivipc-guard: the broker cannot save: %s",
                         why.c_str());
  else if (!first)
    mosquitto_log_printf(MOSQ_LOG_WARNING, "kivipc-guard: the broker saves again");
  s.unsaved = why;
  // "ok" rather than nothing, so that a reader tells a guard that saves
  // from a broker without one.
  publish(std::string(kUnsavedTopic), why.empty() ? "ok" : why, nullptr);
}

// ---- access ----------------------------------------------------------------

int check_write(const Listener &l, const mosquitto_evt_acl_check &e) {
  // A will: the library sets none, and no other client's is believed.
  if (shared().ended.count(e.client)) return MOSQ_ERR_ACL_DENIED;
  const char *topic = e.topic;
  const char *id = mosquitto_client_id(e.client);
  if (starts_with(topic, kStatePrefix)) {
    const std::string_view state = topic + kStatePrefix.size();
    if (!valid_state(state)) return MOSQ_ERR_ACL_DENIED;
    if (l.role == "all" || l.states.count(state)) return MOSQ_ERR_SUCCESS;
    return MOSQ_ERR_ACL_DENIED;
  }
  for (std::string_view own : {kFlushPrefix, kFarewellPrefix, kBeatPrefix})
    if (starts_with(topic, own)) {
      // A marker is for its own client's eyes, a farewell for the guard's
      // alone, and neither is kept.
      if (!e.retain && id && !strcmp(topic + own.size(), id))
        return MOSQ_ERR_SUCCESS;
      return MOSQ_ERR_ACL_DENIED;
    }
  // History and session words come from the guard alone.
  if (starts_with(topic, kHistoryPrefix) || starts_with(topic, kSessionPrefix) ||
      starts_with(topic, kAlivePrefix) || starts_with(topic, kBrokerPrefix) ||
      starts_with(topic, "$"))
    return MOSQ_ERR_ACL_DENIED;
  if (l.role == "all") return MOSQ_ERR_SUCCESS;
  for (const std::string &tree : l.topics)
    if (starts_with(topic, tree) && shared().states.count(std::string_view(topic + tree.size())))
      return MOSQ_ERR_SUCCESS;
  return MOSQ_ERR_ACL_DENIED;
}

// A subtree a role may be given: kivipc/<word>/ and deeper, lower-case
// words, in none of the guard's own subtrees or the states'.
std::optional<std::string> topic_tree(std::string_view t) {
  constexpr std::string_view kHead = "kivipc/";
  if (t.size() <= kHead.size() || t.substr(0, kHead.size()) != kHead || t.back() != '/' ||
      t.size() > kFilterMax)
    return std::nullopt;
  bool start = true;
  for (char c : t.substr(kHead.size())) {
    const bool letter = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    if (c == '/' ? start : !(letter || (digit && !start))) return std::nullopt;
    start = c == '/';
  }
  for (std::string_view own : {kStatePrefix, kHistoryPrefix, kSessionPrefix, kFlushPrefix,
                               kFarewellPrefix, kBeatPrefix, kAlivePrefix})
    if (t.substr(0, own.size()) == own) return std::nullopt;
  return std::string(t);
}

int on_acl(int, void *event, void *userdata) {
  const auto &l = *static_cast<const Listener *>(userdata);
  const auto &e = *static_cast<const mosquitto_evt_acl_check *>(event);
  restore();
  sync_unsaved();
  switch (e.access) {
    case MOSQ_ACL_WRITE:
      return check_write(l, e);
    case MOSQ_ACL_READ: {
      if (starts_with(e.topic, kFlushPrefix)) {
        const char *id = mosquitto_client_id(e.client);
        return id && !strcmp(e.topic + kFlushPrefix.size(), id)
                   ? MOSQ_ERR_SUCCESS
                   : MOSQ_ERR_ACL_DENIED;
      }
      return starts_with(e.topic, kDroppedTopic) ||
                     starts_with(e.topic, kFarewellPrefix) ||
                     starts_with(e.topic, kBeatPrefix)
                 ? MOSQ_ERR_ACL_DENIED
                 : MOSQ_ERR_SUCCESS;
    }
    case MOSQ_ACL_SUBSCRIBE:
      return !e.topic || !valid_filter(e.topic) ||
                     mosquitto_client_sub_count(e.client) >= l.max_subscriptions
                 ? MOSQ_ERR_ACL_DENIED
                 : MOSQ_ERR_SUCCESS;
    default:
      return MOSQ_ERR_SUCCESS;
  }
}

// ---- values ----------------------------------------------------------------

// Sends a publication nowhere: to a topic no client may read, not kept.
// The publisher still gets its acknowledgement, as for a value that a newer
// one replaced at once.
void drop(mosquitto_evt_message &m) {
  char *t = mosquitto_strdup(kDroppedTopic);
  if (!t) return;
  mosquitto_free(m.topic);
  m.topic = t;
  m.retain = false;
  mosquitto_property_free_all(&m.properties);
}

int on_message(int, void *event, void *) {
  auto &m = *static_cast<mosquitto_evt_message *>(event);
  Shared &s = shared();
  restore();
  if (!m.client) return MOSQ_ERR_SUCCESS;
  if (starts_with(m.topic, kFarewellPrefix)) {
    // The client is about to end: its word will say "exited", not "gone".
    auto it = s.connections.find(m.client);
    if (it != s.connections.end()) it->second.farewell = true;
    drop(m);
    return MOSQ_ERR_SUCCESS;
  }
  if (starts_with(m.topic, kBeatPrefix)) {
    // The client's main loop still runs: the broker's clock says when.
    // A payload that is no interval is no beat.
    const int64_t interval = kiv::wire::decimal(
        std::string_view(static_cast<const char *>(m.payload), m.payloadlen));
    if (interval >= 0 && static_cast<uint64_t>(interval) <= kIntervalMaxMs) {
      Connection &conn = s.connections[m.client];
      conn.interval_ms = static_cast<uint64_t>(interval);
      conn.beat_ns = boot_clock_ns();
      publish_beats(conn);
    }
    drop(m);
    return MOSQ_ERR_SUCCESS;
  }
  if (!starts_with(m.topic, kStatePrefix)) return MOSQ_ERR_SUCCESS;
  const std::string state = m.topic + kStatePrefix.size();
  // The write check refused such names, but a bridge's messages pass no
  // check: a name that is no state's is never counted, nor named in a path.
  if (!valid_state(state)) return MOSQ_ERR_SUCCESS;
  std::vector<char *> owned;
  Claim c = read_claim(m.properties, &owned);
  const int64_t claimed = c.published ? kiv::wire::decimal(c.published) : -1;
  const bool claim_ok = claimed >= 0 && (!c.boot || s.boot == c.boot);
  Entry e;
  e.boot = s.boot;
  e.publisher = c.publisher;
  for (char *p : owned) mosquitto_free(p);
  // A time from the future, or of another boot, is no time of this one.
  const int64_t now = boot_clock_ns();
  e.published_ns = claim_ok && claimed <= now ? claimed : now;
  mosquitto_property_free_all(&m.properties);
  if (m.payloadlen == 0) {  // a state cleared
    s.ledger.clear(state);
    return MOSQ_ERR_SUCCESS;
  }

  Connection &conn = s.connections[m.client];
  const char *id = mosquitto_client_id(m.client);
  if (conn.word.empty() || conn.client_id != (id ? id : "")) {
    conn.client_id = id ? id : "";
    conn.word = s.ledger.begin_session();
    if (!conn.word.empty()) publish_word(conn.word, "alive");
    if (conn.interval_ms) publish_beats(conn);
  }
  e.session = conn.word;
  e.payload.assign(static_cast<const char *>(m.payload), m.payloadlen);
  const Verdict v = s.ledger.offer(state, e);
  if (!s.ledger.saved())
    mosquitto_log_printf(MOSQ_LOG_WARNING,
                         "kivipc-guard: cannot write %s's change to %s",
                         state.c_str(), s.store_dir.c_str());
  s.gate.store_written(s.ledger.saved());
  sync_unsaved();
  switch (v) {
    case Verdict::older:
      drop(m);
      return MOSQ_ERR_SUCCESS;
    case Verdict::fresh:
      publish_slot(state, static_cast<unsigned>(e.seq % kHistoryKept), e);
      break;
    case Verdict::update:
      publish_update(state, e);
      break;
    case Verdict::reassert:
    case Verdict::uncounted:
      break;
  }
  m.properties = stamp(e, v != Verdict::uncounted);
  return MOSQ_ERR_SUCCESS;
}

// A CONNECT beyond the listener's bound is refused, any other taken: the
// socket's directory decides who may connect, and a guarded listener has no
// password file (a plugin that defers here would refuse every client that
// gives a user name).
int on_auth(int, void *event, void *userdata) {
  auto &l = *static_cast<Listener *>(userdata);
  const auto &a = *static_cast<const mosquitto_evt_basic_auth *>(event);
  Shared &s = shared();
  sync_unsaved();
  s.ended.erase(a.client);
  if (l.max_clients && !l.clients.count(a.client) &&
      l.clients.size() >= l.max_clients)
    return MOSQ_ERR_AUTH;
  if (!l.gate.path.empty() && !l.clients.count(a.client)) {
    bool allowed = true;
    if (s.gate.connected(a.client, l.gate.path, l.gate.per_account, &allowed) < 0 &&
        !s.blind_said) {
      s.blind_said = true;
      mosquitto_log_printf(MOSQ_LOG_ERR,
                           "kivipc-guard: cannot tell a client's socket in this "
                           "broker (not mosquitto 2.0 built with epoll?): "
                           "connections of %s that never send CONNECT are not "
                           "bounded",
                           l.gate.path.c_str());
    }
    if (!allowed) return MOSQ_ERR_AUTH;
  }
  const char *id = mosquitto_client_id(a.client);
  if (id) {
    auto it = s.ids.find(std::string_view(id));
    if (it != s.ids.end() && it->second.first != &l) return MOSQ_ERR_AUTH;
    s.ids[id] = {&l, a.client};
  }
  l.clients.insert(a.client);
  return MOSQ_ERR_SUCCESS;
}

int on_disconnect(int, void *event, void *userdata) {
  const auto &d = *static_cast<const mosquitto_evt_disconnect *>(event);
  static_cast<Listener *>(userdata)->clients.erase(d.client);
  Shared &s = shared();
  s.gate.ended(d.client);
  sync_unsaved();
  s.ended.insert(d.client);
  if (const char *id = mosquitto_client_id(d.client)) {
    auto held = s.ids.find(std::string_view(id));
    if (held != s.ids.end() && held->second.second == d.client) s.ids.erase(held);
  }
  auto it = s.connections.find(d.client);
  if (it == s.connections.end()) return MOSQ_ERR_SUCCESS;
  const std::string word = it->second.word;
  const bool farewell = it->second.farewell;
  const bool beats = it->second.interval_ms != 0;
  s.connections.erase(it);
  if (word.empty()) return MOSQ_ERR_SUCCESS;
  if (beats) publish(std::string(kAlivePrefix) + word, "", nullptr);
  // mosquitto 2.0 gives the plugin the same reason for every end, a clean
  // DISCONNECT's too: a client that said farewell first ended; any other end
  // is a loss.
  const char *what = farewell ? "exited" : "gone";
  publish_word(word, what);
  for (const auto &w : s.ledger.end_session(word, what)) publish_word(w, "");
  return MOSQ_ERR_SUCCESS;
}

template <int (*F)(int, void *, void *)>
int guarded(int ev, void *event, void *userdata) {
  try {
    return F(ev, event, userdata);
  } catch (...) {
    // Out of memory: refuse rather than pass what was not checked.
    return MOSQ_ERR_NOMEM;
  }
}

int configure(Listener &l, mosquitto_opt *options, int count,
              std::string *database) {
  std::string store;
  l.gate.deadline_ns = 5'000'000'000;
  auto positive = [](const std::string &key, const std::string &value, long *out) {
    char *end = nullptr;
    *out = strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end || *out <= 0) {
      mosquitto_log_printf(MOSQ_LOG_ERR,
                           "kivipc-guard: plugin_opt_%s must be positive", key.c_str());
      return false;
    }
    return true;
  };
  for (int i = 0; i < count; ++i) {
    const std::string key = options[i].key ? options[i].key : "";
    const std::string value = options[i].value ? options[i].value : "";
    if (key == "role") {
      l.role = value;
    } else if (key == "states") {
      size_t at = 0;
      while (at < value.size()) {
        size_t end = value.find(' ', at);
        if (end == std::string::npos) end = value.size();
        if (end > at) l.states.insert(value.substr(at, end - at));
        at = end + 1;
      }
    } else if (key == "topics") {
      size_t at = 0;
      while (at < value.size()) {
        size_t end = value.find(' ', at);
        if (end == std::string::npos) end = value.size();
        if (end > at) {
          const auto tree = topic_tree(std::string_view(value).substr(at, end - at));
          if (!tree) {
            mosquitto_log_printf(MOSQ_LOG_ERR,
                                 "kivipc-guard: plugin_opt_topics takes kivipc/<word>/ "
                                 "outside the guard's own");
            return MOSQ_ERR_INVAL;
          }
          l.topics.push_back(*tree);
        }
        at = end + 1;
      }
    } else if (key == "store") {
      store = value;
    } else if (key == "max_subscriptions") {
      l.max_subscriptions = atoi(value.c_str());
    } else if (key == "socket") {
      l.gate.path = value;
    } else if (key == "database") {
      *database = value;
    } else if (key == "max_per_account" || key == "max_sockets" ||
               key == "connect_deadline_ms") {
      long n = 0;
      if (!positive(key, value, &n)) return MOSQ_ERR_INVAL;
      if (key == "max_per_account") l.gate.per_account = static_cast<size_t>(n);
      if (key == "max_sockets") l.gate.budget = static_cast<size_t>(n);
      if (key == "connect_deadline_ms") l.gate.deadline_ns = n * 1'000'000LL;
    } else if (key == "max_clients") {
      const int n = atoi(value.c_str());
      if (n <= 0) {
        mosquitto_log_printf(MOSQ_LOG_ERR,
                             "kivipc-guard: plugin_opt_max_clients must be "
                             "positive");
        return MOSQ_ERR_INVAL;
      }
      l.max_clients = static_cast<size_t>(n);
    } else {
      mosquitto_log_printf(MOSQ_LOG_ERR, "kivipc-guard: unknown option %s",
                           key.c_str());
      return MOSQ_ERR_INVAL;
    }
  }
  if (l.role.empty() || l.max_subscriptions <= 0) {
    mosquitto_log_printf(MOSQ_LOG_ERR,
                         "kivipc-guard: needs plugin_opt_role (and a positive "
                         "plugin_opt_max_subscriptions)");
    return MOSQ_ERR_INVAL;
  }
  for (const auto &st : l.states)
    if (!valid_state(st)) return MOSQ_ERR_INVAL;
  Shared &s = shared();
  s.states.insert(l.states.begin(), l.states.end());
  if (store.empty() || (!s.store_dir.empty() && store != s.store_dir)) {
    mosquitto_log_printf(MOSQ_LOG_ERR,
                         "kivipc-guard: every listener needs the same "
                         "plugin_opt_store");
    return MOSQ_ERR_INVAL;
  }
  if (s.store_dir.empty()) {
    s.boot = kiv::wire::read_boot_id();
    if (s.boot.empty() || !s.ledger.open(store, s.boot)) {
      mosquitto_log_printf(MOSQ_LOG_ERR, "kivipc-guard: cannot use store %s",
                           store.c_str());
      return MOSQ_ERR_UNKNOWN;
    }
    s.store_dir = store;
  }
  return MOSQ_ERR_SUCCESS;
}

}  // namespace
}  // namespace guard

extern "C" {

__attribute__((visibility("default"))) int mosquitto_plugin_version(
    int count, const int *versions) {
  for (int i = 0; i < count; ++i)
    if (versions[i] == 5) return 5;
  return -1;
}

__attribute__((visibility("default"))) int mosquitto_plugin_init(
    mosquitto_plugin_id_t *id, void **userdata, mosquitto_opt *options,
    int count) {
  using namespace guard;
  try {
    auto l = std::make_unique<Listener>();
    l->id = id;
    std::string database;
    int rc = configure(*l, options, count, &database);
    if (rc) return rc;
    Listener *raw = l.get();
    if ((rc = mosquitto_callback_register(id, MOSQ_EVT_BASIC_AUTH,
                                          guarded<on_auth>, nullptr, raw)) ||
        (rc = mosquitto_callback_register(id, MOSQ_EVT_ACL_CHECK,
                                          guarded<on_acl>, nullptr, raw)) ||
        (rc = mosquitto_callback_register(id, MOSQ_EVT_MESSAGE,
                                          guarded<on_message>, nullptr, raw)) ||
        (rc = mosquitto_callback_register(id, MOSQ_EVT_DISCONNECT,
                                          guarded<on_disconnect>, nullptr, raw)))
      return rc;
    Shared &s = shared();
    s.gate.watch(l->gate, s.store_dir, database);
    if (!s.gate.sees() && !s.blind_said) {
      s.blind_said = true;
      mosquitto_log_printf(MOSQ_LOG_ERR,
                           "kivipc-guard: cannot read this process's descriptors "
                           "(/proc/self/fd): connections that never send CONNECT "
                           "are not bounded");
    }
    ++s.listeners;
    *userdata = l.release();
    restore();
    return MOSQ_ERR_SUCCESS;
  } catch (...) {
    return MOSQ_ERR_NOMEM;
  }
}

__attribute__((visibility("default"))) int mosquitto_plugin_cleanup(
    void *userdata, mosquitto_opt *, int) {
  using namespace guard;
  auto *l = static_cast<Listener *>(userdata);
  if (l) {
    mosquitto_callback_unregister(l->id, MOSQ_EVT_BASIC_AUTH, guarded<on_auth>,
                                  nullptr);
    mosquitto_callback_unregister(l->id, MOSQ_EVT_ACL_CHECK, guarded<on_acl>,
                                  nullptr);
    mosquitto_callback_unregister(l->id, MOSQ_EVT_MESSAGE, guarded<on_message>,
                                  nullptr);
    mosquitto_callback_unregister(l->id, MOSQ_EVT_DISCONNECT,
                                  guarded<on_disconnect>, nullptr);
  }
  Shared &s = shared();
  if (l && s.listeners && --s.listeners == 0) s.gate.stop();
  delete l;
  return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
