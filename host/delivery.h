// Internal to the host library: what the calling thread is delivering now,
// one record set by the dispatcher around each notifier call, so that code
// called from a notifier can name the state (the codec, in what it reports),
// read what came with the value (kivmeta_delivering) and tell the notifier
// what the codec refused of it (kivmeta_undecodable).
#pragma once

#include <cstddef>

#include "kivlog.h"

namespace kiv {

struct Value;

struct Delivery {
  const char *state = nullptr;  // null: not delivering
  const Value *value = nullptr;
  // Why the codec refused the value being delivered; empty when it did not.
  char refusal[KIVLOG_LINE_MAX + 1] = "";
  size_t refusal_len = 0;
};

inline thread_local Delivery delivery;

// Around each notifier call (the dispatcher): each value starts with
// nothing refused, so that what one value said is never told of the next.
inline void begin_delivery(const char *state, const Value *value) noexcept {
  delivery.state = state;
  delivery.value = value;
  delivery.refusal_len = 0;
  delivery.refusal[0] = '\0';
}

inline void end_delivery() noexcept { begin_delivery(nullptr, nullptr); }

// The state whose value the calling thread is delivering, or null.
inline const char *delivering_state() { return delivery.state; }
// That value, with its publisher and times, or null.
inline const Value *delivering_value() noexcept { return delivery.value; }

}  // namespace kiv
