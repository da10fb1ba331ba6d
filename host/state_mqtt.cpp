// The state service across processes: every endpoint is one MQTT 5 client of
// a broker on a Unix socket (KIVIPC_BROKER), and a state is the retained
// message of topic "kivipc/state/<name>".
//
// Each endpoint's client has a network thread of its own, which reads the
// connection, reconnects with backoff when it drops and then subscribes
// again. Values go from the network threads to one dispatch thread for the
// process, which calls the notifiers in the order the values arrived.
//
// Every registration carries a subscription identifier of its own; the broker
// tags each message with it, so a value that was on its way for a replaced or
// removed registration is told apart and dropped, never handed to its
// successor.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "kivipc.h"
#include "transport.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kStatePrefix = "kivipc/state/";
constexpr std::string_view kFlushPrefix = "kivipc/flush/";
constexpr int kKeepaliveSeconds = 10;
constexpr milliseconds kDefaultWait{5000};
constexpr milliseconds kBackoffFirst{50};
constexpr milliseconds kBackoffMax{2000};

// How long a call waits for the broker: KIVIPC_BROKER_TIMEOUT_MS, or 5 s.
milliseconds wait_bound() {
  const char *s = std::getenv("KIVIPC_BROKER_TIMEOUT_MS");
  if (!s || !*s) return kDefaultWait;
  char *end = nullptr;
  long ms = std::strtol(s, &end, 10);
  if (*end || ms <= 0) return kDefaultWait;
  return milliseconds(std::min(ms, 3600L * 1000));
}

int from_mosq(int rc) {
  switch (rc) {
    case MOSQ_ERR_SUCCESS: return 0;
    case MOSQ_ERR_NOMEM: return -ENOMEM;
    case MOSQ_ERR_NO_CONN: return -ENOTCONN;
    case MOSQ_ERR_CONN_LOST: return -ECONNRESET;
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET: return -EMSGSIZE;
    case MOSQ_ERR_ERRNO: return errno ? -errno : -EIO;
    default: return -EIO;
  }
}

// A reason code of the broker's acknowledgement: below 0x80 is success
// (0x10, "no matching subscribers", included).
int from_reason(int reason) {
  if (reason < 0x80) return 0;
  return reason == MQTT_RC_NOT_AUTHORIZED ? -EACCES : -EIO;
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

struct Registration {
  kivipc_handle endpoint;
  std::string state;
  Notifier notifier;
  uint32_t subscription = 0;  // the MQTT subscription identifier
  bool live = true;           // under Dispatcher::mu_; cleared on removal
  size_t pending = 0;         // under Dispatcher::mu_: its jobs in the queue
};

using RegPtr = std::shared_ptr<Registration>;

// The process's one thread for notifier calls of broker endpoints.
class Dispatcher {
 public:
  // Throws std::system_error when the thread cannot be started.
  void start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    std::thread t(&Dispatcher::run, this);
    id_ = t.get_id();
    started_ = true;
    t.detach();
  }

  // As in-process: a registration that falls behind keeps at most
  // KIVIPC_PENDING_MAX values; the next replaces them all, in the place of
  // the oldest.
  void push(const RegPtr &reg, std::string value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!reg->live) return;
    if (reg->pending == KIVIPC_PENDING_MAX) {
      auto first = std::find_if(queue_.begin(), queue_.end(),
                                [&](const Job &j) { return j.reg == reg; });
      first->value = std::move(value);
      queue_.erase(std::remove_if(std::next(first), queue_.end(),
                                  [&](const Job &j) { return j.reg == reg; }),
                   queue_.end());
      reg->pending = 1;
      return;
    }
    queue_.push_back({reg, std::move(value)});
    ++reg->pending;
    lock.unlock();
    work_.notify_one();
  }

  // No further call of reg is made once this returns.
  void retire(Registration &reg) {
    std::lock_guard<std::mutex> lock(mu_);
    reg.live = false;
  }

  // Waits until no call of endpoint's (state's, when given) notifiers runs;
  // at once on the dispatch thread, where that call is the caller.
  void wait_for(kivipc_handle endpoint, const std::string *state) {
    std::unique_lock<std::mutex> lock(mu_);
    if (on_thread_locked()) return;
    idle_.wait(lock, [&] {
      return !running_ || running_->endpoint != endpoint ||
             (state && running_->state != *state);
    });
  }

  void wait_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    if (on_thread_locked()) return;
    idle_.wait(lock, [&] { return queue_.empty() && !running_; });
  }

  bool on_thread() {
    std::lock_guard<std::mutex> lock(mu_);
    return on_thread_locked();
  }

 private:
  struct Job {
    RegPtr reg;
    std::string value;
  };

  bool on_thread_locked() const {
    return started_ && std::this_thread::get_id() == id_;
  }

  [[noreturn]] void run() noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Job job = std::move(queue_.front());
      queue_.pop_front();
      --job.reg->pending;
      if (job.reg->live) {
        running_ = job.reg.get();
        lock.unlock();
        try {
          job.reg->notifier.call(job.reg->endpoint, job.reg->state.c_str(),
                                 job.value.data(), job.value.size());
        } catch (...) {
          // A notifier that throws must not take the delivery thread down.
        }
        lock.lock();
        running_ = nullptr;
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  const Registration *running_ = nullptr;
  std::thread::id id_;
  bool started_ = false;
};

// An id that no other client of the broker has: the endpoint's name for the
// broker's log, then the process, a serial and a random part (processes in
// other PID namespaces may share the socket). Two clients with one id would
// throw each other off the broker.
std::string client_id(std::string_view name) {
  struct Ids {
    std::mutex mu;
    unsigned long serial = 0;
    std::mt19937_64 rng{std::random_device{}()};
  };
  static Ids *ids = new Ids;
  std::lock_guard<std::mutex> lock(ids->mu);
  std::string id;
  for (char c : name.substr(0, 32)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '_';
    id += plain ? c : '_';
  }
  char tail[64];
  snprintf(tail, sizeof tail, ".%ld.%lu.%08llx", static_cast<long>(getpid()),
           ++ids->serial,
           static_cast<unsigned long long>(ids->rng() & 0xffffffffu));
  return id + tail;
}

// One endpoint's client and its network thread.
class Link {
 public:
  Link(kivipc_handle h, std::string_view name, std::string path,
       Dispatcher &d)
      : handle_(h),
        id_(client_id(name)),
        flush_topic_(std::string(kFlushPrefix) + id_),
        path_(std::move(path)),
        wait_(wait_bound()),
        dispatcher_(d) {}

  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  ~Link() {
    if (net_.joinable()) net_.join();
  }

  // Connects and waits for the broker to accept; negative when it cannot be
  // reached or does not answer in time. Throws std::system_error when the
  // network thread cannot be started.
  int open() {
    mosquitto *m = nullptr;
    int rc = connect_client(&m);
    if (rc) return rc;
    std::unique_lock<std::mutex> lock(mu_);
    mosq_ = m;
    try {
      net_ = std::thread(&Link::run, this);
    } catch (...) {
      mosq_ = nullptr;
      lock.unlock();
      mosquitto_destroy(m);
      throw;
    }
    bool answered = cv_.wait_for(lock, wait_, [&] {
      return connected_ || first_failed_;
    });
    if (connected_) return 0;
    stop_locked();
    lock.unlock();
    net_.join();
    return answered ? -ECONNREFUSED : -ETIMEDOUT;
  }

  int publish(std::string_view state, const void *bytes, size_t len) {
    if (len > MQTT_MAX_PAYLOAD) return -EMSGSIZE;
    const std::string topic = std::string(kStatePrefix) + std::string(state);
    std::unique_lock<std::mutex> lock(mu_);
    if (!connected_) return -ENOTCONN;
    int mid = 0;
    int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(),
                                  static_cast<int>(len), bytes, 1, true,
                                  nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return from_mosq(rc);
    return await_ack_locked(lock, mid);
  }

  int subscribe(std::string_view state, const Notifier &n) {
    auto reg = std::make_shared<Registration>(
        Registration{handle_, std::string(state), n});
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_) return -EINVAL;
    if (!connected_) return -ENOTCONN;
    reg->subscription = next_subscription_locked();
    RegPtr &slot = regs_[reg->state];
    // A replaced registration gets no further calls; one already running on
    // the dispatch thread may finish.
    if (slot) dispatcher_.retire(*slot);
    slot = reg;
    int mid = 0;
    int rc = send_subscribe_locked(*reg, &mid);
    if (rc == 0) rc = await_ack_locked(lock, mid);
    if (rc == 0) return 0;
    // Nothing of a failed registration stays, here or at the broker; the
    // one it replaced is gone as well, since the broker replaced it too.
    auto it = regs_.find(reg->state);
    if (it != regs_.end() && it->second == reg) {
      regs_.erase(it);
      send_unsubscribe_locked(reg->state);
    }
    dispatcher_.retire(*reg);
    return rc;
  }

  void unsubscribe(std::string_view state) {
    RegPtr reg;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = regs_.find(state);
      if (it != regs_.end()) {
        reg = std::move(it->second);
        regs_.erase(it);
        send_unsubscribe_locked(reg->state);
      }
    }
    if (reg) dispatcher_.retire(*reg);
    // By name, not by registration: a call may still run for one that was
    // replaced or removed by another thread.
    const std::string name(state);
    dispatcher_.wait_for(handle_, &name);
  }

  void unsubscribe_all() {
    std::map<std::string, RegPtr, std::less<>> regs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      regs.swap(regs_);
      for (auto &entry : regs) send_unsubscribe_locked(entry.first);
    }
    for (auto &entry : regs) dispatcher_.retire(*entry.second);
    dispatcher_.wait_for(handle_, nullptr);
  }

  // Removes every registration and disconnects; the network thread ends.
  void close() {
    std::map<std::string, RegPtr, std::less<>> regs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      regs.swap(regs_);
      stop_locked();
    }
    for (auto &entry : regs) dispatcher_.retire(*entry.second);
    dispatcher_.wait_for(handle_, nullptr);
    if (net_.joinable()) net_.join();
  }

  // The first half of a flush: a marker through this client's own
  // connection, behind every value the broker has queued for it. 0 when
  // there is nothing to wait for.
  uint64_t send_marker() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!connected_ || regs_.empty()) return 0;
    if (!marker_subscribed_) {
      // Handled before the publication below, which comes later on the same
      // connection, so no need to wait for the acknowledgement.
      if (mosquitto_subscribe_v5(mosq_, nullptr, flush_topic_.c_str(), 1, 0,
                                 nullptr) != MOSQ_ERR_SUCCESS)
        return 0;
      marker_subscribed_ = true;
    }
    const std::string token = std::to_string(++marker_sent_);
    if (mosquitto_publish_v5(mosq_, nullptr, flush_topic_.c_str(),
                             static_cast<int>(token.size()), token.data(), 1,
                             false, nullptr) != MOSQ_ERR_SUCCESS)
      return 0;
    return marker_sent_;
  }

  // The second half: once the marker is back, every value that came before
  // it has been handed to the dispatcher.
  void await_marker(uint64_t token) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t conn = conn_;
    cv_.wait_for(lock, wait_, [&] {
      return marker_seen_ >= token || conn_ != conn || !connected_ || stop_;
    });
  }

 private:
  struct Ack {
    bool done = false;
    int rc = 0;
  };

  uint32_t next_subscription_locked() {
    // Identifiers are 1..268435455.
    if (++last_subscription_ > 268435455u) last_subscription_ = 1;
    return last_subscription_;
  }

  int send_subscribe_locked(const Registration &reg, int *mid) {
    mosquitto_property *props = nullptr;
    int rc = mosquitto_property_add_varint(
        &props, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, reg.subscription);
    if (rc == MOSQ_ERR_SUCCESS) {
      const std::string topic = std::string(kStatePrefix) + reg.state;
      // Retained values are sent at every subscription, so a replacement and
      // a resubscription after a reconnect learn the state at once.
      rc = mosquitto_subscribe_v5(mosq_, mid, topic.c_str(), 1,
                                  MQTT_SUB_OPT_SEND_RETAIN_ALWAYS, props);
    }
    mosquitto_property_free_all(&props);
    return from_mosq(rc);
  }

  void send_unsubscribe_locked(const std::string &state) {
    if (!connected_) return;
    // Not waited for: values still on the way carry an identifier that no
    // registration has any more, and are dropped.
    const std::string topic = std::string(kStatePrefix) + state;
    mosquitto_unsubscribe_v5(mosq_, nullptr, topic.c_str(), nullptr);
  }

  // Waits for the acknowledgement of mid; negative when the broker refused,
  // the connection dropped or the wait bound ran out.
  int await_ack_locked(std::unique_lock<std::mutex> &lock, int mid) {
    const uint64_t conn = conn_;
    acks_[mid] = Ack{};
    // The connection's end clears acks_, so it is looked at only while the
    // connection lasts.
    auto answered = [&] {
      if (conn_ != conn || !connected_) return true;
      auto it = acks_.find(mid);
      return it != acks_.end() && it->second.done;
    };
    if (!cv_.wait_for(lock, wait_, answered)) {
      acks_.erase(mid);
      return -ETIMEDOUT;
    }
    if (conn_ != conn || !connected_) return -ECONNRESET;
    auto it = acks_.find(mid);
    int rc = it->second.rc;
    acks_.erase(it);
    return rc;
  }

  void stop_locked() {
    stop_ = true;
    if (mosq_) mosquitto_disconnect_v5(mosq_, 0, nullptr);
    cv_.notify_all();
  }

  // A new client with its socket connected and CONNECT queued; the
  // broker's answer comes through the network thread.
  int connect_client(mosquitto **out) {
    library_init();
    mosquitto *m = mosquitto_new(id_.c_str(), true, this);
    if (!m) return -ENOMEM;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Writes happen on the network thread, never on a caller's.
    mosquitto_threaded_set(m, true);
    mosquitto_connect_v5_callback_set(m, on_connect);
    mosquitto_publish_v5_callback_set(m, on_publish);
    mosquitto_subscribe_v5_callback_set(m, on_subscribe);
    mosquitto_message_v5_callback_set(m, on_message);
    errno = 0;
    // Port 0: the host is the path of a Unix socket.
    int rc = mosquitto_connect(m, path_.c_str(), 0, kKeepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      int err = from_mosq(rc);
      mosquitto_destroy(m);
      return err == -ENOENT || err == -ENOTCONN ? -ECONNREFUSED : err;
    }
    *out = m;
    return 0;
  }

  static Link &of(void *obj) { return *static_cast<Link *>(obj); }

  static void on_connect(mosquitto *m, void *obj, int reason, int,
                         const mosquitto_property *) {
    Link &l = of(obj);
    std::lock_guard<std::mutex> lock(l.mu_);
    if (reason != 0) {
      // Refused: the network thread sees the connection end.
      mosquitto_disconnect_v5(m, 0, nullptr);
      return;
    }
    l.connected_ = true;
    l.ever_connected_ = true;
    l.marker_subscribed_ = false;
    for (auto &entry : l.regs_) l.send_subscribe_locked(*entry.second, nullptr);
    l.cv_.notify_all();
  }

  static void on_publish(mosquitto *, void *obj, int mid, int reason,
                         const mosquitto_property *) {
    of(obj).acknowledged(mid, from_reason(reason));
  }

  static void on_subscribe(mosquitto *, void *obj, int mid, int count,
                           const int *granted, const mosquitto_property *) {
    of(obj).acknowledged(mid, count > 0 ? from_reason(granted[0]) : -EIO);
  }

  void acknowledged(int mid, int rc) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = acks_.find(mid);
    if (it == acks_.end()) return;
    it->second.done = true;
    it->second.rc = rc;
    cv_.notify_all();
  }

  static void on_message(mosquitto *, void *obj, const mosquitto_message *msg,
                         const mosquitto_property *props) {
    Link &l = of(obj);
    const std::string_view topic(msg->topic);
    std::lock_guard<std::mutex> lock(l.mu_);
    if (topic == l.flush_topic_) {
      const char *p = static_cast<const char *>(msg->payload);
      const std::string text =
          msg->payloadlen ? std::string(p, static_cast<size_t>(msg->payloadlen))
                          : std::string();
      uint64_t token = std::strtoull(text.c_str(), nullptr, 10);
      l.marker_seen_ = std::max(l.marker_seen_, token);
      l.cv_.notify_all();
      return;
    }
    if (topic.substr(0, kStatePrefix.size()) != kStatePrefix) return;
    auto it = l.regs_.find(topic.substr(kStatePrefix.size()));
    if (it == l.regs_.end()) return;
    uint32_t subscription = 0;
    if (mosquitto_property_read_varint(
            props, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &subscription, false) &&
        subscription != it->second->subscription)
      return;
    try {
      const char *p = static_cast<const char *>(msg->payload);
      l.dispatcher_.push(it->second,
                         msg->payloadlen
                             ? std::string(p, static_cast<size_t>(msg->payloadlen))
                             : std::string());
    } catch (...) {
      // Out of memory: the value is lost, like one the broker dropped.
    }
  }

  // Serves the connection open() made, and every later one.
  void run() noexcept {
    // A write to a broker that has gone must fail, not raise SIGPIPE in a
    // process that did not ask for it; the signal is this thread's own.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    milliseconds backoff = kBackoffFirst;
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (!mosq_) {
        cv_.wait_for(lock, backoff, [&] { return stop_; });
        if (stop_) break;
        backoff = std::min(backoff * 2, kBackoffMax);
        lock.unlock();
        mosquitto *m = nullptr;
        int rc = connect_client(&m);
        lock.lock();
        if (rc) continue;
        if (stop_) {
          lock.unlock();
          mosquitto_destroy(m);
          lock.lock();
          break;
        }
        mosq_ = m;
      }
      mosquitto *m = mosq_;
      lock.unlock();
      while (mosquitto_loop(m, 1000, 1) == MOSQ_ERR_SUCCESS) {
      }
      lock.lock();
      // The connection is over: whoever waits for it hears so now.
      if (connected_) backoff = kBackoffFirst;
      connected_ = false;
      mosq_ = nullptr;
      ++conn_;
      acks_.clear();
      if (!ever_connected_) first_failed_ = true;
      cv_.notify_all();
      lock.unlock();
      mosquitto_destroy(m);
      lock.lock();
      if (first_failed_) break;
    }
    // Stopped before the connection ended, or while connecting.
    if (mosquitto *m = std::exchange(mosq_, nullptr)) {
      lock.unlock();
      mosquitto_destroy(m);
    }
  }

  const kivipc_handle handle_;
  const std::string id_;
  const std::string flush_topic_;
  const std::string path_;
  const milliseconds wait_;
  Dispatcher &dispatcher_;

  std::mutex mu_;
  std::condition_variable cv_;  // connection state, acknowledgements, markers
  mosquitto *mosq_ = nullptr;   // the current connection's client
  uint64_t conn_ = 0;           // counts connections that ended
  bool connected_ = false;      // the broker accepted the current connection
  bool ever_connected_ = false;
  bool first_failed_ = false;   // open()'s connection ended unaccepted
  bool stop_ = false;
  bool marker_subscribed_ = false;
  uint64_t marker_sent_ = 0;
  uint64_t marker_seen_ = 0;
  uint32_t last_subscription_ = 0;
  std::map<int, Ack> acks_;
  std::map<std::string, RegPtr, std::less<>> regs_;
  std::thread net_;
};

class BrokerBackend final : public StateTransport {
 public:
  int open(kivipc_handle h, std::string_view name) override {
    const char *path = std::getenv("KIVIPC_BROKER");
    if (!path || !*path) return -ENOTCONN;
    dispatcher_.start();
    auto link = std::make_shared<Link>(h, name, path, dispatcher_);
    int rc = link->open();
    if (rc) return rc;
    std::lock_guard<std::mutex> lock(mu_);
    links_[h] = std::move(link);
    return 0;
  }

  void close(kivipc_handle h) noexcept override {
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = links_.find(h);
      if (it == links_.end()) return;
      link = std::move(it->second);
      links_.erase(it);
    }
    link->close();
  }

  int set(kivipc_handle from, std::string_view state, const void *bytes,
          size_t len) override {
    auto link = find(from);
    return link ? link->publish(state, bytes, len) : -EINVAL;
  }

  int subscribe(kivipc_handle h, std::string_view state,
                const Notifier &n) override {
    auto link = find(h);
    return link ? link->subscribe(state, n) : -EINVAL;
  }

  int unsubscribe(kivipc_handle h, std::string_view state) noexcept override {
    try {
      if (auto link = find(h)) link->unsubscribe(state);
    } catch (...) {
      return -ENOMEM;
    }
    return 0;
  }

  void unsubscribe_all(kivipc_handle h) noexcept override {
    try {
      if (auto link = find(h)) link->unsubscribe_all();
    } catch (...) {
    }
  }

  void flush() noexcept override {
    try {
      if (dispatcher_.on_thread()) return;
      std::vector<std::shared_ptr<Link>> links;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &entry : links_) links.push_back(entry.second);
      }
      // Markers go out on every connection at once, then are awaited.
      std::vector<std::pair<Link *, uint64_t>> sent;
      for (auto &link : links)
        if (uint64_t token = link->send_marker())
          sent.emplace_back(link.get(), token);
      for (auto &[link, token] : sent) link->await_marker(token);
    } catch (...) {
    }
    dispatcher_.wait_idle();
  }

 private:
  std::shared_ptr<Link> find(kivipc_handle h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = links_.find(h);
    return it == links_.end() ? nullptr : it->second;
  }

  std::mutex mu_;
  std::map<kivipc_handle, std::shared_ptr<Link>> links_;
  Dispatcher dispatcher_;
};

}  // namespace

StateTransport &broker_state_transport() {
  // Leaked on purpose: the detached dispatch thread uses it until exit.
  static BrokerBackend *backend = new BrokerBackend;
  return *backend;
}

}  // namespace kiv
