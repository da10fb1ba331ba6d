// IPC endpoints, their attachment tables, and the checked entry points of the
// state service. Retaining and delivering values is the transport's business.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errline.h"
#include "fault.h"
#include "kivipc.h"
#include "kivmeta.h"
#include "kivtest.h"
#include "state/dispatcher.h"
#include "state/transport.h"

namespace kiv {
namespace {

struct Endpoint {
  std::string name;
  StateTransport *transport = nullptr;  // chosen once, at creation
  // Keys are told apart by address; their name may change while attached.
  std::vector<std::pair<const kivipc_userdata_key *, void *>> attached;
  // Held only to look at or set `closed`, never across a call: a destroy
  // waits for no call under way (which may wait for a broker). A
  // registration that such a call makes after the destroy is undone by
  // the call itself, and the dispatcher starts no notifier of an endpoint
  // that is gone from the registry.
  std::mutex life;
  bool closed = false;  // under life
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Handles are serial numbers, not addresses: a destroyed handle stays
// refused even once its memory holds a new endpoint.
struct Registry {
  std::mutex mu;
  std::unordered_map<uintptr_t, EndpointPtr> live;
  uintptr_t last = 0;
};

Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

Endpoint *find_locked(Registry &r, kivipc_handle h) {
  auto it = r.live.find(reinterpret_cast<uintptr_t>(h));
  return it == r.live.end() ? nullptr : it->second.get();
}

EndpointPtr endpoint_of(kivipc_handle h) {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.live.find(reinterpret_cast<uintptr_t>(h));
  return it == r.live.end() ? nullptr : it->second;
}

bool closed(Endpoint &ep) {
  std::lock_guard<std::mutex> lock(ep.life);
  return ep.closed;
}

// Runs f(endpoint), with no lock held; -EINVAL for a handle that is not
// (or no longer) live. The endpoint's memory stays while f runs, even when
// it is destroyed meanwhile.
template <typename F>
int with_endpoint(kivipc_handle h, F f) {
  EndpointPtr ep = endpoint_of(h);
  if (!ep || closed(*ep)) return -EINVAL;
  return f(*ep);
}

// How long a call waits for a notifier that runs on another thread.
std::chrono::steady_clock::time_point notifier_deadline() {
  return std::chrono::steady_clock::now() + call_wait_bound();
}

bool valid_state_name(const char *s) {
  if (!s) return false;
  size_t n = 0;
  for (; s[n]; ++n) {
    if (n == KIVIPC_STATE_NAME_MAX) return false;
    unsigned char c = static_cast<unsigned char>(s[n]);
    if (c < 0x21 || c > 0x7e || c == '+' || c == '#' || c == '/') return false;
  }
  return n > 0;
}

// Runs f at the C boundary: nothing thrown inside gets out.
template <typename F>
int guarded(F f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  } catch (const std::system_error &e) {
    // A thread, descriptor or lock the call needed: the system's own
    // reason (EAGAIN for a thread that could not start).
    const std::error_code &code = e.code();
    const bool errno_value = code.category() == std::generic_category() ||
                             code.category() == std::system_category();
    return errno_value && code.value() > 0 ? -code.value() : -EIO;
  } catch (...) {
    return -EIO;
  }
}

int subscribe(kivipc_handle h, const char *state, const Notifier &n) {
  if (!h || !valid_state_name(state)) return -EINVAL;
  int planned = 0;
  if (fault_hit(KIVTEST_REGISTER, &planned)) return planned;
  return guarded([&] {
    return with_endpoint(h, [&](Endpoint &ep) {
      int rc = ep.transport->subscribe(h, state, n);
      // Destroyed while it waited: what it made must not stay behind. No
      // notifier of it starts meanwhile (it is gone from the registry).
      if (rc == 0 && closed(ep)) {
        ep.transport->unsubscribe(h, state);
        rc = -EINVAL;
      }
      return rc;
    });
  });
}

}  // namespace

void registry_prepare_fork() noexcept { registry().mu.lock(); }
void registry_after_fork() noexcept { registry().mu.unlock(); }

bool endpoint_live(kivipc_handle h) noexcept {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return find_locked(r, h) != nullptr;
}

}  // namespace kiv

using kiv::guarded;

extern "C" {

kivipc_handle kivipc_create(const char *name) {
  // Bounded, so that every value's packet has a bound a listener can take.
  if (!name || strnlen(name, KIVIPC_NAME_MAX + 1) > KIVIPC_NAME_MAX)
    return nullptr;
  if (kiv::fault_hit(KIVTEST_CREATE)) return nullptr;
  kiv::watch_forks();
  try {
    auto ep = std::make_shared<kiv::Endpoint>();
    ep->name = name;
    ep->transport = &kiv::transport_for(ep->name);
    kiv::Registry &r = kiv::registry();
    uintptr_t id;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      id = ++r.last;
    }
    // Outside the lock: a broker's transport connects here.
    auto h = reinterpret_cast<kivipc_handle>(id);
    if (ep->transport->open(h, ep->name) < 0) return nullptr;
    try {
      std::lock_guard<std::mutex> lock(r.mu);
      r.live.emplace(id, ep);
    } catch (...) {
      // What open() set up must not outlive the endpoint that never was.
      ep->transport->close(h);
      return nullptr;
    }
    return h;
  } catch (...) {
    return nullptr;
  }
}

void kivipc_destroy(kivipc_handle h) {
  kiv::fault_hit(KIVTEST_DESTROY);
  if (!h) return;
  try {
    kiv::EndpointPtr ep;
    {
      kiv::Registry &r = kiv::registry();
      std::lock_guard<std::mutex> lock(r.mu);
      auto it = r.live.find(reinterpret_cast<uintptr_t>(h));
      if (it == r.live.end()) return;
      ep = std::move(it->second);
      r.live.erase(it);
    }
    {
      std::lock_guard<std::mutex> lock(ep->life);
      ep->closed = true;
    }
    // Calls under way are not waited for: a registration one of them makes
    // from now on is undone by it.
    ep->transport->close(h);
    // No lock is held from here on: notifiers and destructors may call in.
    // A notifier of the endpoint that runs on another thread is waited for
    // within the bound; one that runs longer keeps what is attached until
    // it returns, and the thread that ends it releases it then.
    auto release = [ep] {
      for (auto &[key, ptr] : ep->attached)
        if (key->destructor) key->destructor(ptr);
    };
    if (kiv::dispatcher().wait_for(h, nullptr, kiv::notifier_deadline())) {
      release();
    } else {
      KIV_ERR("kivipc: endpoint %s destroyed while its notifier runs on; "
              "what is attached is released when it returns",
              ep->name.c_str());
      kiv::dispatcher().once_idle(h, release);
    }
  } catch (...) {
  }
}

const char *kivipc_get_name(kivipc_handle h) {
  try {
    kiv::Registry &r = kiv::registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (kiv::Endpoint *ep = kiv::find_locked(r, h)) return ep->name.c_str();
  } catch (...) {
  }
  return "(no endpoint)";
}

void *kivipc_get_userdata(kivipc_handle h, const kivipc_userdata_key *key) {
  if (!h || !key) return nullptr;
  try {
    kiv::Registry &r = kiv::registry();
    std::lock_guard<std::mutex> lock(r.mu);
    kiv::Endpoint *ep = kiv::find_locked(r, h);
    if (!ep) return nullptr;
    for (auto &[k, ptr] : ep->attached)
      if (k == key) return ptr;
  } catch (...) {
  }
  return nullptr;
}

int kivipc_set_userdata(kivipc_handle h, const kivipc_userdata_key *key,
                        void *ptr) {
  if (!h || !key) return -EINVAL;
  int planned = 0;
  if (ptr && kiv::fault_hit(KIVTEST_SET_USERDATA, &planned)) return planned;
  void *old = nullptr;
  int rc = guarded([&] {
    kiv::Registry &r = kiv::registry();
    std::lock_guard<std::mutex> lock(r.mu);
    kiv::Endpoint *ep = kiv::find_locked(r, h);
    if (!ep) return -EINVAL;
    auto &table = ep->attached;
    auto it = table.begin();
    while (it != table.end() && it->first != key) ++it;
    if (it == table.end()) {
      if (ptr) table.emplace_back(key, ptr);
      return 0;
    }
    // Attaching the pointer that is already there must not release it.
    if (it->second == ptr) return 0;
    old = it->second;
    if (ptr)
      it->second = ptr;
    else
      table.erase(it);
    return 0;
  });
  if (old && key->destructor) key->destructor(old);
  return rc;
}

int kivipc_state_set(kivipc_handle h, const char *state, const void *bytes,
                     size_t len) {
  if (!h || !kiv::valid_state_name(state) || (!bytes && len)) return -EINVAL;
  if (len > KIVIPC_VALUE_MAX) return -EMSGSIZE;
  int planned = 0;
  if (kiv::fault_hit(KIVTEST_STATE_SET, &planned)) return planned;
  return guarded([&] {
    return kiv::with_endpoint(h, [&](kiv::Endpoint &ep) {
      return ep.transport->set(h, ep.name, state, bytes, len);
    });
  });
}

int kivipc_state_register_notifier(kivipc_handle h, const char *state,
                                   kivipc_notifier fn, void *user) {
  if (!fn) return -EINVAL;
  kiv::Notifier n;
  n.fn = fn;
  n.user = user;
  return kiv::subscribe(h, state, n);
}

int kivipc_state_register_notifier_with_wrapper(kivipc_handle h,
                                                const char *state,
                                                kivipc_wrapper wrapper,
                                                kivipc_fn function,
                                                void *context) {
  if (!wrapper) return -EINVAL;
  kiv::Notifier n;
  n.wrapper = wrapper;
  n.pair = {function, context};
  return kiv::subscribe(h, state, n);
}

int kivipc_state_unregister_notifier(kivipc_handle h, const char *state) {
  if (!h || !kiv::valid_state_name(state)) return -EINVAL;
  int planned = 0;
  if (kiv::fault_hit(KIVTEST_UNREGISTER, &planned)) return planned;
  int rc = guarded([&] {
    return kiv::with_endpoint(h, [&](kiv::Endpoint &ep) {
      return ep.transport->unsubscribe(h, state);
    });
  });
  if (rc == 0) {
    // Not held while waiting: the notifier being waited for may call in.
    try {
      const std::string name(state);
      if (!kiv::dispatcher().wait_for(h, &name, kiv::notifier_deadline()))
        return -ETIMEDOUT;
    } catch (...) {
      return -ENOMEM;
    }
  }
  return rc;
}

void kivipc_flush(void) {
  // From a notifier nothing can be waited for: the caller is the dispatch.
  if (kiv::dispatcher().on_thread()) return;
  kiv::flush_transports();
  kiv::dispatcher().wait_idle();
}

namespace {

void fill(const kiv::Value &v, kivmeta_value *out) {
  *out = kivmeta_value{};
  out->published_ns = v.published_ns;
  out->seq = v.seq;
  out->since_ns = v.since_ns;
  out->updates = v.updates;
  out->update = v.update ? 1 : 0;
  snprintf(out->publisher, sizeof out->publisher, "%s", v.publisher.c_str());
  snprintf(out->session, sizeof out->session, "%s", v.session.c_str());
}

// The events travel as values through the dispatcher, so that they are
// called on the notifiers' thread, in order with the values, and retired
// with them: "1" or "0", unwrapped here.
int publisher_event(kivipc_handle h, const char *state, const void *bytes,
                    size_t len, const kivipc_pair *pair) {
  const int alive = len == 1 && *static_cast<const char *>(bytes) == '1';
  reinterpret_cast<kivmeta_publisher_fn>(pair->function)(h, state, alive,
                                                          pair->context);
  return 0;
}

int broker_event(kivipc_handle h, const char *, const void *bytes, size_t len,
                 const kivipc_pair *pair) {
  const int up = len == 1 && *static_cast<const char *>(bytes) == '1';
  reinterpret_cast<kivmeta_broker_fn>(pair->function)(h, up, pair->context);
  return 0;
}

// Through a pointer: a function of this extern "C" block returns no C++ type.
void event_notifier(kiv::Notifier *n, kivipc_wrapper wrapper, kivipc_fn fn,
                    void *ctx) {
  if (fn) {
    n->wrapper = wrapper;
    n->pair = kivipc_pair{fn, ctx};
  }
}

}  // namespace

int kivmeta_alive_every(kivipc_handle h, uint32_t interval_ms) {
  if (!h || (interval_ms != 0 && (interval_ms < 100 || interval_ms > kiv::wire::kIntervalMaxMs)))
    return -EINVAL;
  return guarded([&] {
    return kiv::with_endpoint(h, [&](kiv::Endpoint &ep) {
      return ep.transport->alive_every(h, interval_ms);
    });
  });
}

int kivmeta_still_alive(kivipc_handle h) {
  if (!h) return -EINVAL;
  return guarded([&] {
    return kiv::with_endpoint(h, [&](kiv::Endpoint &ep) {
      return ep.transport->still_alive(h);
    });
  });
}

int kivmeta_watch_publisher(kivipc_handle h, const char *state,
                            kivmeta_publisher_fn fn, void *ctx) {
  if (!h || !kiv::valid_state_name(state)) return -EINVAL;
  kiv::Notifier n;
  event_notifier(&n, publisher_event, reinterpret_cast<kivipc_fn>(fn), ctx);
  return guarded([&] {
    return kiv::with_endpoint(h, [&](kiv::Endpoint &ep) {
      return ep.transport->watch_publisher(h, state, n);
    });
  });
}

int kivmeta_watch_broker(kivipc_handle h, kivmeta_broker_fn fn, void *ctx) {
  if (!h) return -EINVAL;
  kiv::Notifier n;
  event_notifier(&n, broker_event, reinterpret_cast<kivipc_fn>(fn), ctx);
  return guarded([&] {
    return kiv::with_endpoint(h, [&](kiv::Endpoint &ep) {
      return ep.transport->watch_broker(h, n);
    });
  });
}

long kivmeta_broker_unsaved(kivipc_handle h, char *buf, size_t cap) {
  if (!h || (!buf && cap)) return -EINVAL;
  std::string why;
  const int rc = guarded([&] {
    return kiv::with_endpoint(h, [&](kiv::Endpoint &ep) {
      return ep.transport->broker_unsaved(h, &why);
    });
  });
  if (rc < 0) return rc;
  if (cap) {
    const size_t n = std::min(why.size(), cap - 1);
    why.copy(buf, n);
    buf[n] = '\0';
  }
  return static_cast<long>(why.size());
}

int kivmeta_delivering(kivmeta_value *out) {
  const kiv::Value *v = kiv::delivering_value();
  if (!out) return -EINVAL;
  if (!v) return -ENOENT;
  fill(*v, out);
  return 0;
}

int kivmeta_session_alive(kivipc_handle h, const char *session) {
  if (!h || !session) return -EINVAL;
  return guarded([&] {
    const std::string s(session);
    return kiv::with_endpoint(h, [&](kiv::Endpoint &ep) {
      return ep.transport->session_alive(h, s);
    });
  });
}

int64_t kivmeta_history(kivipc_handle h, const char *state,
                        kivmeta_history_fn fn, void *ctx) {
  if (!h || !kiv::valid_state_name(state) || !fn) return -EINVAL;
  std::vector<kiv::ValuePtr> kept;
  int64_t count = 0;
  int rc = guarded([&] {
    return kiv::with_endpoint(h, [&](kiv::Endpoint &ep) {
      count = ep.transport->history(h, state, &kept);
      return count < 0 ? static_cast<int>(count) : 0;
    });
  });
  if (rc) return rc;
  // Called with no lock held: the function may call in.
  for (const kiv::ValuePtr &v : kept) {
    kivmeta_value meta;
    fill(*v, &meta);
    if (fn(&meta, v->bytes.data(), v->bytes.size(), ctx)) break;
  }
  return count;
}

}  // extern "C"
