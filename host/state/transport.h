// Internal to the host library: the seam between the endpoint bookkeeping
// (ipc.cpp) and a state service backend that retains values and hands them
// to the dispatcher.
//
// ipc.cpp validates every argument and handle before it calls in here; a
// backend trusts what it gets. close() does not wait for the endpoint's
// calls under way (they may wait for a broker): a registration that one of
// them makes after close() is undone with unsubscribe() (a backend that
// forgets the endpoint at close() undoes its own), and the dispatcher
// starts no notifier of a destroyed endpoint meanwhile. Backends may throw std::bad_alloc or
// std::system_error from open(), set() and subscribe(); the exported
// functions turn those into results. No backend holds a lock while it waits
// for a peer, and every wait ends by the broker's time bound.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivipc.h"
#include "value.h"

namespace kiv {

class StateTransport {
 public:
  // Called when an endpoint is created, before its handle is handed out;
  // negative refuses the endpoint (e.g. the broker cannot be reached).
  virtual int open(kivipc_handle, std::string_view /*name*/) { return 0; }
  // Called once when the endpoint is destroyed: its registrations go as by
  // unsubscribe(), then whatever open() set up. Does not wait for calls
  // that run; the caller does (Dispatcher::wait_for).
  virtual void close(kivipc_handle endpoint) noexcept = 0;
  // Publishes a copy of the bytes; `from` is the publishing endpoint, `name`
  // its name (kept with the value as its publisher).
  virtual int set(kivipc_handle from, std::string_view name,
                  std::string_view state, const void *bytes, size_t len) = 0;
  // Registers n for state on the endpoint, replacing its earlier one only
  // once the new one stands; the state's value, if any, is delivered first.
  virtual int subscribe(kivipc_handle endpoint, std::string_view state,
                        const Notifier &n) = 0;
  // Removes the registration: none of its calls starts afterwards. 0 also
  // when there was none.
  virtual int unsubscribe(kivipc_handle endpoint,
                          std::string_view state) noexcept = 0;
  // Waits, within the time bound, until every value this process published
  // has reached the dispatcher for this process's registrations.
  virtual void flush() noexcept {}
  // Whether the process of a session runs: 1, 0, or a negative errno value
  // (kivmeta.h).
  virtual int session_alive(kivipc_handle endpoint,
                            const std::string &session) = 0;
  // The state's kept values, oldest first, and the number of its
  // publications since boot; negative on failure.
  virtual int64_t history(kivipc_handle endpoint, std::string_view state,
                          std::vector<ValuePtr> *out) = 0;
  // kivmeta.h: the process's promise of beats, and one; in process there is
  // nobody to tell.
  virtual int alive_every(kivipc_handle, uint32_t /*interval_ms*/) { return 0; }
  virtual int still_alive(kivipc_handle) { return 0; }
  // Events about the publisher of a registered state, and about the
  // broker's connection (kivmeta.h); n.fn null stops them. In process none
  // come: -ENOENT without the registration, else 0.
  virtual int watch_publisher(kivipc_handle endpoint, std::string_view state,
                              const Notifier &n) = 0;
  virtual int watch_broker(kivipc_handle, const Notifier &) { return 0; }
  // The broker's word on saving into *why: 0 and "" while it saves, 1 and
  // the reason when it cannot, or a negative errno value (kivmeta.h). In
  // process there is no broker, and no word.
  virtual int broker_unsaved(kivipc_handle, std::string * /*why*/) {
    return -ENOENT;
  }

 protected:
  ~StateTransport() = default;
};

// How long any call of the state service waits, whichever the transport
// (choice.cpp): KIVIPC_BROKER_TIMEOUT_MS, or 5 s. In process it bounds the
// wait for a notifier.
std::chrono::milliseconds call_wait_bound();

// Around fork(), registered once with pthread_atfork (fork.cpp): each part
// holds its locks while the process forks, in the order the rest of the
// code takes them, so that the child finds its tables whole, and lets them
// go after; `child` says which side it is on.
void broker_prepare_fork() noexcept;   // broker/transport.cpp, its links
void broker_after_fork(bool child) noexcept;
void local_prepare_fork() noexcept;    // local.cpp
void local_after_fork() noexcept;
void registry_prepare_fork() noexcept;  // ipc.cpp
void registry_after_fork() noexcept;
// Registers the above once; kivipc_create() calls it first.
void watch_forks() noexcept;

// The transport of a new endpoint of that name (choice.cpp): the broker's
// while KIVIPC_BROKER names its socket, else the in-process one.
StateTransport &transport_for(std::string_view endpoint_name);
// flush() of every transport.
void flush_transports() noexcept;

// The in-process backend (local.cpp), made on first use.
StateTransport &local_state_transport();
// The broker backend (broker/transport.cpp), made on first use; endpoints
// created while KIVIPC_BROKER names a broker's socket use it.
StateTransport &broker_state_transport();

}  // namespace kiv
