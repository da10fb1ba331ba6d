// Internal to the host library: what the calling thread is delivering now,
// one record set by the dispatcher around each notifier call, so that code
// called from a notifier can name the state (the codec, in what it reports)
// and read what came with the value (kivmeta_delivering).
#pragma once

namespace kiv {

struct Value;

struct Delivery {
  const char *state = nullptr;
  const Value *value = nullptr;
};

inline thread_local Delivery delivering{};

// The state whose value the calling thread is delivering, or null.
inline const char *delivering_state() { return delivering.state; }
// That value, with its publisher and times, or null.
inline const Value *delivering_value() noexcept { return delivering.value; }

}  // namespace kiv
