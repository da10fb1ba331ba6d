// A plain MQTT 5 client for the broker guard's tests: it publishes with the
// properties, client id and retain flag a test chooses, and reports the
// broker's answer (the PUBACK's or SUBACK's reason code) and every message
// with its properties, as any program on a socket of the broker could.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test {

using Props = std::vector<std::pair<std::string, std::string>>;

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
  Props props;
  // The value of user property `name`, "" when it has none.
  std::string prop(const std::string &name) const {
    for (const auto &[k, v] : props)
      if (k == name) return v;
    return "";
  }
};

class GuardClient {
 public:
  // Connects to `socket` with client id `id` (libmosquitto's own when
  // empty); ok() says whether the broker took it.
  explicit GuardClient(const std::string &socket, const std::string &id = "") {
    mosquitto_lib_init();
    m_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(m_, on_message);
    mosquitto_publish_v5_callback_set(m_, on_publish);
    mosquitto_subscribe_v5_callback_set(m_, on_subscribe);
    mosquitto_connect_v5_callback_set(m_, on_connect);
    ok_ = mosquitto_connect(m_, socket.c_str(), 0, 10) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
    std::unique_lock<std::mutex> lock(mu_);
    ok_ = ok_ && cv_.wait_for(lock, std::chrono::seconds(5),
                              [&] { return connack_ >= 0; }) &&
          connack_ == 0;
  }
  GuardClient(const GuardClient &) = delete;
  GuardClient &operator=(const GuardClient &) = delete;
  ~GuardClient() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  bool ok() const { return ok_; }
  mosquitto *raw() { return m_; }

  // Publishes at QoS 1 and returns the PUBACK's reason code (0 or 16 when
  // taken), or -1 when none comes.
  int publish(const std::string &topic, const std::string &payload,
              bool retain, const Props &props = {}) {
    mosquitto_property *list = nullptr;
    for (const auto &[name, text] : props)
      mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY,
                                         name.c_str(), text.c_str());
    int mid = 0;
    // No lock of ours across libmosquitto's calls: its thread holds its own
    // while it calls back into ours. The answer waits in acks_ meanwhile.
    const int rc = mosquitto_publish_v5(m_, &mid, topic.c_str(),
                                        static_cast<int>(payload.size()),
                                        payload.data(), 1, retain, list);
    mosquitto_property_free_all(&list);
    if (rc != MOSQ_ERR_SUCCESS) return -1;
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return acks_.count(mid) > 0; }))
      return -1;
    return acks_[mid];
  }
  static bool taken(int reason) { return reason == 0 || reason == 16; }

  // Subscribes at QoS 1 and returns the granted QoS (or reason >= 0x80), -1
  // when no answer comes.
  int subscribe(const std::string &filter) {
    int mid = 0;
    if (mosquitto_subscribe_v5(m_, &mid, filter.c_str(), 1, 0, nullptr) !=
        MOSQ_ERR_SUCCESS)
      return -1;
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return subacks_.count(mid) > 0; }))
      return -1;
    return subacks_[mid];
  }

  // The messages on `topic` heard so far, waiting up to `limit` until there
  // are at least `count`.
  std::vector<Message> heard(const std::string &topic, size_t count = 1,
                           std::chrono::milliseconds limit =
                               std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<Message> out;
    auto pick = [&] {
      out.clear();
      for (const Message &h : heard_)
        if (h.topic == topic) out.push_back(h);
      return out.size() >= count;
    };
    cv_.wait_for(lock, limit, pick);
    pick();
    return out;
  }
  std::vector<Message> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return heard_;
  }

 private:
  static void on_connect(mosquitto *, void *obj, int rc, int,
                         const mosquitto_property *) {
    auto *self = static_cast<GuardClient *>(obj);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->connack_ = rc;
    self->cv_.notify_all();
  }
  static void on_publish(mosquitto *, void *obj, int mid, int reason,
                         const mosquitto_property *) {
    auto *self = static_cast<GuardClient *>(obj);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->acks_[mid] = reason;
    self->cv_.notify_all();
  }
  static void on_subscribe(mosquitto *, void *obj, int mid, int count,
                           const int *granted, const mosquitto_property *) {
    auto *self = static_cast<GuardClient *>(obj);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->subacks_[mid] = count > 0 ? granted[0] : -1;
    self->cv_.notify_all();
  }
  static void on_message(mosquitto *, void *obj, const mosquitto_message *m,
                         const mosquitto_property *props) {
    auto *self = static_cast<GuardClient *>(obj);
    Message h;
    h.topic = m->topic;
    h.payload.assign(static_cast<const char *>(m->payload),
                     static_cast<size_t>(m->payloadlen));
    h.retained = m->retain;
    for (const mosquitto_property *p = props; p; p = mosquitto_property_next(p)) {
      char *name = nullptr, *value = nullptr;
      if (mosquitto_property_identifier(p) == MQTT_PROP_USER_PROPERTY &&
          mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name,
                                              &value, false)) {
        h.props.emplace_back(name, value);
        free(name);
        free(value);
      }
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    self->heard_.push_back(std::move(h));
    self->cv_.notify_all();
  }

  mosquitto *m_ = nullptr;
  bool ok_ = false;
  int connack_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> acks_;
  std::map<int, int> subacks_;
  std::vector<Message> heard_;
};

}  // namespace test
