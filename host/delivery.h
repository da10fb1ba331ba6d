// Internal to the host library: what the dispatch thread is delivering now,
// so that code called from a notifier (the codec) can name the state in what
// it reports, and tell the notifier what it refused (kivmeta_undecodable).
#pragma once

#include <cstddef>

#include "kivlog.h"

namespace kiv {

struct Delivery {
  const char *state = nullptr;  // null: not delivering
  // Why the codec refused the value being delivered; empty when it did not.
  char refusal[KIVLOG_LINE_MAX + 1] = "";
  size_t refusal_len = 0;
};

inline thread_local Delivery delivery;

// Around each notifier call (the dispatcher): each value starts with
// nothing refused, so that what one value said is never told of the next.
inline void begin_delivery(const char *state) noexcept {
  delivery.state = state;
  delivery.refusal_len = 0;
  delivery.refusal[0] = '\0';
}

inline void end_delivery() noexcept { begin_delivery(nullptr); }

// The state whose value the calling thread is delivering, or null.
inline const char *delivering_state() { return delivery.state; }

}  // namespace kiv
