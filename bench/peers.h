// The clients of the across-process references, used by both sides: a raw
// MQTT client of the broker and an sd-bus connection to a private bus.
#pragma once

#include <mosquitto.h>
#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "bench/probe.h"

namespace bench {

// The topics of the raw MQTT references: state topics beside the library's,
// one per reference (each has a listening process of its own).
inline constexpr const char kRawTopic[] = "kivipc/state/BENCH_RAW_MQTT";

// The D-Bus reference's signal.
inline constexpr const char kBusPath[] = "/ozsync/bench";
inline constexpr const char kBusInterface[] = "ozsync.bench.Sync";
inline constexpr const char kBusMember[] = "Ping";

// libmosquitto used the plain way: MQTT 5, its own network thread
// (loop_start), QoS 1 publications acknowledged through on_publish. With
// caller_writes there is no network thread: the caller's publish writes the
// packet itself and reads the broker's answer (mosquitto_loop), which spares
// the wake-up of a second thread.
class RawMqtt {
 public:
  RawMqtt(const char *id, const char *path, bool caller_writes = false);
  ~RawMqtt();
  RawMqtt(const RawMqtt &) = delete;
  RawMqtt &operator=(const RawMqtt &) = delete;

  bool connected() const { return connected_; }
  // A retained QoS 1 publication on topic, as the library makes; with
  // `wait`, returns once the broker has acknowledged it. Negative on failure.
  int publish(const std::string &topic, const void *bytes, size_t len,
              bool wait);
  // Waits until fewer than n publications are unacknowledged.
  bool inflight_below(int n);
  // Subscribes to topic at qos and waits for the acknowledgement.
  int subscribe(const std::string &topic, int qos,
                std::function<void(const mosquitto_message *)> on_message);

 private:
  static void on_connect(mosquitto *, void *, int, int,
                         const mosquitto_property *);
  static void on_publish(mosquitto *, void *, int, int,
                         const mosquitto_property *);
  static void on_subscribe(mosquitto *, void *, int, int, const int *,
                           const mosquitto_property *);
  static void on_message(mosquitto *, void *, const mosquitto_message *,
                         const mosquitto_property *);

  mosquitto *m_ = nullptr;
  const bool caller_writes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool subscribed_ = false;
  int inflight_ = 0;
  std::function<void(const mosquitto_message *)> handler_;
};

// A connection to the bus at address (OZSYNC_BENCH_DBUS), with its unique
// name already assigned; null on failure.
sd_bus *open_bus(const char *address);
const char *bus_address();  // null when no bus was given

// A child process in one of the listening roles (`ozsync_bench --peer ROLE
// FD ARG`), sharing a fresh Probe; it is told to quit, and waited for, when
// this goes.
class Peer {
 public:
  Peer(const char *role, uint32_t run, const std::string &arg = "-");
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // False when the child could not start or set itself up in time.
  bool ready() { return pid_ > 0 && await_set(probe_->ready, 10'000'000'000); }
  Probe &probe() { return *probe_; }
  pid_t pid() const { return pid_; }

 private:
  Probe *probe_ = nullptr;
  int fd_ = -1;
  pid_t pid_ = -1;
};

// This program's own path, for starting it again as a peer.
std::string self_path();

// The socket the listening processes connect to: OZSYNC_BENCH_BROKER_LISTEN
// (the device's listeners' socket, which may write nothing), or the
// publishers' OZSYNC_BENCH_BROKER when it is not given.
const char *broker_listen_path();

}  // namespace bench
