// The broker's guard, a mosquitto plugin loaded on every listener: the
// bounds and names it shares between its parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../host/state/wire.h"

namespace guard {

// As the library's own headers have them (include/kivcsock/kivipc.h, kivmeta.h).
inline constexpr size_t kStateNameMax = 200;
inline constexpr size_t kPayloadMax = 8192;
inline constexpr unsigned kHistoryKept = 33;
// A publisher's name longer than this is dropped, not cut.
inline constexpr size_t kPublisherMax = 64;
using kiv::wire::boot_clock_ns;
using kiv::wire::kBootChars;
inline constexpr size_t kWordChars = kiv::wire::kSessionChars;
// Ended session words kept (retained) before the oldest is cleared.
inline constexpr size_t kEndedKept = 64;
// States the guard keeps a count of; more come only from a socket that may
// write every state (tests), and are then passed on uncounted.
inline constexpr size_t kStatesMax = 4096;
// A subscription's filter: the library's longest is a state's history
// (kivipc/history/<name>/#, 4 levels). mosquitto gives every level of a
// filter a node of its own, so one connection's 256 filters of 190 levels
// held 40 MB of the broker; these bounds keep it to a few hundred KB.
inline constexpr size_t kFilterMax = 256;
inline constexpr size_t kFilterLevelsMax = 8;

// The topics (wire.h).
using kiv::wire::kAlivePrefix;
using kiv::wire::kBeatPrefix;
using kiv::wire::kBrokerPrefix;
using kiv::wire::kFarewellPrefix;
using kiv::wire::kFlushPrefix;
using kiv::wire::kHistoryPrefix;
using kiv::wire::kIntervalMaxMs;
using kiv::wire::kSessionPrefix;
using kiv::wire::kStatePrefix;
using kiv::wire::kUnsavedTopic;
using kiv::wire::kUpdateSlot;
// Where a dropped publication goes: no filter but its own matches a topic
// that starts with '$', and no client may read it.
inline constexpr char kDroppedTopic[] = "$kivipc-guard/dropped";

using kiv::wire::kBootProperty;
using kiv::wire::kPublishedProperty;
using kiv::wire::kPublisherProperty;
using kiv::wire::kSeqProperty;
using kiv::wire::kSessionProperty;
using kiv::wire::kSinceProperty;
using kiv::wire::kUpdatesProperty;

// A state's name as the library allows it: 1..200 printable characters,
// no blank, '+', '#' or '/'.
inline bool valid_state(std::string_view s) {
  if (s.empty() || s.size() > kStateNameMax) return false;
  for (char c : s)
    if (c <= ' ' || c > '~' || c == '+' || c == '#' || c == '/') return false;
  return true;
}

inline bool valid_filter(std::string_view f) {
  if (f.empty() || f.size() > kFilterMax) return false;
  size_t levels = 1;
  for (char c : f) levels += c == '/';
  return levels <= kFilterLevelsMax;
}

using kiv::wire::lower_hex;
inline bool valid_word(std::string_view s) { return lower_hex(s, kWordChars); }
inline bool valid_boot(std::string_view s) { return lower_hex(s, kBootChars); }

inline bool valid_publisher(std::string_view s) {
  if (s.empty() || s.size() > kPublisherMax) return false;
  for (char c : s)
    if (c < ' ' || c > '~') return false;
  return true;
}

}  // namespace guard
