// Internal to the host library: what the state service hands around, a
// state's value with who published it and when, and one registration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kivipc.h"
#include "kivmeta.h"
#include "wire.h"

namespace kiv {

// A published value. Shared read-only between the retained copy and every
// delivery of it, so a value fanned out to many registrations is one copy.
struct Value {
  std::string bytes;
  // Nanoseconds on CLOCK_BOOTTIME, one clock for every process of the device
  // within a boot; -1 when the publisher did not say (a foreign client).
  int64_t published_ns = -1;
  std::string publisher;  // the publishing endpoint's name, or empty
  std::string session;    // the publishing process's session, or empty
  uint64_t seq = 0;       // the number of the change it is or follows
  // When the change it is or follows was published (-1 unknown), the
  // state's updates counted by then, and whether it is an update (the same
  // phase as that change, phase.h).
  int64_t since_ns = -1;
  uint64_t updates = 0;
  bool update = false;
};

using ValuePtr = std::shared_ptr<const Value>;

// CLOCK_BOOTTIME now, in nanoseconds (wire.h).
using wire::boot_clock_ns;

// Values a state's history keeps.
inline constexpr size_t kHistoryKept = KIVMETA_HISTORY_KEPT;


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

// One endpoint's notifier for one state. The dispatcher's fields are its own
// and are touched only under its lock.
struct Registration {
  Registration(kivipc_handle e, std::string s, const Notifier &n)
      : endpoint(e), state(std::move(s)), notifier(n) {}

  const kivipc_handle endpoint;
  const std::string state;
  const Notifier notifier;

  size_t pending = 0;  // its calls waiting in the dispatcher's queue
  bool live = true;    // cleared when it is removed or replaced
};

using RegPtr = std::shared_ptr<Registration>;

}  // namespace kiv
