// Internal to the host library: the seam between the endpoint bookkeeping
// (ipc.cpp) and a state service backend that retains and delivers values.
//
// ipc.cpp validates every argument and handle before it calls in here; a
// backend trusts what it gets. Backends may throw std::bad_alloc or
// std::system_error from open(), set() and subscribe(); the exported
// functions turn those into results.
#pragma once

#include <cstddef>
#include <string_view>

#include "kivipc.h"

namespace kiv {

// How one registration is called: a plain notifier with its user pointer, or
// a wrapper with the {function, context} pair it is handed.
struct Notifier {
  kivipc_notifier fn = nullptr;
  void *user = nullptr;
  kivipc_wrapper wrapper = nullptr;
  kivipc_pair pair{};

  // `pair` is passed by address, so call this on the copy the registration
  // keeps: the wrapper may rely on the address for as long as it lives.
  void call(kivipc_handle endpoint, const char *state, const void *bytes,
            size_t len) const {
    if (wrapper)
      wrapper(endpoint, state, bytes, len, &pair);
    else if (fn)
      fn(endpoint, state, bytes, len, user);
  }
};

class StateTransport {
 public:
  // Called when an endpoint is created, before its handle is handed out;
  // negative refuses the endpoint (e.g. the broker cannot be reached).
  virtual int open(kivipc_handle, std::string_view /*name*/) { return 0; }
  // Called once when the endpoint is destroyed: its registrations go as by
  // unsubscribe_all(), then whatever open() set up.
  virtual void close(kivipc_handle endpoint) noexcept {
    unsubscribe_all(endpoint);
  }
  // Publishes a copy of the bytes; `from` is the publishing endpoint.
  virtual int set(kivipc_handle from, std::string_view state,
                  const void *bytes, size_t len) = 0;
  // Registers n for state on the endpoint, replacing its earlier one; the
  // retained value, if any, is delivered first.
  virtual int subscribe(kivipc_handle endpoint, std::string_view state,
                        const Notifier &n) = 0;
  // Removes the registration and waits until none of its calls runs or is
  // pending, except on the delivery thread itself. 0 also when there was none.
  virtual int unsubscribe(kivipc_handle endpoint,
                          std::string_view state) noexcept = 0;
  // unsubscribe() for every state the endpoint registered for.
  virtual void unsubscribe_all(kivipc_handle endpoint) noexcept = 0;
  // Waits until nothing is pending or running; returns at once when called
  // on the delivery thread.
  virtual void flush() noexcept = 0;

 protected:
  ~StateTransport() = default;
};

// The in-process backend (state_local.cpp), made on first use.
StateTransport &local_state_transport();
// The broker backend (state_mqtt.cpp), made on first use; endpoints created
// while KIVIPC_BROKER names a broker's socket use it.
StateTransport &broker_state_transport();

}  // namespace kiv
