// Times of publication as the ozsync command prints them. The host stamps
// each value with CLOCK_BOOTTIME, which every process of a device shares
// within a boot and which goes on counting in suspend; a person reads wall
// time, so a publication is placed on the wall clock by its distance from
// now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ozcli {

// Both clocks, read together.
struct Clocks {
  int64_t boot_ns;  // CLOCK_BOOTTIME
  int64_t real_ns;  // CLOCK_REALTIME
};
Clocks clocks_now();

// How long ago a value was published, in ns: none when its time is unknown
// (-1) or lies ahead of now (a value from an earlier boot).
std::optional<int64_t> age_ns(int64_t published_ns, const Clocks &now);

// A duration in its two largest units: "42s", "3m12s", "5h0m", "2d4h".
std::string age_text(int64_t seconds);

// The wall time of a publication in ISO 8601, UTC, to the millisecond
// ("2024-05-01T12:34:56.789Z"); none when its age is unknown.
std::optional<std::string> published_at(int64_t published_ns, const Clocks &now);

}  // namespace ozcli
