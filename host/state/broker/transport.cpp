// The state service across processes: a state is the retained message of
// topic "kivipc/state/<name>" at a broker on a Unix socket (KIVIPC_BROKER).
// All endpoints of a process that name one socket share one Client, so an
// endpoint costs no connection, descriptor or thread of its own.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../../errline.h"
#include "../transport.h"
#include "client.h"
#include "kivipc.h"
#include "kivtest.h"

namespace kiv {
namespace {

class BrokerBackend final : public StateTransport {
 public:
  int open(kivipc_handle h, std::string_view name) override {
    const char *path = std::getenv("KIVIPC_BROKER");
    if (!path || !*path) return -ENOTCONN;
    broker::Client &c = client_for(path);
    int rc = c.open();
    if (rc && !waiting_mends(rc)) {
      const std::string why = c.why();
      KIV_ERR("kivipc: endpoint %.*s: cannot connect to the broker at %s: %s",
              static_cast<int>(name.size()), name.data(), path, why.c_str());
      std::lock_guard<std::mutex> lock(mu_);
      last_error_ = why;
      return rc;
    }
    if (rc) not_up(path, c);
    const std::string why = rc ? c.why() : std::string();
    std::lock_guard<std::mutex> lock(mu_);
    endpoints_[h] = {&c, path};
    last_error_ = why;
    return 0;
  }

  void close(kivipc_handle h) noexcept override {
    broker::Client *c = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = endpoints_.find(h);
      if (it == endpoints_.end()) return;
      c = it->second.client;
      endpoints_.erase(it);
    }
    // One made before a fork() has nothing in the child's client.
    if (c) c->close(h);
  }

  int set(kivipc_handle from, std::string_view name, std::string_view state,
          const void *bytes, size_t len) override {
    broker::Client *c = nullptr;
    int rc = client_of(from, &c);
    return rc ? rc : c->set(name, state, bytes, len);
  }

  int subscribe(kivipc_handle h, std::string_view state,
                const Notifier &n) override {
    broker::Client *c = nullptr;
    int rc = client_of(h, &c);
    if (rc) return rc;
    rc = c->subscribe(h, state, n);
    // Closed while the broker answered: close() has forgotten the endpoint,
    // so what it made is undone here.
    if (rc == 0 && !find(h)) {
      c->unsubscribe(h, state);
      rc = -EINVAL;
    }
    return rc;
  }

  int unsubscribe(kivipc_handle h, std::string_view state) noexcept override {
    if (broker::Client *c = find(h)) c->unsubscribe(h, state);
    return 0;
  }

  void flush() noexcept override {
    for (broker::Client *c : clients()) c->flush();
  }

  int session_alive(kivipc_handle h, const std::string &session) override {
    broker::Client *c = nullptr;
    int rc = client_of(h, &c);
    return rc ? rc : c->session_alive(session);
  }

  int64_t history(kivipc_handle h, std::string_view state,
                  std::vector<ValuePtr> *out) override {
    broker::Client *c = nullptr;
    int rc = client_of(h, &c);
    return rc ? rc
              : c->history(state, out,
                           broker::Clock::now() + broker::wait_bound());
  }

  int alive_every(kivipc_handle h, uint32_t interval_ms) override {
    broker::Client *c = nullptr;
    int rc = client_of(h, &c);
    return rc ? rc : c->alive_every(interval_ms);
  }

  int still_alive(kivipc_handle h) override {
    broker::Client *c = nullptr;
    int rc = client_of(h, &c);
    return rc ? rc : c->still_alive();
  }

  int watch_publisher(kivipc_handle h, std::string_view state,
                      const Notifier &n) override {
    broker::Client *c = nullptr;
    int rc = client_of(h, &c);
    return rc ? rc : c->watch_publisher(h, state, n);
  }

  int watch_broker(kivipc_handle h, const Notifier &n) override {
    broker::Client *c = nullptr;
    int rc = client_of(h, &c);
    return rc ? rc : c->watch_broker(h, n);
  }

  int broker_unsaved(kivipc_handle h, std::string *why) override {
    broker::Client *c = nullptr;
    int rc = client_of(h, &c);
    return rc ? rc : c->unsaved(why);
  }

  // At a normal exit every connection ends with a DISCONNECT, so that the
  // broker tells an exit from a death.
  void farewell() noexcept {
    for (broker::Client *c : clients()) c->farewell();
  }

  std::string last_error() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_error_;
  }

  // Around fork() (fork.cpp). The child's clients are its own, made on its
  // first call that needs one: the parent's are left for good (their loop
  // threads do not run in the child, and their connections are the
  // parent's), and every endpoint is bound again to a client of its path.
  void prepare_fork() noexcept { mu_.lock(); }
  void after_fork(bool child) noexcept {
    if (child) {
      // Kept, never used nor freed: they hold the parent's state.
      for (auto &entry : clients_) left_.push_back(entry.second.release());
      clients_.clear();
      for (auto &entry : endpoints_) entry.second.client = nullptr;
    }
    mu_.unlock();
  }

 private:
  // Clients live as long as the process: their loop threads use them, and
  // the next endpoint on the same socket reuses the connection.
  broker::Client &client_for(const std::string &path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto &slot = clients_[path];
    if (!slot) {
      slot = std::make_unique<broker::Client>(path);
      // Registered with the first client, not at load time.
      static const bool once = std::atexit(at_exit) == 0;
      (void)once;
    }
    return *slot;
  }

  static void at_exit();

  // A broker that is not up yet, or does not answer yet, is waited for in
  // the background: the endpoint is made, and connects once it answers.
  static bool waiting_mends(int rc) { return rc == -ENOTCONN || rc == -ETIMEDOUT; }

  // Said once per socket: a daemon that starts before its broker (at boot,
  // or while the broker restarts) is no fault, but whoever reads the log
  // learns why its first publications were not confirmed.
  void not_up(const std::string &path, broker::Client &c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!said_not_up_.insert(path).second) return;
    }
    const std::string why = c.why();
    KIV_ERR("kivipc: the broker at %s is not up yet (%s); connecting in the "
            "background",
            path.c_str(), why.c_str());
  }

  // The clients as they are now, to be called with no lock held (they live
  // as long as the process); none when there is no memory for the list.
  std::vector<broker::Client *> clients() noexcept {
    std::vector<broker::Client *> out;
    try {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto &entry : clients_) out.push_back(entry.second.get());
    } catch (...) {
      out.clear();
    }
    return out;
  }

  // The endpoint's client as it is bound now; null when none is.
  broker::Client *find(kivipc_handle h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(h);
    return it == endpoints_.end() ? nullptr : it->second.client;
  }

  // The endpoint's client, connected: an endpoint that a fork() left
  // unbound gets this process's client of its path, whose first use waits
  // for the connection within the bound. -EINVAL for an unknown endpoint.
  int client_of(kivipc_handle h, broker::Client **out) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = endpoints_.find(h);
      if (it == endpoints_.end()) return -EINVAL;
      if ((*out = it->second.client)) return 0;
      path = it->second.path;
    }
    broker::Client &c = client_for(path);
    const int rc = c.open();
    if (rc && !waiting_mends(rc)) {
      const std::string why = c.why();
      KIV_ERR("kivipc: cannot connect to the broker at %s: %s", path.c_str(),
              why.c_str());
      return rc;
    }
    if (rc) not_up(path, c);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = endpoints_.find(h);
    if (it == endpoints_.end()) return -EINVAL;
    it->second.client = *out = &c;
    return 0;
  }

  struct Bound {
    broker::Client *client;  // null once a fork() left the endpoint
    std::string path;        // its broker's socket
  };

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<broker::Client>> clients_;
  std::vector<broker::Client *> left_;  // the parent's, in a forked child
  std::map<kivipc_handle, Bound> endpoints_;
  std::string last_error_;
  std::set<std::string> said_not_up_;
};

BrokerBackend &backend() {
  static BrokerBackend *b = new BrokerBackend;
  return *b;
}

void BrokerBackend::at_exit() { backend().farewell(); }

}  // namespace

StateTransport &broker_state_transport() { return backend(); }

void broker_prepare_fork() noexcept {
  broker::Link::prepare_fork();
  backend().prepare_fork();
}

void broker_after_fork(bool child) noexcept {
  backend().after_fork(child);
  broker::Link::after_fork(child);
}

}  // namespace kiv

extern "C" long kivipc_broker_error(char *buf, size_t cap) {
  try {
    const std::string why = kiv::backend().last_error();
    if (buf && cap) {
      const size_t n = std::min(why.size(), cap - 1);
      why.copy(buf, n);
      buf[n] = '\0';
    }
    return static_cast<long>(why.size());
  } catch (...) {
    return -1;
  }
}
