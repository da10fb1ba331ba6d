// Across processes: the library over the broker, beside raw libmosquitto
// QoS 1 over the same broker, an AF_UNIX SOCK_SEQPACKET ping-pong (the limit
// of local IPC) and a D-Bus signal through a private bus daemon. The
// listening side is a child process (peers.cpp); both sides share a Probe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/channels.h"
#include "bench/figures.h"
#include "bench/inproc.h"
#include "bench/peers.h"
#include "bench/probe.h"

extern char **environ;

namespace bench {
namespace {

constexpr uint32_t kWindow = 128;

std::string self_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

// A child process in one of the listening roles, sharing a fresh Probe.
class Peer {
 public:
  Peer(const char *role, uint32_t run, const std::string &arg = "-") {
    probe_ = shared_probe(&fd_);
    probe_->run = run;
    const std::string exe = self_path();
    const std::string fd = std::to_string(fd_);
    std::vector<char *> argv = {const_cast<char *>(exe.c_str()),
                                const_cast<char *>("--peer"),
                                const_cast<char *>(role),
                                const_cast<char *>(fd.c_str()),
                                const_cast<char *>(arg.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(),
                    environ) != 0)
      pid_ = -1;
  }

  ~Peer() {
    set_and_wake(probe_->quit);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10'000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    free_shared_probe(probe_, fd_);
  }

  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // False when the child could not start or set itself up in time.
  bool ready() { return pid_ > 0 && await_set(probe_->ready, 10'000'000'000); }
  Probe &probe() { return *probe_; }

 private:
  Probe *probe_ = nullptr;
  int fd_ = -1;
  pid_t pid_ = -1;
};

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
  explicit MqttSender(int window) : client("bench_raw_publisher"),
                                    window(window), msg(dsl_bytes()) {}
  int send(uint32_t run, uint32_t seq) override {
    if (!client.connected()) return -1;
    if (window > 1 && !client.inflight_below(window)) return -1;
    stamp(msg.data(), run, seq);
    return client.publish(msg.data(), msg.size(), window == 1);
  }
  RawMqtt client;
  int window;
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

enum class Kind { kOzsync, kKivipc, kMqtt, kMqttWindow16, kSeqpacket, kBus };

const char *role_of(Kind k) {
  switch (k) {
    case Kind::kOzsync: return "ozsync";
    case Kind::kKivipc: return "kivipc";
    case Kind::kMqtt:
    case Kind::kMqttWindow16: return "mqtt";
    case Kind::kSeqpacket: return "seqpacket";
    case Kind::kBus: return "dbus";
  }
  return "";
}

// Starts the child for kind and the matching sender, then runs body.
template <typename Body>
void with_peer(benchmark::State &state, Kind kind, Body body) {
  int sv[2] = {-1, -1};
  std::string arg = "-";
  if (kind == Kind::kSeqpacket) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
      state.SkipWithError("no socket pair");
      return;
    }
    // The child keeps only its own end, so it sees ours close.
    fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    arg = std::to_string(sv[1]);
  }
  const uint32_t run = new_run();
  {
    Peer peer(role_of(kind), run, arg);
    if (sv[1] >= 0) close(sv[1]);
    if (!peer.ready()) {
      state.SkipWithError("the listening process did not start");
    } else {
      std::unique_ptr<Sender> sender;
      switch (kind) {
        case Kind::kOzsync: sender = std::make_unique<OzsyncSender>(); break;
        case Kind::kKivipc: sender = std::make_unique<KivipcSender>(); break;
        case Kind::kMqtt: sender = std::make_unique<MqttSender>(1); break;
        case Kind::kMqttWindow16:
          sender = std::make_unique<MqttSender>(16);
          break;
        case Kind::kSeqpacket:
          sender = std::make_unique<SeqpacketSender>(sv[0]);
          break;
        case Kind::kBus: sender = std::make_unique<BusSender>(); break;
      }
      body(peer.probe(), *sender);
      if (sv[0] >= 0) close(sv[0]);
      sv[0] = -1;
    }
  }
  if (sv[0] >= 0) close(sv[0]);
}

void latency(benchmark::State &state, const std::string &name, Kind kind) {
  with_peer(state, kind, [&](Probe &p, Sender &s) {
    latency_loop(state, name, p,
                 [&](uint32_t seq) { return s.send(p.run, seq); });
  });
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

void register_latency(const char *name, Kind kind) {
  benchmark::RegisterBenchmark(name, [name = std::string(name), kind](
                                         benchmark::State &s) {
    latency(s, name, kind);
  })->Iterations(count(1000))->UseManualTime();
}

void register_throughput(const char *name, Kind kind) {
  benchmark::RegisterBenchmark(name, [name = std::string(name), kind](
                                         benchmark::State &s) {
    throughput(s, name, kind);
  })->Iterations(1);
}

}  // namespace

void register_xproc() {
  if (broker_path()) {
    register_latency("latency/xproc/ozsync_dsl", Kind::kOzsync);
    register_latency("latency/xproc/kivipc_state", Kind::kKivipc);
    register_latency("latency/xproc/ref_mqtt_qos1", Kind::kMqtt);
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
    // A transient endpoint per call: a connection to the broker per call.
    figure("publish/broker/dsl_null_endpoint", 200,
           [](benchmark::State &s, const std::string &name) {
             setenv("KIVIPC_BROKER", broker_path(), 1);
             const Channel &dsl = dsl_channel();
             uint32_t seq = 0;
             time_batches(s, name, 1, [&] { dsl.notify(nullptr, 1, ++seq); });
             unsetenv("KIVIPC_BROKER");
           });
    figure("publish/broker/ref_mqtt_qos1", 1000,
           [](benchmark::State &s, const std::string &name) {
             MqttSender sender(1);
             uint32_t seq = 0;
             time_batches(s, name, 1, [&] { sender.send(1, ++seq); });
           });
  }
  register_latency("latency/xproc/ref_seqpacket", Kind::kSeqpacket);
  if (bus_address())
    register_latency("latency/xproc/ref_dbus_signal", Kind::kBus);
}

}  // namespace bench
