// Across processes: the library over the broker, beside raw libmosquitto
// QoS 1 over the same broker, an AF_UNIX SOCK_SEQPACKET ping-pong (the limit
// of local IPC) and a D-Bus signal through a private bus daemon. The
// listening side is a child process (peers.cpp); both sides share a Probe.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/channels.h"
#include "bench/figures.h"
#include "bench/inproc.h"
#include "bench/peers.h"
#include "bench/probe.h"

namespace bench {
namespace {

constexpr uint32_t kWindow = 128;

// The references carry the bytes the library publishes for a DSL record,
// stamped with run and sequence number in their first eight bytes.
const std::vector<unsigned char> &dsl_bytes() {
  static std::vector<unsigned char> *bytes = [] {
    auto *b = new std::vector<unsigned char>(published_bytes(dsl_channel()));
    if (b->size() < 8) b->resize(100);
    return b;
  }();
  return *bytes;
}

// What a reference publisher does per message; one of these per figure.
struct Sender {
  virtual ~Sender() = default;
  virtual int send(uint32_t run, uint32_t seq) = 0;
};

struct OzsyncSender final : Sender {
  OzsyncSender() : pub(broker_endpoint("bench_publisher")) {}
  ~OzsyncSender() override { kivipc_destroy(pub); }
  int send(uint32_t run, uint32_t seq) override {
    return pub ? dsl_channel().notify(pub, run, seq) : -1;
  }
  kivipc_handle pub;
};

struct KivipcSender final : Sender {
  KivipcSender() : pub(broker_endpoint("bench_publisher")), msg(dsl_bytes()) {}
  ~KivipcSender() override { kivipc_destroy(pub); }
  int send(uint32_t run, uint32_t seq) override {
    if (!pub) return -1;
    stamp(msg.data(), run, seq);
    return kivipc_state_set(pub, kRawState, msg.data(), msg.size());
  }
  kivipc_handle pub;
  std::vector<unsigned char> msg;
};

struct MqttSender final : Sender {
  MqttSender(int window, std::string topic, bool caller_writes = false)
      : client("bench_raw_publisher", broker_path(), caller_writes),
        window(window), topic(std::move(topic)), msg(dsl_bytes()) {}
  int send(uint32_t run, uint32_t seq) override {
    if (!client.connected()) return -1;
    if (window > 1 && !client.inflight_below(window)) return -1;
    stamp(msg.data(), run, seq);
    return client.publish(topic, msg.data(), msg.size(), window == 1);
  }
  RawMqtt client;
  int window;
  std::string topic;
  std::vector<unsigned char> msg;
};

struct SeqpacketSender final : Sender {
  explicit SeqpacketSender(int fd) : fd(fd), msg(dsl_bytes()) {}
  int send(uint32_t run, uint32_t seq) override {
    stamp(msg.data(), run, seq);
    if (::send(fd, msg.data(), msg.size(), 0) < 0) return -1;
    char pong;
    return recv(fd, &pong, 1, 0) == 1 ? 0 : -1;
  }
  int fd;
  std::vector<unsigned char> msg;
};

struct BusSender final : Sender {
  BusSender() : bus(open_bus(bus_address())), msg(dsl_bytes()) {}
  ~BusSender() override {
    if (bus) sd_bus_flush_close_unref(bus);
  }
  int send(uint32_t run, uint32_t seq) override {
    if (!bus) return -1;
    stamp(msg.data(), run, seq);
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, kBusPath, kBusInterface,
                                      kBusMember);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', msg.data(), msg.size());
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r >= 0) r = sd_bus_flush(bus);
    return r < 0 ? -1 : 0;
  }
  sd_bus *bus;
  std::vector<unsigned char> msg;
};

enum class Kind {
  kOzsync,
  kKivipc,
  kMqtt,
  kMqttWindow16,
  kMqttHandoff,
  kMqttSubQos0,
  kMqttCallerWrites,
  kSeqpacket,
  kBus,
};

const char *role_of(Kind k) {
  switch (k) {
    case Kind::kOzsync: return "ozsync";
    case Kind::kKivipc: return "kivipc";
    case Kind::kMqtt:
    case Kind::kMqttWindow16:
    case Kind::kMqttCallerWrites: return "mqtt";
    case Kind::kMqttHandoff: return "mqtt_handoff";
    case Kind::kMqttSubQos0: return "mqtt_qos0";
    case Kind::kSeqpacket: return "seqpacket";
    case Kind::kBus: return "dbus";
  }
  return "";
}

// Every raw reference has a topic of its own, so that each listening
// process hears only its own path's messages.
std::string topic_of(Kind k) {
  return std::string(kRawTopic) + "_" + std::to_string(static_cast<int>(k));
}

std::unique_ptr<Sender> make_sender(Kind kind, int fd) {
  switch (kind) {
    case Kind::kOzsync: return std::make_unique<OzsyncSender>();
    case Kind::kKivipc: return std::make_unique<KivipcSender>();
    case Kind::kMqtt:
    case Kind::kMqttHandoff:
    case Kind::kMqttSubQos0:
      return std::make_unique<MqttSender>(1, topic_of(kind));
    case Kind::kMqttWindow16:
      return std::make_unique<MqttSender>(16, topic_of(kind));
    case Kind::kMqttCallerWrites:
      return std::make_unique<MqttSender>(1, topic_of(kind), true);
    case Kind::kSeqpacket: return std::make_unique<SeqpacketSender>(fd);
    case Kind::kBus: return std::make_unique<BusSender>();
  }
  return nullptr;
}

// A listening process and the matching sender.
class Side {
 public:
  explicit Side(Kind kind) {
    std::string arg = topic_of(kind);
    if (kind == Kind::kSeqpacket) {
      if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv_) != 0) return;
      // The child keeps only its own end, so it sees ours close.
      fcntl(sv_[0], F_SETFD, FD_CLOEXEC);
      arg = std::to_string(sv_[1]);
    }
    peer_ = std::make_unique<Peer>(role_of(kind), new_run(), arg);
    if (sv_[1] >= 0) close(sv_[1]);
    sv_[1] = -1;
    if (peer_->ready()) sender_ = make_sender(kind, sv_[0]);
  }
  ~Side() {
    sender_.reset();
    // Closing our end ends the echoing child.
    if (sv_[0] >= 0) close(sv_[0]);
    peer_.reset();
  }
  Side(const Side &) = delete;
  Side &operator=(const Side &) = delete;

  bool ready() const { return sender_ != nullptr; }
  Probe &probe() { return peer_->probe(); }
  Sender &sender() { return *sender_; }

 private:
  int sv_[2] = {-1, -1};
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<Sender> sender_;
};

// Starts the child for kind and the matching sender, then runs body.
template <typename Body>
void with_peer(benchmark::State &state, Kind kind, Body body) {
  Side side(kind);
  if (!side.ready()) {
    state.SkipWithError("the listening process did not start");
    return;
  }
  body(side.probe(), side.sender());
}

struct XPath {
  const char *name;  // below latency/xproc/
  Kind kind;
  std::vector<std::string> per;  // the paths it is divided by, turn by turn
};

// Every path has its listening process running at once, and the publisher
// takes one sample of each in turn, so that a busy moment of the machine
// falls on all of them alike.
void latency_xproc(benchmark::State &state, const std::string &name) {
  std::vector<XPath> wanted;
  if (broker_path()) {
    wanted.push_back({"ozsync_dsl", Kind::kOzsync,
                    {"ref_mqtt_qos1", "ref_dbus_signal",
                     "ref_mqtt_qos1_listener_handoff"}});
    wanted.push_back({"kivipc_state", Kind::kKivipc, {"ref_mqtt_qos1"}});
    wanted.push_back({"ref_mqtt_qos1", Kind::kMqtt, {"ref_dbus_signal"}});
    wanted.push_back({"ref_mqtt_qos1_listener_handoff", Kind::kMqttHandoff,
                    {"ref_mqtt_qos1"}});
    wanted.push_back({"ref_mqtt_qos1_subscribed_qos0", Kind::kMqttSubQos0,
                    {"ref_mqtt_qos1"}});
    wanted.push_back({"ref_mqtt_qos1_caller_writes", Kind::kMqttCallerWrites,
                    {"ref_mqtt_qos1"}});
  }
  wanted.push_back({"ref_seqpacket", Kind::kSeqpacket, {}});
  if (bus_address()) wanted.push_back({"ref_dbus_signal", Kind::kBus, {}});
  std::vector<std::unique_ptr<Side>> sides;
  std::vector<Path> paths;
  for (const XPath &x : wanted) {
    auto side = std::make_unique<Side>(x.kind);
    if (!side->ready()) {
      state.SkipWithError((std::string("the listening process of ") + x.name +
                           " did not start").c_str());
      return;
    }
    Side *s = side.get();
    paths.push_back({name + "/" + x.name, &s->probe(), [s](uint32_t seq) {
                       return s->sender().send(s->probe().run, seq);
                     }});
    sides.push_back(std::move(side));
  }
  // Ratios to a path that is not there (no bus) are left out.
  for (size_t i = 0; i < wanted.size(); ++i)
    for (const std::string &other : wanted[i].per)
      for (size_t j = 0; j < wanted.size(); ++j)
        if (other == wanted[j].name) paths[i].per.push_back(static_cast<int>(j));
  latency_paths(state, paths);
}

void throughput(benchmark::State &state, const std::string &name, Kind kind) {
  with_peer(state, kind, [&](Probe &p, Sender &s) {
    for (auto _ : state) {
      double rate = pump(p, count(2000), kWindow,
                         [&](uint32_t seq) { return s.send(p.run, seq); });
      if (rate < 0) {
        state.SkipWithError("publications were lost");
        break;
      }
      add_rate(name, rate);
    }
  });
}

void register_throughput(const char *name, Kind kind) {
  benchmark::RegisterBenchmark(name, [name = std::string(name), kind](
                                         benchmark::State &s) {
    throughput(s, name, kind);
  })->Iterations(1);
}

// The caller's endpoint, a transient one per call (as
// ozsync_notify_dsl(NULL, ...) makes), and a raw QoS 1 publication, in
// turns; every call waits for the broker's acknowledgement.
void publish_transient(benchmark::State &state, const std::string &name) {
  const Channel &dsl = dsl_channel();
  kivipc_handle own = broker_endpoint("bench_publisher");
  MqttSender raw(1, topic_of(Kind::kMqtt));
  if (!own || !raw.client.connected()) {
    state.SkipWithError("no endpoint or no raw client");
    kivipc_destroy(own);
    return;
  }
  // A transient endpoint takes the broker from the environment.
  setenv("KIVIPC_BROKER", broker_path(), 1);
  uint32_t seq = 0;
  int failed = 0;
  time_turns(state, name, 1,
             {{"own", [&] { failed |= dsl.notify(own, 1, ++seq); }},
              {"transient", [&] { failed |= dsl.notify(nullptr, 1, ++seq); }},
              {"ref_mqtt_qos1", [&] { failed |= raw.send(1, ++seq); }}},
             {{1, 0}, {0, 2}});
  unsetenv("KIVIPC_BROKER");
  kivipc_destroy(own);
  if (failed) state.SkipWithError("a publication failed");
}

// Threads and descriptors of a process with 1 and 1000 broker endpoints,
// counted in a process of their own (peer_resources).
void resources(benchmark::State &state, const std::string &name) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::string text;
  {
    Peer peer("resources", new_run(), std::to_string(fds[1]));
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fds[0]);
    if (!peer.ready()) state.SkipWithError("the counting process failed");
  }
  for (auto _ : state) {
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    set_value(name, line.substr(0, space), std::atof(line.c_str() + space + 1));
  }
}

}  // namespace

void register_xproc() {
  figure("latency/xproc", 1000, latency_xproc)->UseManualTime();
  if (!broker_path()) return;
  register_throughput("throughput/xproc/ozsync_dsl", Kind::kOzsync);
  register_throughput("throughput/xproc/ref_mqtt_qos1", Kind::kMqtt);
  register_throughput("throughput/xproc/ref_mqtt_qos1_16_in_flight",
                      Kind::kMqttWindow16);

  for (const Channel &c : kChannels) {
    const std::string name = std::string("publish/broker/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&c, name](benchmark::State &s) {
                                   publish_cost(s, name, c, true, 1);
                                 })
        ->Iterations(count(1000));
  }
  figure("publish/broker/transient", 1000, publish_transient);
  figure("resources/broker", 1, resources);
}

}  // namespace bench
