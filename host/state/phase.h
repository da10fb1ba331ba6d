// A value's phase: what tells a change of a state from an update of it.
// Shared, as a header alone, by the in-process service and the broker's
// guard, so that both count the same way.
//
// The library hands the host only bytes, so the rule is about bytes: a
// value that is a CBOR map has as its phase its bytes up to the end of its
// first member, and when that member is itself a map, up to the end of that
// map's first member, and so on down to the first member that is not a map
// (the map heads and keys on the way included). A record's first member is
// the one its table names first (the codec writes members in table order):
// for every ozsync record that is common.sync_state. A value that is not
// such a map, or ends before its first member does, is a phase of its own
// (every new such value is a change).
//
// The bytes come from any writer: every length is checked against what is
// left, and the walk is bounded in depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv {

namespace phase_detail {

// The head of a CBOR item at `at`: its major type and argument; false when
// the bytes end or the head is indefinite or reserved.
inline bool head(std::string_view b, size_t &at, unsigned &major,
                 uint64_t &arg) {
  if (at >= b.size()) return false;
  const unsigned char c = static_cast<unsigned char>(b[at++]);
  major = c >> 5;
  const unsigned info = c & 31;
  if (info < 24) {
    arg = info;
    return true;
  }
  if (info > 27) return false;
  const size_t n = size_t{1} << (info - 24);
  if (b.size() - at < n) return false;
  arg = 0;
  for (size_t i = 0; i < n; ++i)
    arg = (arg << 8) | static_cast<unsigned char>(b[at++]);
  return true;
}

// Skips one whole item; false when it is malformed or deeper than `depth`.
inline bool skip(std::string_view b, size_t &at, int depth) {
  unsigned major;
  uint64_t arg;
  if (depth < 0 || !head(b, at, major, arg)) return false;
  switch (major) {
    case 2:
    case 3:
      if (b.size() - at < arg) return false;
      at += static_cast<size_t>(arg);
      return true;
    case 4:
    case 5: {
      const uint64_t items = major == 5 ? arg * 2 : arg;
      if (items > b.size() - at) return false;  // each item is a byte at least
      for (uint64_t i = 0; i < items; ++i)
        if (!skip(b, at, depth - 1)) return false;
      return true;
    }
    case 6:
      return skip(b, at, depth - 1);
    default:
      return true;
  }
}

}  // namespace phase_detail

inline std::string_view phase_of(std::string_view b) {
  using namespace phase_detail;
  size_t at = 0;
  for (int depth = 0; depth < 16; ++depth) {
    unsigned major;
    uint64_t arg;
    const size_t start = at;
    if (!head(b, at, major, arg)) return b;
    if (major != 5) {
      // Not a map: the member ends here, or the whole value is its phase.
      if (depth == 0) return b;
      at = start;
      if (!skip(b, at, 16)) return b;
      return b.substr(0, at);
    }
    if (arg == 0) return depth == 0 ? b : b.substr(0, at);
    if (!skip(b, at, 16)) return b;  // the first key
  }
  return b;
}

// Whether `next` only updates `held` (the same phase), rather than changing it.
inline bool same_phase(std::string_view held, std::string_view next) {
  return !held.empty() && !next.empty() && phase_of(held) == phase_of(next);
}

}  // namespace kiv
