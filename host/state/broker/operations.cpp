// The link's operations: what callers hand the loop (publications written
// on the caller's own thread, everything else queued), the loop's writing
// of them to the client, their answers, and the timers it runs.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link.h"
#include "properties.h"

namespace kiv::broker {

int Link::submit(Op op) {
  const auto self = std::this_thread::get_id();
  const bool on_loop = self == loop_id_ && self != calling_back_;
  // A publication is written on the caller's thread: waking the loop for it
  // would cost a thread switch on the way out. The loop queues its own, to
  // be written in its order.
  if (op.kind == Kind::publish && !on_loop) {
    int rc = 0;
    bool queue = false;
    {
      std::lock_guard<std::mutex> hold(client_mu_);
      if (!mosq_ || !accepted_) return -ENOTCONN;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // While the owner restores a new connection, the loop writes it
        // after what the owner restores.
        if (!connected_ && !restoring_) return -ENOTCONN;
        queue = !connected_;
      }
      if (!queue) {
        try {
          rc = execute(op);
        } catch (...) {
          rc = -ENOMEM;
        }
        sent_s_ = client_seconds();
        // What the socket did not take now, the loop writes when it can.
        if (mosq_ && mosquitto_want_write(mosq_)) wake();
      }
    }
    if (!queue) {
      // Told with the client let go, as every answer is.
      if (rc && op.done) op.done(rc);
      return 0;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Whatever a caller does not wait for through its own call is the
  // thread's: no caller's round makes a subscription or a marker.
  if (op.kind != Kind::publish) want_locked();
  // The loop itself hands over operations while it tells its owner of a
  // new connection, before callers may; what callers hand over meanwhile
  // is queued behind it, not refused: the owner has already looked at what
  // they set up, and would not ask for it on this connection otherwise.
  if (!connected_ && !restoring_ && !on_loop) return -ENOTCONN;
  ops_.push_back(std::move(op));
  wake();
  return 0;
}

Link::Done Link::resolver(const std::shared_ptr<Result> &r) {
  return [this, r](int rc) {
    std::lock_guard<std::mutex> lock(mu_);
    r->done = true;
    r->rc = rc;
    cv_.notify_all();
  };
}

int Link::wait_result(const std::shared_ptr<Result> &r,
                      Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto ready = [&] { return r->done; };
  // The answer is read by this thread when the loop is parked.
  drive(lock, deadline, ready);
  if (!cv_.wait_until(lock, deadline, ready)) return -ETIMEDOUT;
  // Refused or lost: the thread reads what the connection says next (its
  // end, most likely) and mends it, rather than the next caller's write.
  if (r->rc) want_locked();
  return r->rc;
}

int Link::publish(const std::string &topic, const ValuePtr &v,
                  Clock::time_point deadline,
                  const std::function<void()> &then) {
  SigpipeHeld held;
  auto r = std::make_shared<Result>();
  int rc = submit({Kind::publish, topic, v, resolver(r)});
  if (then) then();
  if (!rc) return wait_result(r, deadline);
  std::lock_guard<std::mutex> lock(mu_);
  want_locked();
  return rc;
}

int Link::publish_async(const std::string &topic, const ValuePtr &v,
                        Done done) {
  SigpipeHeld held;
  {
    // Its answer comes when nobody waits for it: the thread's to read.
    std::lock_guard<std::mutex> lock(mu_);
    want_locked();
  }
  return submit({Kind::publish, topic, v, std::move(done)});
}

int Link::subscribe(const std::string &topic, Done done) {
  return submit({Kind::subscribe, topic, nullptr, std::move(done)});
}

void Link::unsubscribe(const std::string &topic) {
  // Without a connection there is nothing to undo at the broker.
  submit({Kind::unsubscribe, topic, nullptr, nullptr});
}

int Link::beat(uint64_t interval_ms) {
  auto v = std::make_shared<Value>();
  v->bytes = std::to_string(interval_ms);
  return submit({Kind::beat, beat_topic_, std::move(v), nullptr});
}

int Link::marker(Done done) {
  return submit({Kind::marker, {}, nullptr, std::move(done)});
}

void Link::after(milliseconds delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  want_locked();
  timers_.push_back({Clock::now() + delay, std::move(fn)});
  wake();
}

void Link::close(Clock::time_point deadline, bool farewell) {
  SigpipeHeld held;
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_) return;
  if (!closing_) {
    closing_ = true;
    close_by_ = deadline;
    // After every publication handed over before it, on the same
    // connection; without one there is no session to end.
    if (farewell && connected_)
      ops_.push_back({Kind::farewell, farewell_topic_, nullptr, nullptr});
  }
  if (!drivable_locked()) wake();
  // The loop itself (an exit from one of its callbacks) cannot wait for
  // what only it can do.
  if (std::this_thread::get_id() == loop_id_) return;
  const auto ready = [&] { return closed_; };
  drive(lock, deadline + milliseconds(100), ready);
  cv_.wait_until(lock, deadline + milliseconds(100), ready);
}

void Link::run_timers() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->at <= now) {
        due.push_back(std::move(it->fn));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &fn : due) {
    try {
      fn();
    } catch (...) {
    }
  }
}

int Link::execute(Op &op) {
  if (!mosq_ || !accepted_) return -ENOTCONN;
  int mid = 0;
  int rc = MOSQ_ERR_SUCCESS;
  switch (op.kind) {
    case Kind::publish: {
      // The time and its boot, and the publisher: the session and the
      // change number are the broker's word, not the client's.
      const Value &v = *op.value;
      mosquitto_property *props = nullptr;
      const std::string ns = std::to_string(v.published_ns);
      if (v.published_ns >= 0)
        rc = mosquitto_property_add_string_pair(
            &props, MQTT_PROP_USER_PROPERTY, kPublishedProperty, ns.c_str());
      if (rc == MOSQ_ERR_SUCCESS && v.published_ns >= 0 &&
          !this_boot().empty())
        rc = mosquitto_property_add_string_pair(
            &props, MQTT_PROP_USER_PROPERTY, kBootProperty,
            this_boot().c_str());
      if (rc == MOSQ_ERR_SUCCESS && !v.publisher.empty())
        rc = mosquitto_property_add_string_pair(
            &props, MQTT_PROP_USER_PROPERTY, kPublisherProperty,
            v.publisher.c_str());
      if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_publish_v5(mosq_, &mid, op.topic.c_str(),
                                  static_cast<int>(v.bytes.size()),
                                  v.bytes.data(), 1, true, props);
      mosquitto_property_free_all(&props);
      break;
    }
    case Kind::subscribe:
      // At most once: no acknowledgement before the callback. A clean
      // session's values are lost with its connection at either QoS (the
      // reconnect brings the retained ones again), and mosquitto drops what
      // a stalled reader has not taken at either QoS, at QoS 1 sooner (past
      // 20 in flight and max_queued_messages).
      rc = mosquitto_subscribe_v5(mosq_, &mid, op.topic.c_str(), 0,
                                  MQTT_SUB_OPT_SEND_RETAIN_ALWAYS, nullptr);
      break;
    case Kind::unsubscribe:
      rc = mosquitto_unsubscribe_v5(mosq_, nullptr, op.topic.c_str(), nullptr);
      break;
    case Kind::beat:
      // At most once: a beat lost with its connection is followed by the
      // next, and an old one late would say nothing true.
      rc = mosquitto_publish_v5(mosq_, nullptr, op.topic.c_str(),
                                static_cast<int>(op.value->bytes.size()),
                                op.value->bytes.data(), 0, false, nullptr);
      return from_mosq(rc);
    case Kind::farewell:
      // Not kept, read by nobody but the plugin, and not waited for: the
      // DISCONNECT behind it on the same connection reaches the broker
      // after it.
      rc = mosquitto_publish_v5(mosq_, nullptr, op.topic.c_str(), 0, nullptr,
                                0, false, nullptr);
      return from_mosq(rc);
    case Kind::marker: {
      const uint64_t token = ++marker_sent_;
      const std::string text = std::to_string(token);
      markers_[token] = std::move(op.done);
      rc = mosquitto_publish_v5(mosq_, nullptr, marker_topic_.c_str(),
                                static_cast<int>(text.size()), text.data(), 1,
                                false, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        op.done = std::move(markers_[token]);
        markers_.erase(token);
        return from_mosq(rc);
      }
      return 0;
    }
  }
  if (rc != MOSQ_ERR_SUCCESS) return from_mosq(rc);
  // Publications are tracked even when nobody waits: close() waits for them.
  const bool publication = op.kind == Kind::publish;
  if (op.done || publication) in_flight_[mid] = {std::move(op.done), publication};
  return 0;
}

void Link::finish(int mid, int rc) {
  auto it = in_flight_.find(mid);
  if (it == in_flight_.end()) return;
  Done done = std::move(it->second.done);
  in_flight_.erase(it);
  emit_done(std::move(done), rc);
}

void Link::on_publish(mosquitto *, void *obj, int mid, int reason,
                      const mosquitto_property *) {
  static_cast<Link *>(obj)->finish(mid, from_reason(reason));
}

}  // namespace kiv::broker
