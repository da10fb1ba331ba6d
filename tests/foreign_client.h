// A plain MQTT client for tests: writes and reads states as a program that
// knows nothing of this library would, through libmosquitto's own thread.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test {

class Foreign {
 public:
  // With `client_id` empty the broker chooses one.
  explicit Foreign(const std::string &socket, const std::string &client_id = "") {
    mosquitto_lib_init();
    m_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true,
                       this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(m_, on_message);
    mosquitto_publish_callback_set(m_, on_publish);
    ok_ = mosquitto_connect(m_, socket.c_str(), 0, 10) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
  }
  Foreign(const Foreign &) = delete;
  Foreign &operator=(const Foreign &) = delete;
  ~Foreign() {
    mosquitto_disconnect(m_);
    // Not forced: a cancelled loop thread may leave a lock of its own held.
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  bool ok() const { return ok_; }

  using Properties = std::vector<std::pair<std::string, std::string>>;

  // Publishes a retained value for the state, QoS 1, with MQTT 5 user
  // properties of the writer's choosing.
  bool put(const std::string &state, const std::string &value,
           const Properties &props = {}) {
    return publish("kivipc/state/" + state, value, props);
  }

  // Publishes to any topic, QoS 1 unless told (as a peer forging a history
  // slot or a session word would).
  bool publish(const std::string &topic, const std::string &value,
               const Properties &props = {}, bool retain = true, int qos = 1) {
    mosquitto_property *list = nullptr;
    for (const auto &[name, text] : props)
      mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY,
                                         name.c_str(), text.c_str());
    std::lock_guard<std::mutex> lock(mu_);
    const int rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(),
                                        static_cast<int>(value.size()),
                                        value.data(), qos, retain, list);
    mosquitto_property_free_all(&list);
    if (rc == MOSQ_ERR_SUCCESS) ++sent_;
    return rc == MOSQ_ERR_SUCCESS;
  }

  // Waits until the broker has acknowledged everything published so far.
  bool acknowledged(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return acked_ >= sent_; });
  }

  // The value the broker holds for the state, as a fresh reader gets it;
  // "(none)" when it sends none within `limit`.
  std::string get(const std::string &state,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return read("kivipc/state/" + state, limit);
  }

  // The user properties of the last message read from the topic.
  Properties properties(const std::string &topic) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = props_.find(topic);
    return it == props_.end() ? Properties{} : it->second;
  }

  // The topics under a filter whose retained values the broker sends a
  // fresh reader within `limit`.
  std::vector<std::string> topics(const std::string &filter,
                                  std::chrono::milliseconds limit) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      got_.clear();
    }
    mosquitto_subscribe(m_, nullptr, filter.c_str(), 1);
    std::this_thread::sleep_for(limit);
    mosquitto_unsubscribe(m_, nullptr, filter.c_str());
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto &entry : got_) out.push_back(entry.first);
    return out;
  }

  // The same for any topic.
  std::string read(const std::string &topic,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      got_.erase(topic);
    }
    mosquitto_subscribe(m_, nullptr, topic.c_str(), 1);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.count(topic) > 0; });
    auto it = got_.find(topic);
    std::string out = it == got_.end() ? "(none)" : it->second;
    lock.unlock();
    mosquitto_unsubscribe(m_, nullptr, topic.c_str());
    return out;
  }

 private:
  static void on_message(mosquitto *, void *obj, const mosquitto_message *m,
                         const mosquitto_property *props) {
    auto *self = static_cast<Foreign *>(obj);
    Properties pairs;
    bool skip = false;
    for (const mosquitto_property *p = props;;) {
      char *name = nullptr, *value = nullptr;
      p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name,
                                              &value, skip);
      if (!p) break;
      skip = true;
      pairs.emplace_back(name ? name : "", value ? value : "");
      free(name);
      free(value);
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    self->got_[m->topic] =
        std::string(static_cast<const char *>(m->payload),
                    static_cast<size_t>(m->payloadlen));
    self->props_[m->topic] = std::move(pairs);
    self->cv_.notify_all();
  }

  static void on_publish(mosquitto *, void *obj, int) {
    auto *self = static_cast<Foreign *>(obj);
    std::lock_guard<std::mutex> lock(self->mu_);
    ++self->acked_;
    self->cv_.notify_all();
  }

  mosquitto *m_ = nullptr;
  bool ok_ = false;
  size_t sent_ = 0, acked_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> got_;
  std::map<std::string, Properties> props_;
};

}  // namespace test
