// The listening side of the across-process figures, run as a child process
// of the benchmark (`ozsync_bench --peer ROLE FD ARG`), and the raw clients
// both sides use.
#include "bench/peers.h"

#include <mqtt_protocol.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <ozsync/ozsync.h>

#include "bench/channels.h"
#include "bench/inproc.h"
#include "bench/probe.h"

namespace bench {
namespace {

constexpr auto kBound = std::chrono::seconds(5);

}  // namespace

RawMqtt::RawMqtt(const char *id) {
  mosquitto_lib_init();
  const char *path = broker_path();
  m_ = mosquitto_new(id, true, this);
  if (!m_ || !path) return;
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(m_, on_connect);
  mosquitto_publish_v5_callback_set(m_, on_publish);
  mosquitto_subscribe_v5_callback_set(m_, on_subscribe);
  mosquitto_message_v5_callback_set(m_, on_message);
  if (mosquitto_connect(m_, path, 0, 10) != MOSQ_ERR_SUCCESS) return;
  if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, kBound, [&] { return connected_; });
}

RawMqtt::~RawMqtt() {
  if (!m_) return;
  mosquitto_disconnect_v5(m_, 0, nullptr);
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

int RawMqtt::publish(const void *bytes, size_t len, bool wait) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++inflight_;
  }
  if (mosquitto_publish_v5(m_, nullptr, kRawTopic, static_cast<int>(len),
                           bytes, 1, true, nullptr) != MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mu_);
    --inflight_;
    return -1;
  }
  if (!wait) return 0;
  return inflight_below(1) ? 0 : -1;
}

bool RawMqtt::inflight_below(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kBound, [&] { return inflight_ < n; });
}

int RawMqtt::subscribe(
    std::function<void(const mosquitto_message *)> on_message) {
  handler_ = std::move(on_message);
  if (mosquitto_subscribe_v5(m_, nullptr, kRawTopic, 1, 0, nullptr) !=
      MOSQ_ERR_SUCCESS)
    return -1;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kBound, [&] { return subscribed_; }) ? 0 : -1;
}

void RawMqtt::on_connect(mosquitto *, void *obj, int reason, int,
                         const mosquitto_property *) {
  auto *self = static_cast<RawMqtt *>(obj);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->connected_ = reason == 0;
  self->cv_.notify_all();
}

void RawMqtt::on_publish(mosquitto *, void *obj, int, int,
                         const mosquitto_property *) {
  auto *self = static_cast<RawMqtt *>(obj);
  std::lock_guard<std::mutex> lock(self->mu_);
  --self->inflight_;
  self->cv_.notify_all();
}

void RawMqtt::on_subscribe(mosquitto *, void *obj, int, int, const int *,
                           const mosquitto_property *) {
  auto *self = static_cast<RawMqtt *>(obj);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->subscribed_ = true;
  self->cv_.notify_all();
}

void RawMqtt::on_message(mosquitto *, void *obj, const mosquitto_message *msg,
                         const mosquitto_property *) {
  auto *self = static_cast<RawMqtt *>(obj);
  if (self->handler_) self->handler_(msg);
}

const char *bus_address() {
  const char *a = std::getenv("OZSYNC_BENCH_DBUS");
  return a && *a ? a : nullptr;
}

sd_bus *open_bus(const char *address) {
  sd_bus *bus = nullptr;
  if (!address || sd_bus_new(&bus) < 0) return nullptr;
  const char *unique = nullptr;
  if (sd_bus_set_address(bus, address) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
      // Waits for the bus's answer to Hello.
      sd_bus_get_unique_name(bus, &unique) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

namespace {

void wait_quit(Probe &p) {
  while (!await_set(p.quit, 3'600'000'000'000)) {
  }
}

int peer_ozsync(Probe &p) {
  setenv("KIVIPC_BROKER", broker_path() ? broker_path() : "", 1);
  kivipc_handle ep = kivipc_create("bench_listener");
  if (!ep) return 1;
  Buffer buffer;
  const Channel &dsl = dsl_channel();
  if (dsl.listen(ep, &buffer, on_record, &p) != 0) return 1;
  set_and_wake(p.ready);
  wait_quit(p);
  dsl.stop(ep);
  kivipc_destroy(ep);
  return 0;
}

int peer_kivipc(Probe &p) {
  setenv("KIVIPC_BROKER", broker_path() ? broker_path() : "", 1);
  kivipc_handle ep = kivipc_create("bench_listener");
  if (!ep) return 1;
  if (kivipc_state_register_notifier(ep, kRawState, on_bytes, &p) != 0)
    return 1;
  set_and_wake(p.ready);
  wait_quit(p);
  kivipc_destroy(ep);
  return 0;
}

int peer_mqtt(Probe &p) {
  RawMqtt client("bench_raw_listener");
  if (!client.connected()) return 1;
  int rc = client.subscribe([&p](const mosquitto_message *msg) {
    if (msg->payloadlen < 8) return;
    uint32_t run, seq;
    read_stamp(msg->payload, &run, &seq);
    heard(p, run, seq);
  });
  if (rc != 0) return 1;
  set_and_wake(p.ready);
  wait_quit(p);
  return 0;
}

// Echoes every message with one byte, until the other end closes.
int peer_seqpacket(Probe &p, int fd) {
  set_and_wake(p.ready);
  unsigned char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (n >= 8) {
      uint32_t run, seq;
      read_stamp(buf, &run, &seq);
      heard(p, run, seq);
    }
    if (send(fd, "k", 1, 0) != 1) break;
  }
  return 0;
}

int on_signal(sd_bus_message *m, void *user, sd_bus_error *) {
  const void *bytes = nullptr;
  size_t n = 0;
  if (sd_bus_message_read_array(m, 'y', &bytes, &n) >= 0 && n >= 8) {
    uint32_t run, seq;
    read_stamp(bytes, &run, &seq);
    heard(*static_cast<Probe *>(user), run, seq);
  }
  return 0;
}

int peer_dbus(Probe &p) {
  sd_bus *bus = open_bus(bus_address());
  if (!bus) return 1;
  if (sd_bus_match_signal(bus, nullptr, nullptr, kBusPath, kBusInterface,
                          kBusMember, on_signal, &p) < 0)
    return 1;
  set_and_wake(p.ready);
  while (!p.quit.load()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r == 0) sd_bus_wait(bus, 100'000);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}

}  // namespace

int run_peer(const char *role, int probe_fd, const char *arg) {
  Probe *p = attach_probe(probe_fd);
  if (!std::strcmp(role, "ozsync")) return peer_ozsync(*p);
  if (!std::strcmp(role, "kivipc")) return peer_kivipc(*p);
  if (!std::strcmp(role, "mqtt")) return peer_mqtt(*p);
  if (!std::strcmp(role, "seqpacket")) return peer_seqpacket(*p, std::atoi(arg));
  if (!std::strcmp(role, "dbus")) return peer_dbus(*p);
  return 2;
}

}  // namespace bench
