// Internal to the host library: what the dispatch thread is delivering now,
// so that code called from a notifier (the codec) can name the state in what
// it reports.
#pragma once

namespace kiv {

// The state whose value the calling thread is delivering, or null.
inline thread_local const char *delivering = nullptr;

inline const char *delivering_state() { return delivering; }

}  // namespace kiv
