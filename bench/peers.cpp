// The listening side of the across-process figures, run as a child process
// of the benchmark (`ozsync_bench --peer ROLE FD ARG`), and the raw clients
// both sides use.
#include "bench/peers.h"

#include <dirent.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include <ozsync/ozsync.h>

#include "bench/channels.h"
#include "bench/inproc.h"
#include "bench/probe.h"

// Both ends of a child process: Peer spawns this same binary in a role and ends it again, and
// run_peer, in the child, carries the role out. The two meet in a shared probe, where the parent
// stores the run number before the spawn, the child raises `ready` once its setup is done and
// reports what it hears, and the parent raises `quit` at the end. RawMqtt serves either side; its
// callbacks and its callers share the connection flags and the count of unacknowledged
// publications through one mutex and condition variable.
extern char **environ;

namespace bench {
namespace {

// Bounds each wait for a connection, a subscription or acknowledgements, so a silent broker gives
// a failure instead of a hang.
constexpr auto kBound = std::chrono::seconds(5);

}  // namespace

// readlink writes no terminator, so one byte of the buffer is held back for it. On failure the
// result is empty, which leaves Peer no program to spawn.
std::string self_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

// The run number goes into the probe before the child exists, so the child cannot see it unset.
// The spawn has no file actions, so the child finds the probe under the same descriptor number,
// given to it as text; the descriptor has to survive exec.
Peer::Peer(const char *role, uint32_t run, const std::string &arg) {
  probe_ = shared_probe(&fd_);
  probe_->run = run;
  const std::string exe = self_path();
  const std::string fd = std::to_string(fd_);
  // main takes the peer branch only when argc is 5, so `arg` is passed even to roles that ignore
  // it.
  std::vector<char *> argv = {const_cast<char *>(exe.c_str()),
                              const_cast<char *>("--peer"),
                              const_cast<char *>(role),
                              const_cast<char *>(fd.c_str()),
                              const_cast<char *>(arg.c_str()), nullptr};
  // posix_spawn returns an error number and then leaves the pid unspecified. With -1, ready() is
  // false and the destructor neither waits nor kills; kill(-1) would signal every process it may
  // reach.
  if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(),
                  environ) != 0)
    pid_ = -1;
}

// Asks first and kills last: 1000 polls 10 ms apart give the child about ten seconds to leave,
// then SIGKILL ends it and the blocking waitpid reaps it. The probe is freed only after that.
Peer::~Peer() {
  set_and_wake(probe_->quit);
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      // WNOHANG returns 0 while the child still runs. Once it is reaped its pid may be reused, so
      // pid_ is cleared to keep the kill below from hitting a stranger.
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

// A constructor cannot return a failure, so each early return leaves connected_ false and callers
// check connected() before using the client.
RawMqtt::RawMqtt(const char *id, const char *path, bool caller_writes)
    : caller_writes_(caller_writes) {
  mosquitto_lib_init();
  // Client ids are unique at a broker: a second client with one throws the
  // first off.
  static std::atomic<int> clients{0};
  // The pid tells processes apart and the counter tells clients of one process apart: the first
  // client "x" of process 4711 becomes "x-4711-1".
  const std::string unique = std::string(id) + "-" + std::to_string(getpid()) +
                             "-" + std::to_string(++clients);
  m_ = mosquitto_new(unique.c_str(), true, this);
  if (!m_ || !path) return;
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(m_, on_connect);
  mosquitto_publish_v5_callback_set(m_, on_publish);
  mosquitto_subscribe_v5_callback_set(m_, on_subscribe);
  mosquitto_message_v5_callback_set(m_, on_message);
  // Port 0 makes libmosquitto take the host argument as a Unix socket path; 10 is the keepalive in
  // seconds. The callbacks are set beforehand so that the broker's answer finds them in place.
  if (mosquitto_connect(m_, path, 0, 10) != MOSQ_ERR_SUCCESS) return;
  if (caller_writes_) {
    // mosquitto_connect does not wait for the broker's acceptance. Without a network thread this
    // loop has to read it, and on_connect then runs on this thread.
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!connected_ && std::chrono::steady_clock::now() < end)
      if (mosquitto_loop(m_, 100, 1) != MOSQ_ERR_SUCCESS) return;
    return;
  }
  if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, kBound, [&] { return connected_; });
}

// The disconnect comes first because mosquitto_loop_stop without force waits for the network
// thread, which ends only after a disconnect. Without that thread, one loop call gives the packet
// a chance to go out. The client is destroyed last, as callbacks use it until then.
RawMqtt::~RawMqtt() {
  if (!m_) return;
  mosquitto_disconnect_v5(m_, 0, nullptr);
  if (caller_writes_)
    mosquitto_loop(m_, 10, 1);
  else
    mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

int RawMqtt::publish(const std::string &topic, const void *bytes, size_t len,
                     bool wait) {
  {
    // Counted before the call because the network thread may run on_publish before
    // mosquitto_publish_v5 returns; counting afterwards could take inflight_ to -1. The mutex is
    // released first, since on_publish needs it. A refused publication gets no callback and is
    // counted back below.
    std::lock_guard<std::mutex> lock(mu_);
    ++inflight_;
  }
  if (mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(len),
                           bytes, 1, true, nullptr) != MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mu_);
    --inflight_;
    return -1;
  }
  if (!wait) return 0;
  // Fewer than 1 means none, so this also waits for earlier publications that were sent without
  // `wait`.
  return inflight_below(1) ? 0 : -1;
}

bool RawMqtt::inflight_below(int n) {
  if (caller_writes_) {
    // on_publish runs inside mosquitto_loop, on this thread.
    const auto end = std::chrono::steady_clock::now() + kBound;
    // The deadline is checked before each loop call, which may itself block for 1000 ms, so giving
    // up can take about six seconds.
    while (inflight_ >= n) {
      if (std::chrono::steady_clock::now() >= end ||
          mosquitto_loop(m_, 1000, 1) != MOSQ_ERR_SUCCESS)
        return false;
    }
    return true;
  }
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kBound, [&] { return inflight_ < n; });
}

int RawMqtt::subscribe(
    const std::string &topic, int qos,
    std::function<void(const mosquitto_message *)> on_message) {
  // Stored before subscribing, because a retained message may arrive as soon as the broker
  // accepts. The client needs its network thread here: nothing in this method runs mosquitto_loop.
  // subscribed_ is not lowered again, so use one subscription per client.
  handler_ = std::move(on_message);
  if (mosquitto_subscribe_v5(m_, nullptr, topic.c_str(), qos, 0, nullptr) !=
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

// Calls the handler without holding mu_. The message belongs to the library and is gone after the
// callback, so a handler that keeps it must copy it.
void RawMqtt::on_message(mosquitto *, void *obj, const mosquitto_message *msg,
                         const mosquitto_property *) {
  auto *self = static_cast<RawMqtt *>(obj);
  if (self->handler_) self->handler_(msg);
}

const char *broker_listen_path() {
  const char *p = std::getenv("OZSYNC_BENCH_BROKER_LISTEN");
  return p && *p ? p : broker_path();
}

const char *bus_address() {
  const char *a = std::getenv("OZSYNC_BENCH_DBUS");
  return a && *a ? a : nullptr;
}

// The address and the client mode have to be set before sd_bus_start; client mode is what makes
// the connection say Hello. The caller owns the returned connection, and on failure it is released
// here.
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

// await_set has a time limit and may return false with quit still unset, hence the loop.
void wait_quit(Probe &p) {
  while (!await_set(p.quit, 3'600'000'000'000)) {
  }
}

int peer_ozsync(Probe &p) {
  setenv("KIVIPC_BROKER", broker_listen_path() ? broker_listen_path() : "", 1);
  kivipc_handle ep = kivipc_create("bench_listener");
  if (!ep) return 1;
  Buffer buffer;
  const Channel &dsl = dsl_channel();
  if (dsl.listen(ep, &buffer, on_record, &p) != 0) return 1;
  // Raised only after listen has succeeded, so that a parent waiting in ready() does not publish
  // before anyone listens.
  set_and_wake(p.ready);
  wait_quit(p);
  dsl.stop(ep);
  kivipc_destroy(ep);
  return 0;
}

int peer_kivipc(Probe &p) {
  setenv("KIVIPC_BROKER", broker_listen_path() ? broker_listen_path() : "", 1);
  kivipc_handle ep = kivipc_create("bench_listener");
  if (!ep) return 1;
  if (kivipc_state_register_notifier(ep, kRawState, on_bytes, &p) != 0)
    return 1;
  set_and_wake(p.ready);
  wait_quit(p);
  kivipc_destroy(ep);
  return 0;
}

void heard_message(Probe &p, const void *payload, int len) {
  // A stamp is two 32-bit numbers, run and seq, so anything under 8 bytes cannot hold one. RawMqtt
  // publishes retained messages, so a new listener may first get one from an earlier run; the run
  // number goes to heard() along with seq.
  if (len < 8) return;
  uint32_t run, seq;
  read_stamp(payload, &run, &seq);
  heard(p, run, seq);
}

// The raw listener: its callback runs on the client's network thread. With
// handoff, the callback copies the message and hands it to a thread of its
// own through a mutex and a condition variable, which reports it heard: the
// way the host's broker transport hands values to its dispatch thread.
int peer_mqtt(Probe &p, const std::string &topic, int qos, bool handoff) {
  RawMqtt client("bench_raw_listener", broker_listen_path());
  if (!client.connected()) return 1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool quit = false;
  std::thread consumer;
  if (handoff)
    consumer = std::thread([&] {
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return quit || !queue.empty(); });
        // Woken with an empty queue can only mean quit, so messages still queued are reported
        // before the thread ends.
        if (queue.empty()) return;
        std::string m = std::move(queue.front());
        queue.pop_front();
        // Released while reporting, so the network thread can queue the next message meanwhile.
        lock.unlock();
        heard_message(p, m.data(), static_cast<int>(m.size()));
        lock.lock();
      }
    });
  int rc = client.subscribe(topic, qos, [&](const mosquitto_message *msg) {
    if (!handoff) {
      heard_message(p, msg->payload, msg->payloadlen);
      return;
    }
    std::string m(static_cast<const char *>(msg->payload),
                  msg->payloadlen > 0 ? size_t(msg->payloadlen) : 0);
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(std::move(m));
    }
    cv.notify_one();
  });
  if (rc == 0) {
    set_and_wake(p.ready);
    wait_quit(p);
  }
  // Runs after a failed subscribe too, since destroying a joinable std::thread ends the program.
  // quit is set under the mutex so the consumer cannot miss it between testing its condition and
  // going to sleep.
  if (handoff) {
    {
      std::lock_guard<std::mutex> lock(mu);
      quit = true;
    }
    cv.notify_one();
    consumer.join();
  }
  return rc == 0 ? 0 : 1;
}

// Names starting with a dot are skipped, and -1 means the directory could not be opened. With
// descriptors 0, 1 and 2 open, /proc/self/fd lists four entries, and the result is 3.
int count_entries(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  // The directory's own descriptor was open while it was read.
  return std::strcmp(dir, "/proc/self/fd") == 0 ? n - 1 : n;
}

// Threads and descriptors of a process as its broker endpoints grow: none,
// 1, 10, 100 and 1000 (each with a DSL listener), after 1000 publications through
// transient endpoints besides them, and once the 1000 are destroyed. Writes
// "key value" lines to fd.
int peer_resources(Probe &p, int fd) {
  FILE *out = fdopen(fd, "w");
  if (!out) return 1;
  setenv("KIVIPC_BROKER", broker_path() ? broker_path() : "", 1);
  auto count = [&](const char *stage) {
    fprintf(out, "threads_%s %d\nfds_%s %d\n", stage,
            count_entries("/proc/self/task"), stage,
            count_entries("/proc/self/fd"));
  };
  constexpr int kEndpoints = 1000;
  std::vector<kivipc_handle> eps;
  // Sized once and never grown, because listeners are given the addresses of its elements.
  std::vector<Buffer> buffers(kEndpoints);
  const Channel &dsl = dsl_channel();
  int rc = 0;
  count("none");
  for (int i = 0; i < kEndpoints && rc == 0; ++i) {
    kivipc_handle ep = kivipc_create("bench_endpoint");
    if (!ep || dsl.listen(ep, &buffers[i], nullptr, nullptr) != 0) rc = 1;
    // Kept even when listen failed, so the cleanup below destroys this endpoint as well.
    if (ep) eps.push_back(ep);
    if (i == 0) count("1");
    if (i == 9) count("10");
    if (i == 99) count("100");
  }
  if (rc == 0) count("1000");
  // Fiber: a channel with transient endpoints that nothing here listens to.
  const Channel &fiber = kChannels[4];
  for (int i = 0; i < kEndpoints && rc == 0; ++i)
    if (fiber.notify(nullptr, 1, static_cast<uint32_t>(i)) != 0) rc = 1;
  if (rc == 0) count("1000_transient");
  for (kivipc_handle ep : eps) {
    dsl.stop(ep);
    kivipc_destroy(ep);
  }
  if (rc == 0) count("destroyed");
  fprintf(out, "endpoints %zu\n", eps.size());
  // Closing flushes the lines, so it must come before ready. Ready is raised after a failure too;
  // the missing stages and an endpoint count below 1000 then show it.
  fclose(out);
  set_and_wake(p.ready);
  wait_quit(p);
  return rc;
}

// A process that listens and does nothing else: one endpoint on the
// listeners' socket with DSL, mobile and fiber registrations, for the idle
// wakeups and the private memory of a listener.
int peer_idle(Probe &p) {
  setenv("KIVIPC_BROKER", broker_listen_path() ? broker_listen_path() : "", 1);
  kivipc_handle ep = kivipc_create("bench_idle_listener");
  if (!ep) return 1;
  const Channel *listened[] = {&dsl_channel(), &kChannels[5], &kChannels[4]};
  Buffer buffers[3];
  for (int i = 0; i < 3; ++i)
    if (listened[i]->listen(ep, &buffers[i], nullptr, nullptr) != 0) return 1;
  set_and_wake(p.ready);
  // One wait with no slices: this thread's wakeups are counted too.
  while (!p.quit.load()) futex_wait(p.quit, 0, 3'600'000'000'000);
  for (const Channel *c : listened) c->stop(ep);
  kivipc_destroy(ep);
  return 0;
}

// A publishing daemon: one endpoint on the publishers' socket that has
// published `count` DSL records and stays, for its private memory.
int peer_daemon(Probe &p, int count) {
  // Takes the publishers' socket, since the listeners' one may refuse writes.
  setenv("KIVIPC_BROKER", broker_path() ? broker_path() : "", 1);
  kivipc_handle ep = kivipc_create("bench_daemon");
  if (!ep) return 1;
  for (int i = 0; i < count; ++i)
    if (dsl_channel().notify(ep, p.run, static_cast<uint32_t>(i)) != 0)
      return 1;
  set_and_wake(p.ready);
  wait_quit(p);
  kivipc_destroy(ep);
  return 0;
}

// Echoes every message with one byte, until the other end closes.
int peer_seqpacket(Probe &p, int fd) {
  // This role does not watch quit: it ends when recv reports a closed socket or an error. The
  // parent should close its end before destroying the Peer, or the destructor waits its ten
  // seconds and kills the child.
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
    // Sent after heard(), so a sender that has the reply knows its message was already reported.
    // Messages too short for a stamp are answered too.
    if (send(fd, "k", 1, 0) != 1) break;
  }
  return 0;
}

// The array points into the message, so the stamp is read before returning. Returning 0 lets other
// handlers see the signal too.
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
  // This call waits for the bus to accept the match, so ready means that signals will be routed
  // here. With no slot asked for, the match lives as long as the connection.
  if (sd_bus_match_signal(bus, nullptr, nullptr, kBusPath, kBusInterface,
                          kBusMember, on_signal, &p) < 0)
    return 1;
  set_and_wake(p.ready);
  while (!p.quit.load()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // Sleeps only when nothing was left to process. Setting quit does not wake the bus connection,
    // so the wait is capped at 100,000 microseconds and quit is noticed within about a tenth of a
    // second.
    if (r == 0) sd_bus_wait(bus, 100'000);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}

}  // namespace

// `arg` depends on the role: a topic for the mqtt roles, an inherited descriptor for resources and
// seqpacket, a record count for daemon. The status is 0 on success, 1 when a role fails and 2 for
// an unknown role.
int run_peer(const char *role, int probe_fd, const char *arg) {
  Probe *p = attach_probe(probe_fd);
  if (!std::strcmp(role, "ozsync")) return peer_ozsync(*p);
  if (!std::strcmp(role, "kivipc")) return peer_kivipc(*p);
  if (!std::strcmp(role, "mqtt")) return peer_mqtt(*p, arg, 1, false);
  if (!std::strcmp(role, "mqtt_handoff")) return peer_mqtt(*p, arg, 1, true);
  if (!std::strcmp(role, "mqtt_qos0")) return peer_mqtt(*p, arg, 0, false);
  if (!std::strcmp(role, "resources"))
    return peer_resources(*p, std::atoi(arg));
  if (!std::strcmp(role, "idle")) return peer_idle(*p);
  if (!std::strcmp(role, "daemon")) return peer_daemon(*p, std::atoi(arg));
  if (!std::strcmp(role, "seqpacket")) return peer_seqpacket(*p, std::atoi(arg));
  if (!std::strcmp(role, "dbus")) return peer_dbus(*p);
  return 2;
}

}  // namespace bench
