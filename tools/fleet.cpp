// `ozsync fleet`: lists and follows the records that the centre of a fleet
// holds for its devices. One MQTT connection, driven by this thread's own
// loop with a deadline on every wait.
//
// The centre speaks MQTT 3.1.1, which carries no user properties: the time a
// device published a record and its publisher do not reach the centre. What
// a reader can tell is when a record arrived; records the centre held before
// the reader subscribed arrive marked as retained, with no time of their own.
// The order of a device's records comes from the order records its
// anti-entropy writes beside them (tools/fleet_order.h). Given several
// nodes, the reader moves to the next when it loses one or one cannot serve;
// a follower holds a standby connection to a second node and moves to it
// within kFailoverBound.
#include "tools/fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kivconfig.h>
#include <ozsync/ozsync.h>

#include "tools/fleet_line.h"
#include "tools/fleet_order.h"
#include "tools/fleet_shown.h"
#include "tools/fleet_watch.h"
#include "state/broker/credentials.h"
#include "tools/format.h"
#include "tools/http.h"
#include "tools/metrics.h"
#include "tools/options.h"

namespace ozcli {
namespace {

enum Exit { kOk = 0, kNone = 1, kUsage = 2, kFailed = 3 };

using Clock = std::chrono::steady_clock;

constexpr const char *kTopic = "fleet/+/kivipc/state/#";
constexpr const char *kOrderTopic = "fleet/+/kivipc/order/#";
constexpr std::string_view kPrefix = "fleet/";
constexpr std::string_view kStatePart = "/kivipc/state/";
// Where a device's bridge says whether it is connected: "1" when it
// connects, and its will, "0", which the centre publishes when the
// connection is lost (etc/fleet/device-bridge.conf). Both retained.
constexpr std::string_view kBridgePart = "/kivipc/bridge";
constexpr const char *kBridgeTopic = "fleet/+/kivipc/bridge";
constexpr std::string_view kOrderPart = "/kivipc/order/";
// A denied QoS 1 subscription (the centre's JetStream busy or short of a
// node) is asked for again this many times before falling back to QoS 0.
constexpr int kSubscribeTries = 5;
// How long a connection to a node, or its answer to a subscription, may
// take before a reader given several nodes moves to the next.
constexpr auto kConnectWithin = std::chrono::seconds(5);
// With several nodes the wait is short: just after a node's loss the centre
// answers no CONNECT for a few seconds (nats-server 2.9.10 loads every
// client's session record from a JetStream stream that is electing its
// leader, and fails the CONNECT after 4 s), while one sent once the leader
// is there is answered at once; trying the next node soon beats waiting.
// Each round of nodes that all failed waits a second longer, to 5 s, so
// that a slow machine still connects.
constexpr auto kConnectWithinMoving = std::chrono::seconds(2);
constexpr auto kConnectWithinMovingMax = std::chrono::seconds(5);
constexpr int kKeepaliveMoving = 5;  // the MQTT library takes no less
// The MQTT library notices a silent node only after one to two keepalives
// (5 to 10 s), too late for a reader that can move. With several nodes the
// reader asks its node for an answer every second (an UNSUBSCRIBE of a
// filter it never subscribed to: the centre acknowledges it and keeps no
// state for it) and leaves a node that has not answered within 2 s.
constexpr auto kProbeEvery = std::chrono::seconds(1);
constexpr auto kProbeWithin = std::chrono::seconds(2);
constexpr const char *kProbeTopic = "fleet/-/probe";
// The failover bound (docs/fleet.md, "The reader"): while a node other than
// the one read from serves, a follower with a standby prints every record
// that node delivers within this. The checks that move it fit inside it.
constexpr auto kFailoverBound = std::chrono::seconds(3);
static_assert(StandbyRecords::kLag + std::chrono::milliseconds(200) < kFailoverBound);
static_assert(kProbeEvery + kProbeWithin <= kFailoverBound);
// A standby whose node failed it is made again, on another node, after this.
constexpr auto kStandbyRetry = std::chrono::seconds(1);
// A record published while the centre sets up a subscription may reach the
// reader neither live nor among the retained copies; a second subscription
// this long after the first is answered with the retained copies again,
// that record's among them.
constexpr auto kSecondPass = std::chrono::seconds(2);

void complain(const std::string &message) {
  fprintf(stderr, "ozsync fleet: %s\n", message.c_str());
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Splits fleet/<device>/kivipc/state/<state> (or, with `part`, the order
// record's fleet/<device>/kivipc/order/<state>).
std::optional<std::pair<std::string_view, std::string_view>> split_topic(
    std::string_view topic, std::string_view part = kStatePart) {
  if (topic.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  topic.remove_prefix(kPrefix.size());
  const size_t slash = topic.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  const std::string_view device = topic.substr(0, slash);
  std::string_view rest = topic.substr(slash);
  if (rest.substr(0, part.size()) != part) return std::nullopt;
  rest.remove_prefix(part.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::make_pair(device, rest);
}

// ---- The connection ----------------------------------------------------------

// The password, from a file that only this account (or root) owns and may
// read. It is passed to the MQTT library and never printed.
bool read_password(const std::string &path, kiv::credentials::Secret *out) {
  std::string why;
  if (kiv::credentials::read_password(path.c_str(), out, &why) < 0) {
    complain(why);
    return false;
  }
  if (out->empty()) {
    complain("the password file " + path + " is empty");
    return false;
  }
  return true;
}

struct Library {
  Library() { mosquitto_lib_init(); }
  ~Library() { mosquitto_lib_cleanup(); }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
};

struct Reader {
  const FleetArgs &args;
  mosquitto *m = nullptr;
  int qos = 1;
  int subscribe_mid = -1;
  int tries = 0;
  int passes = 0;  // subscriptions answered on this connection
  bool subscribed = false;
  bool connected = false;
  int refused = -1;  // the centre's CONNACK code when it refused us
  size_t nodes = 1;  // how many --host addresses
  std::string move;  // why the reader leaves this node, when it does
  // The liveness probe (several nodes only): its message id while it waits
  // for the answer, when it was sent, and when the next one is due.
  int probe_mid = -1;
  Clock::time_point probe_sent{};
  Clock::time_point probe_due{};
  Clock::time_point subscribe_sent{};
  bool failed = false;
  long long seen = 0;
  Clock::time_point last_record = Clock::now();
  Clock::time_point last_shown = Clock::now();  // following: the last line printed
  Clock::time_point resubscribe_at{};
  // List mode: the newest value per device and state, in order.
  struct Held {
    std::string bytes;
    bool retained = true;
  };
  std::map<std::pair<std::string, std::string>, Held> listed;
  // The order records seen, on every connection and node: a record that
  // matches an older one than the newest seen is shown as older.
  OrderBook orders;
  // On this connection: the states that got a live record, and the value
  // last shown for each state.
  std::set<std::pair<std::string, std::string>> live;
  ShownValues shown;
  // Several nodes, following: whether records still reach the reader, and
  // the live records the standby got that this connection has not shown.
  DeliveryWatch watch;
  StandbyRecords waiting;

  // Every device's states, or only those of the devices asked for: the
  // centre then sends no other device's records.
  std::vector<std::string> topics;
  std::vector<char *> topic_ptrs;

  // Serving: what the centre holds, for /metrics.
  FleetView view;

  explicit Reader(const FleetArgs &a) : args(a) {
    if (a.devices.empty()) {
      topics.emplace_back(kTopic);
      topics.emplace_back(kOrderTopic);
    }
    if (!a.serve.empty()) topics.emplace_back(kBridgeTopic);
    for (const std::string &d : a.devices) {
      topics.push_back("fleet/" + d + "/kivipc/state/#");
      topics.push_back("fleet/" + d + "/kivipc/order/#");
    }
    for (std::string &t : topics) topic_ptrs.push_back(t.data());
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  ~Reader() { mosquitto_destroy(m); }

  bool wanted(std::string_view device) const {
    if (args.devices.empty()) return true;
    for (const std::string &d : args.devices)
      if (device == d) return true;
    return false;
  }

  void subscribe() {
    subscribed = false;
    subscribe_sent = Clock::now();
    // The quiet that ends a listing counts from here: the answer's
    // retained records are still to come.
    last_record = Clock::now();
    const int rc = mosquitto_subscribe_multiple(m, &subscribe_mid,
                                                static_cast<int>(topic_ptrs.size()),
                                                topic_ptrs.data(), qos, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) complain(std::string("subscribe: ") + mosquitto_strerror(rc));
  }

  static void on_connect(mosquitto *, void *self, int rc) {
    auto &r = *static_cast<Reader *>(self);
    if (rc != 0) {
      r.refused = rc;
      return;
    }
    r.connected = true;
    r.tries = 0;
    r.passes = 0;
    r.probe_mid = -1;
    r.probe_due = Clock::now() + kProbeEvery;
    r.live.clear();
    r.shown.clear();
    r.waiting.clear();  // what the standby got counts from this connection's answer on
    r.subscribe();
  }

  static void on_disconnect(mosquitto *, void *self, int) {
    static_cast<Reader *>(self)->connected = false;
  }

  static void on_unsubscribe(mosquitto *, void *self, int mid) {
    auto &r = *static_cast<Reader *>(self);
    if (mid != r.probe_mid) return;
    r.probe_mid = -1;
    r.probe_due = Clock::now() + kProbeEvery;
  }

  // With several nodes: a node that does not answer the probe in time is
  // left. Returns false once it is to be left (r.move says why).
  bool probe(Clock::time_point now) {
    if (!connected) return true;
    if (probe_mid >= 0) {
      if (now - probe_sent <= kProbeWithin) return true;
      move = "no answer within 2 s";
      return false;
    }
    if (now < probe_due) return true;
    const char *topic = kProbeTopic;
    if (mosquitto_unsubscribe(m, &probe_mid, topic) != MOSQ_ERR_SUCCESS) {
      probe_mid = -1;
      probe_due = now + kProbeEvery;
      return true;
    }
    probe_sent = now;
    return true;
  }

  // Whether the centre granted every topic of the subscription.
  bool granted_all(int count, const int *granted) const {
    bool all = count == static_cast<int>(topics.size());
    for (int i = 0; all && i < count; ++i) all = granted[i] <= 2;
    return all;
  }

  static void on_subscribe(mosquitto *, void *self, int mid, int count, const int *granted) {
    auto &r = *static_cast<Reader *>(self);
    if (mid != r.subscribe_mid) return;
    if (r.granted_all(count, granted)) {
      r.subscribed = true;
      if (++r.passes == 1) {
        r.resubscribe_at = Clock::now() + kSecondPass;
        r.watch.subscribed(Clock::now());
      }
      return;
    }
    // Denied: the centre could not make the durable consumer a QoS 1
    // subscription needs. Ask again, then take QoS 0, which reads the
    // retained records all the same but may miss one while reconnecting.
    if (++r.tries < kSubscribeTries) {
      r.resubscribe_at = Clock::now() + std::chrono::seconds(1);
    } else if (r.qos == 1) {
      complain("the centre denied a QoS 1 subscription " + std::to_string(kSubscribeTries) +
               " times; reading at QoS 0");
      r.qos = 0;
      r.tries = 0;
      r.resubscribe_at = Clock::now();
    } else if (r.nodes > 1) {
      r.tries = 0;
      r.move = "it denies the subscription";
    } else {
      complain("the centre denied the subscription to " + r.topics.front() +
               (r.topics.size() > 1 ? " and the others" : ""));
      r.failed = true;
    }
  }

  void hold(const mosquitto_message *msg);

  static void on_message(mosquitto *, void *self, const mosquitto_message *msg) {
    auto &r = *static_cast<Reader *>(self);
    try {
      r.got(msg);
    } catch (...) {
      // Out of memory: this record is lost, the reader goes on.
    }
  }

  // An order record (scripts/fleet-resend): remembered, never shown.
  bool got_order(const mosquitto_message *msg) {
    const auto parts = split_topic(msg->topic, kOrderPart);
    if (!parts) return false;
    if (!wanted(parts->first) || msg->payloadlen <= 0) return true;
    const auto order = parse_order(
        std::string_view(static_cast<const char *>(msg->payload),
                         static_cast<size_t>(msg->payloadlen)));
    if (order) orders.saw({std::string(parts->first), std::string(parts->second)}, *order);
    return true;
  }

  // The line with what the order records say of the value: its change
  // number when known, and "older" or "unconfirmed" when it is not known to
  // be the newest. Text lines get the word in front.
  std::string with_age(const std::pair<std::string, std::string> &key, std::string line,
                       std::string_view bytes, bool retained) const {
    std::optional<RecordOrder> own;
    const Age age = orders.age(key, bytes, retained, &own);
    if (!args.json) {
      if (age != Age::kCurrent) line = std::string("(") + age_name(age) + ") " + line;
      return line;
    }
    if (line.empty() || line.front() != '{') return line;
    std::string extra = "{\"age\":\"" + std::string(age_name(age)) + "\",";
    if (own) extra += "\"seq\":" + std::to_string(own->seq) + ",";
    return extra + line.substr(1);
  }

  void got(const mosquitto_message *msg) {
    if (!msg->topic) return;
    if (got_order(msg)) return;
    if (!args.serve.empty()) return hold(msg);
    const auto parts = split_topic(msg->topic);
    if (!parts || !wanted(parts->first)) return;
    const auto now = Clock::now();
    // A listing is the answer's retained records: it ends once they stop
    // coming. Live ones are listed too but hold it open no longer, since
    // the devices' re-sends never stop.
    if (msg->retain || args.follow) last_record = now;
    if (!msg->retain) watch.live(now);
    // The centre (nats-server) may deliver a record that arrived while the
    // subscription was being made before the retained copies it held: a
    // retained value after a live one of the same state is the older one.
    std::pair<std::string, std::string> key{std::string(parts->first),
                                            std::string(parts->second)};
    if (!msg->retain)
      live.insert(key);
    else if (live.count(key))
      return;
    const size_t len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
    // The second pass repeats what the first showed; only news is shown.
    if (!shown.news(parts->first, parts->second,
                    std::string_view(static_cast<const char *>(msg->payload), len), msg->retain))
      return;
    if (msg->retain) watch.retained_news();
    if (!args.follow) {
      listed[key] = Held{std::string(static_cast<const char *>(msg->payload), len),
                         msg->retain};
      return;
    }
    print(key, std::string_view(static_cast<const char *>(msg->payload), len), msg->retain);
  }

  // The standby's connection is now this one's: it is subscribed, and what
  // was shown stays shown.
  void took_over(Clock::time_point now, std::set<std::pair<std::string, std::string>> its_live) {
    connected = true;
    subscribed = true;
    refused = -1;
    tries = 0;
    passes = 2;
    subscribe_mid = -1;
    resubscribe_at = {};
    probe_mid = -1;
    probe_due = now + kProbeEvery;
    live = std::move(its_live);
    last_record = now;
    watch.subscribed(now);
    // What the standby got that this connection had not shown.
    for (auto &[key, value] : waiting.take())
      if (shown.news(key.first, key.second, value, true)) print(key, value, false);
  }

  // Following: one record's line, as it is shown.
  void print(const std::pair<std::string, std::string> &key, std::string_view bytes,
             bool retained) {
    waiting.shown(key, std::string(bytes));
    last_shown = Clock::now();
    std::string line = with_age(key,
                                format_value(key.first, key.second, bytes.data(), bytes.size(),
                                             retained, args.json, true),
                                bytes, retained);
    if (args.count && seen >= args.count) return;
    line += '\n';
    if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || fflush(stdout) != 0) {
      complain(std::string("cannot write the records: ") + strerror(errno));
      failed = true;
      return;
    }
    ++seen;
  }
};

// Several nodes, following: a second connection, to another node,
// subscribed and ready. Just after a node's loss nats-server answers no
// CONNECT on any node for about 4 s; a reader that must connect anew then
// is silent for that long and more, while one that holds a connection to
// another node goes on at once. Its records are not shown: it witnesses
// whether the node read from delivers what the centre holds
// (tools/fleet_watch.h). The centre gives each connection a client id of
// its own (the reader sends none), so that the two connections, and those
// to a node before and after a move, are never taken for one session.
struct Standby {
  Reader &r;
  mosquitto *m = nullptr;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t node = kNone;  // the node it is on, or is connecting to
  bool connected = false;
  bool subscribed = false;
  int refused = -1;
  int subscribe_mid = -1;
  Clock::time_point attempt{};
  Clock::time_point retry_at{};
  std::set<std::pair<std::string, std::string>> live;  // states that got a live record

  explicit Standby(Reader &reader) : r(reader) {}
  Standby(const Standby &) = delete;
  Standby &operator=(const Standby &) = delete;
  ~Standby() { mosquitto_destroy(m); }

  bool ready() const { return node != kNone && connected && subscribed; }

  static void on_connect(mosquitto *, void *self, int rc) {
    auto &s = *static_cast<Standby *>(self);
    if (rc != 0) {
      s.refused = rc;
      return;
    }
    s.connected = true;
    s.live.clear();
    mosquitto_subscribe_multiple(s.m, &s.subscribe_mid, static_cast<int>(s.r.topic_ptrs.size()),
                                 s.r.topic_ptrs.data(), 0, 0, nullptr);
  }
  static void on_disconnect(mosquitto *, void *self, int) {
    auto &s = *static_cast<Standby *>(self);
    s.connected = false;
    s.subscribed = false;
  }
  static void on_subscribe(mosquitto *, void *self, int mid, int count, const int *granted) {
    auto &s = *static_cast<Standby *>(self);
    if (mid != s.subscribe_mid) return;
    if (s.r.granted_all(count, granted)) s.subscribed = true;
  }
  static void on_unsubscribe(mosquitto *, void *, int) {}
  static void on_message(mosquitto *, void *self, const mosquitto_message *msg) {
    auto &s = *static_cast<Standby *>(self);
    try {
      s.got(msg);
    } catch (...) {
      // Out of memory: this record is not witnessed.
    }
  }
  void got(const mosquitto_message *msg) {
    if (!msg->topic || r.got_order(msg) || msg->retain) return;
    const auto parts = split_topic(msg->topic);
    if (!parts || !r.wanted(parts->first)) return;
    std::pair<std::string, std::string> key{std::string(parts->first),
                                            std::string(parts->second)};
    const size_t len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
    r.waiting.got(key, std::string(static_cast<const char *>(msg->payload), len),
                  r.shown.last(key.first, key.second), Clock::now());
    live.insert(std::move(key));
  }
};

// Points a client's callbacks at the connection (Reader or Standby) it now
// serves.
template <typename Connection>
void wire(mosquitto *m, Connection &c) {
  mosquitto_user_data_set(m, &c);
  mosquitto_connect_callback_set(m, Connection::on_connect);
  mosquitto_disconnect_callback_set(m, Connection::on_disconnect);
  mosquitto_subscribe_callback_set(m, Connection::on_subscribe);
  mosquitto_unsubscribe_callback_set(m, Connection::on_unsubscribe);
  mosquitto_message_callback_set(m, Connection::on_message);
}

// Serving: the record or the bridge's state goes into the view.
void Reader::hold(const mosquitto_message *msg) {
  const std::string_view topic = msg->topic;
  const size_t len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
  const std::string_view payload(static_cast<const char *>(msg->payload), len);
  if (topic.size() > kPrefix.size() + kBridgePart.size() &&
      topic.substr(0, kPrefix.size()) == kPrefix &&
      topic.substr(topic.size() - kBridgePart.size()) == kBridgePart) {
    const std::string_view device =
        topic.substr(kPrefix.size(), topic.size() - kPrefix.size() - kBridgePart.size());
    if (device.find('/') == std::string_view::npos && (payload == "1" || payload == "0"))
      view.bridge(std::string(device), payload == "1");
    return;
  }
  const auto parts = split_topic(topic);
  if (!parts || len == 0) return;
  const Channel *channel = channel_of_state(parts->second);
  if (!channel) return;
  std::string link = channel->word;
  if (channel->type == sync_type_ata) {
    link += parts->second.substr(parts->second.rfind('E') + 1);
  }
  Record r;
  r.desc = &OZSYNC_STATES_struct[channel->type];
  r.p = config_buf2struct(msg->payload, len, OZSYNC_STATES_struct, r.desc);
  std::optional<int32_t> state;
  unsigned long ds = 0, us = 0;
  if (r.p) {
    const auto *common = static_cast<const common_sync *>(r.p);
    state = common->sync_state;
    ds = common->sync_rate_ds;
    us = common->sync_rate_us;
  }
  view.record(std::string(parts->first), link, state, ds, us);
}

// /metrics: the aggregates; with ?device=NAME (repeated) those devices'
// series too, with ?devices=all every device's.
HttpAnswer metrics_answer(const FleetView &view, const std::string &target) {
  std::string path;
  const std::vector<std::string> named = query_values(target, "device", &path);
  if (path != "/metrics") return {404, "text/plain", "only /metrics is here\n"};
  const std::vector<std::string> all = query_values(target, "devices", &path);
  HttpAnswer a;
  a.body = view.exposition(std::set<std::string>(named.begin(), named.end()),
                           !all.empty() && all.front() == "all");
  return a;
}

// --host A,B,C: the centre's nodes, read from in turn.
std::vector<std::string> split_hosts(const std::string &list) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= list.size()) {
    const size_t comma = std::min(list.find(',', from), list.size());
    if (comma > from) out.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
  if (out.empty()) out.push_back(list);
  return out;
}

std::string describe_refusal(int code) {
  switch (code) {
    case 1: return "the centre refused the protocol version (it needs MQTT 3.1.1)";
    case 2: return "the centre refused the client id";
    case 3: return "the centre is unavailable";
    case 4:
    case 5: return "the centre refused the user name or password";
    default: return "the centre refused the connection (code " + std::to_string(code) + ")";
  }
}

}  // namespace

void define_fleet(CLI::App &app, FleetArgs &a) {
  CLI::App *sub = app.add_subcommand(
      "fleet", "List or follow the devices' records at the centre of a fleet");
  a.app = sub;
  sub->footer(
      "Reads fleet/<device>/kivipc/state/<state> from the central broker over TLS. "
      "The password comes from a file that only its owner may read (mode 0600). "
      "The centre speaks MQTT 3.1.1, which does not carry the time a device published "
      "a record: --follow prints each record's arrival time instead, and \"retained\" "
      "for what the centre held before. A record older than one whose order the reader "
      "has seen is shown as older (\"age\" in JSON).");
  sub->add_option("--host", a.host,
                  "The central broker's address, or its nodes' as A,B,C: the reader reads "
                  "from one and moves to the next when it loses it or it cannot serve "
                  "(--follow: within 3 s, to a second connection held ready)")
      ->required()
      ->type_name("HOST");
  sub->add_option("--port", a.port, "Its TLS port (default 8883)")
      ->transform(decimal<long long>(1, 65535))
      ->type_name("PORT");
  sub->add_option("--cafile", a.cafile,
                  "Certificate authority of the centre (default the system's)")
      ->type_name("FILE");
  sub->add_option("--user", a.user, "User name at the centre")->required()->type_name("NAME");
  sub->add_option("--password-file", a.password_file, "File holding the password, mode 0600")
      ->required()
      ->type_name("FILE");
  sub->add_option("--device", a.devices, "Only this device (may be repeated)")
      ->type_name("NAME");
  sub->add_flag("--follow", a.follow, "Print records as they arrive, until Ctrl-C");
  sub->add_flag("--json", a.json, "One JSON object per record, with the device's id");
  sub->add_option("--count", a.count, "With --follow: exit after N records")
      ->transform(decimal<long long>(1, 1LL << 62))
      ->type_name("N");
  sub->add_option("--timeout", a.timeout,
                  "Exit after SECONDS (default: list 30, follow no limit)")
      ->check(CLI::Range(0.001, 1e7))
      ->type_name("SECONDS");
  sub->add_option("--serve", a.serve,
                  "Answer HTTP GET /metrics on ADDR (HOST:PORT) in Prometheus's format: "
                  "aggregates, and ?device=NAME or ?devices=all for devices' own series")
      ->type_name("ADDR");
  sub->add_option("--quiet", a.quiet,
                  "Listing is done after SECONDS without a new retained record (default 1)")
      ->check(CLI::Range(0.05, 3600.0))
      ->type_name("SECONDS");
}

int run_fleet(const FleetArgs &args) {
  for (const std::string &d : args.devices)
    if (d.empty() || d.find_first_of("/+#") != std::string::npos) {
      complain("'" + d + "' is not a device name");
      return kUsage;
    }
  if (args.follow && !args.serve.empty()) {
    complain("--follow and --serve do not go together");
    return kUsage;
  }
  kiv::credentials::Secret password;
  if (!read_password(args.password_file, &password)) return kFailed;
  // Serving, like following, goes on until a signal or --timeout.
  const bool serving = !args.serve.empty();
  const bool stay = args.follow || serving;
  HttpServer server;
  if (serving) {
    std::string why;
    if (!server.listen(args.serve, &why)) {
      complain(why);
      return kFailed;
    }
  }

  Library lib;
  Reader r(args);
  const std::vector<std::string> hosts = split_hosts(args.host);
  Standby sb(r);
  const bool with_standby = args.follow && hosts.size() > 1;
  // Each client sends no client id: the centre gives each connection its
  // own (MQTT 3.1.1 with a clean session).
  auto make_client = [&](mosquitto **out) {
    *out = mosquitto_new(nullptr, true, nullptr);
    if (!*out) {
      complain("cannot make an MQTT client");
      return false;
    }
    mosquitto_int_option(*out, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    int c = mosquitto_username_pw_set(*out, args.user.c_str(), password.c_str());
    if (c == MOSQ_ERR_SUCCESS)
      c = mosquitto_tls_set(*out, args.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (c == MOSQ_ERR_SUCCESS) c = mosquitto_tls_opts_set(*out, 1, "tlsv1.2", nullptr);
    if (c != MOSQ_ERR_SUCCESS) {
      complain(std::string("TLS set-up: ") + mosquitto_strerror(c) + " (" + args.cafile + ")");
      return false;
    }
    return true;
  };
  const bool made = make_client(&r.m) && (!with_standby || make_client(&sb.m));
  password.wipe();
  if (!made) return kFailed;
  wire(r.m, r);
  if (sb.m) wire(sb.m, sb);
  int rc = MOSQ_ERR_SUCCESS;
  // A listing reads the retained records at QoS 0: every one of them
  // arrives, and no durable consumer is made for a reader that leaves. So
  // does a follower given several nodes: a QoS 1 subscription needs a
  // durable consumer, which a centre that has just lost a node denies or
  // makes only once its leaders are elected (seconds of silence), and on
  // every connection the reader gets the retained records again, which is
  // all that QoS 1 with a clean session would have kept for it.
  r.qos = args.follow && hosts.size() == 1 ? 1 : 0;
  const HttpServer::Handler handler = [&r](const std::string &target) {
    r.view.connected(r.connected && r.subscribed);
    return metrics_answer(r.view, target);
  };

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const double limit = args.timeout > 0 ? args.timeout : (stay ? 0 : 30);
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  const auto quiet = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(args.quiet));
  auto pause = std::chrono::milliseconds(250);

  r.nodes = hosts.size();
  const int keepalive = hosts.size() > 1 ? kKeepaliveMoving : 30;
  auto connect_within = hosts.size() > 1 ? Clock::duration(kConnectWithinMoving)
                                          : Clock::duration(kConnectWithin);
  size_t at = 0;
  size_t failed_in_a_row = 0;
  // When each node last failed the reader: the next node is the one that
  // failed longest ago (one never failed first), so that a reader does not
  // go back to a node it has just left while another may serve.
  std::vector<Clock::time_point> failed_at(hosts.size(), Clock::time_point::min());
  Clock::time_point attempt = Clock::now();
  auto address = [&](size_t i) { return hosts[i] + ":" + std::to_string(args.port); };
  // Connects to hosts[at] without blocking: an address that cannot be
  // reached costs at most connect_within.
  auto connect_at = [&]() {
    attempt = Clock::now();
    const int c = mosquitto_connect_async(r.m, hosts[at].c_str(), args.port, keepalive);
    if (c != MOSQ_ERR_SUCCESS)
      complain("cannot connect to " + address(at) + ": " +
               (c == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(c)));
    return c == MOSQ_ERR_SUCCESS;
  };
  // The standby goes (its node failed it, or the reader moves there anew).
  auto drop_standby = [&](bool failed) {
    if (sb.node == Standby::kNone) return;
    if (failed) failed_at[sb.node] = Clock::now();
    mosquitto_disconnect(sb.m);
    sb.node = Standby::kNone;
    sb.connected = false;
    sb.subscribed = false;
    sb.refused = -1;
    sb.retry_at = Clock::now() + kStandbyRetry;
    r.waiting.clear();
  };
  bool told_refused = false;
  // Makes, drives and checks the standby: connected to the node that failed
  // longest ago other than the one read from, once that one serves.
  auto tend_standby = [&](Clock::time_point now) {
    if (!with_standby) return;
    if (sb.node == Standby::kNone) {
      if (now < sb.retry_at || !r.subscribed) return;
      const size_t n = next_node(failed_at, at, Standby::kNone);
      if (n == Standby::kNone) return;
      sb.node = n;
      sb.attempt = now;
      sb.refused = -1;
      if (mosquitto_connect_async(sb.m, hosts[n].c_str(), args.port, keepalive) !=
          MOSQ_ERR_SUCCESS)
        drop_standby(true);
      return;
    }
    const int c = mosquitto_loop(sb.m, 0, 1);
    // Credentials one node refuses and another takes are a set-up's fault
    // that leaves the reader without its bound: said once.
    if ((sb.refused == 4 || sb.refused == 5) && !told_refused) {
      told_refused = true;
      complain(address(sb.node) + ": " + describe_refusal(sb.refused) +
               "; no second connection held ready");
    }
    if (c != MOSQ_ERR_SUCCESS || sb.refused >= 0 ||
        (!sb.ready() && now - sb.attempt > kConnectWithinMovingMax))
      drop_standby(true);
  };
  // The next node, saying so: the standby when it is ready (true: nothing
  // to connect), else the node that failed longest ago.
  auto move_on = [&](const std::string &why) {
    const size_t from = at;
    const auto now = Clock::now();
    failed_at[from] = now;
    char silent[64];
    snprintf(silent, sizeof silent, "; %.1f s since the last record shown",
             std::chrono::duration<double>(now - r.last_shown).count());
    mosquitto_disconnect(r.m);
    r.connected = false;
    r.subscribed = false;
    if (sb.ready()) {
      std::swap(r.m, sb.m);
      wire(r.m, r);
      wire(sb.m, sb);
      at = sb.node;
      sb.node = Standby::kNone;
      sb.connected = false;
      sb.subscribed = false;
      sb.retry_at = now;
      failed_in_a_row = 0;
      complain(address(from) + ": " + why + "; reading from " + address(at) +
               ", connected beside it" + (args.follow ? silent : ""));
      r.took_over(now, std::move(sb.live));
      return true;
    }
    at = next_node(failed_at, from, Standby::kNone);
    if (at == Standby::kNone) at = from;  // one node: it again
    if (sb.node == at) drop_standby(false);
    r.waiting.clear();
    complain(address(from) + ": " + why + "; reading from " + address(at) +
             (args.follow ? silent : ""));
    return false;
  };
  // Every node has failed in turn: a pause (growing to 5 s), and a longer
  // wait for the next round's connections.
  auto every_node_failed = [&]() {
    failed_in_a_row = 0;
    const auto sleep_until =
        std::min(Clock::now() + pause, limit > 0 ? deadline : Clock::time_point::max());
    while (!g_stop && Clock::now() < sleep_until) usleep(50000);
    pause = std::min(pause * 2, std::chrono::milliseconds(5000));
    if (hosts.size() > 1)
      connect_within =
          std::min(connect_within + std::chrono::seconds(1), Clock::duration(kConnectWithinMovingMax));
  };
  bool timed_out = false;
  bool ever_subscribed = false;
  if (!connect_at() && hosts.size() == 1) return kFailed;
  while (!g_stop && !r.failed) {
    const auto now = Clock::now();
    if (limit > 0 && now >= deadline) {
      timed_out = true;
      break;
    }
    // A node that is not ready (nats-server says "unavailable" just after
    // a heal or a restart) is left for the next; refused credentials are
    // refused by every node.
    if (r.refused >= 0 && hosts.size() > 1 && r.refused != 4 && r.refused != 5) {
      const std::string why = describe_refusal(r.refused);
      r.refused = -1;
      if (!move_on(why)) {
        if (++failed_in_a_row >= hosts.size()) every_node_failed();
        connect_at();
      }
      continue;
    }
    if (r.refused >= 0) {
      complain(describe_refusal(r.refused));
      return kFailed;
    }
    ever_subscribed = ever_subscribed || r.subscribed;
    if (!stay && r.subscribed && r.passes >= 2 && now - r.last_record >= quiet) break;
    if (serving) server.serve(std::chrono::milliseconds(50), handler);
    if (args.follow && args.count && r.seen >= args.count) break;
    // A node that does not answer a follower's subscription (JetStream
    // making its consumer while the cluster elects leaders) is left too.
    if (args.follow && hosts.size() > 1 && r.connected && !r.subscribed &&
        r.resubscribe_at == Clock::time_point{} && now - r.subscribe_sent > connect_within) {
      r.move = "no answer to the subscription";
      continue;
    }
    if (args.follow && hosts.size() > 1 && r.move.empty()) r.probe(now);
    // A node that answers but whose records reach the reader only when it
    // is asked again is left too (tools/fleet_watch.h).
    if (args.follow && hosts.size() > 1 && r.move.empty() && r.connected && r.passes >= 1 &&
        r.resubscribe_at == Clock::time_point{}) {
      const DeliveryWatch::Step step = r.watch.step(now);
      if (step == DeliveryWatch::Step::kAsk) r.subscribe();
      if (step == DeliveryWatch::Step::kLeave)
        r.move = "it held newer records than it delivered";
    }
    if (r.connected && r.resubscribe_at != Clock::time_point{} && now >= r.resubscribe_at) {
      r.resubscribe_at = {};
      r.subscribe();
    }
    // A node that does not deliver what the standby's node delivers is left
    // for the standby.
    if (with_standby && r.move.empty() && r.subscribed && sb.ready() &&
        r.waiting.behind(now))
      r.move = "it did not deliver within 2 s records that " + address(sb.node) + " delivered";
    if (!r.move.empty()) {
      const std::string why = std::move(r.move);
      r.move.clear();
      if (!move_on(why)) connect_at();
      continue;
    }
    // With a standby, one wait for both connections: each reads as soon as
    // its node sends (a standby read only between the other's waits would
    // fall behind a large answer of retained records).
    int wait_ms = 100;
    if (with_standby && sb.node != Standby::kNone) {
      pollfd fds[2];
      nfds_t n = 0;
      for (mosquitto *c : {r.m, sb.m}) {
        const int fd = mosquitto_socket(c);
        if (fd >= 0)
          fds[n++] = pollfd{fd, static_cast<short>(POLLIN | (mosquitto_want_write(c) ? POLLOUT : 0)),
                            0};
      }
      if (n > 0) poll(fds, n, wait_ms);
      wait_ms = 0;
    }
    tend_standby(now);
    rc = mosquitto_loop(r.m, wait_ms, 1);
    if (rc == MOSQ_ERR_SUCCESS && hosts.size() > 1 && !r.connected &&
        Clock::now() - attempt > connect_within)
      rc = MOSQ_ERR_NO_CONN;  // no answer from this node
    if (rc == MOSQ_ERR_SUCCESS) {
      if (r.connected) {
        pause = std::chrono::milliseconds(250);
        failed_in_a_row = 0;
        if (hosts.size() > 1) connect_within = kConnectWithinMoving;
      }
      continue;
    }
    if (rc == MOSQ_ERR_CONN_REFUSED && r.refused >= 0) continue;
    if (hosts.size() > 1) {
      // Another node at once; a pause only once every node has failed.
      r.connected = false;
      if (!args.follow) {
        r.listed.clear();
        r.subscribed = false;
      }
      if (move_on(std::string(r.subscribed || ever_subscribed ? "lost the connection"
                                                              : "no connection") +
                  " (" + mosquitto_strerror(rc) + ")"))
        continue;
      if (++failed_in_a_row >= hosts.size()) {
        if (!args.follow && !ever_subscribed) {
          complain("no node of the centre answered");
          return kFailed;
        }
        every_node_failed();
      }
      connect_at();
      continue;
    }
    // The connection is gone. A listing starts again from nothing; a
    // follower reconnects (and reads the retained records again), with
    // pauses growing to 5 s.
    r.connected = false;
    if (!stay) {
      r.listed.clear();
      r.subscribed = false;
    }
    if (!ever_subscribed && !stay) {
      complain("lost the connection to " + args.host + ": " + mosquitto_strerror(rc));
      return kFailed;
    }
    const auto sleep_until =
        std::min(Clock::now() + pause, limit > 0 ? deadline : Clock::time_point::max());
    while (!g_stop && Clock::now() < sleep_until) {
      if (serving)
        server.serve(std::chrono::milliseconds(50), handler);
      else
        usleep(50000);
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(5000));
    connect_at();
  }
  mosquitto_disconnect(r.m);
  if (sb.node != Standby::kNone) mosquitto_disconnect(sb.m);

  if (r.failed) return kFailed;
  if (serving) return kOk;
  if (!args.follow) {
    if (!ever_subscribed) {
      complain("no answer from the centre within " +
               std::to_string(static_cast<long>(limit)) + " s");
      return kFailed;
    }
    std::string text;
    for (const auto &[key, held] : r.listed)
      text += r.with_age(key,
                         format_value(key.first, key.second, held.bytes.data(), held.bytes.size(),
                                      held.retained, args.json, false),
                         held.bytes, held.retained) +
              '\n';
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      complain(std::string("cannot write the records: ") + strerror(errno));
      return kFailed;
    }
    if (timed_out) complain("the records kept coming; listed what had arrived by the timeout");
    return r.listed.empty() ? kNone : kOk;
  }
  if (timed_out && args.count && r.seen < args.count) {
    complain("timed out after " + std::to_string(r.seen) + " of " + std::to_string(args.count) +
             " records");
    return kFailed;
  }
  return kOk;
}

}  // namespace ozcli
