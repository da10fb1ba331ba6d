/*
 * Turns boot-clock stamps into ages and UTC times against one reading of both clocks, so results
 * worked out from the same Clocks agree.
 */
#include "tools/when.h"

#include <time.h>

#include <cstdio>
#include <iterator>

namespace ozcli {

namespace {

constexpr int64_t kNsPerS = 1000000000;

int64_t read_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

}  // namespace

Clocks clocks_now() { return {read_ns(CLOCK_BOOTTIME), read_ns(CLOCK_REALTIME)}; }

std::optional<int64_t> age_ns(int64_t published_ns, const Clocks &now) {
  if (published_ns < 0 || published_ns > now.boot_ns) return std::nullopt;
  return now.boot_ns - published_ns;
}

std::string age_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  struct Unit {
    int64_t size;
    char name;
  };
  constexpr Unit kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  // Stops before the last unit, as each needs a smaller neighbour; under a minute, plain seconds
  // are left. 192 gives 192 / 60 = 3 and 192 % 60 / 1 = 12, so "3m12s".
  for (size_t i = 0; i + 1 < std::size(kUnits); ++i) {
    const Unit &big = kUnits[i], &small = kUnits[i + 1];
    if (seconds >= big.size)
      return std::to_string(seconds / big.size) + big.name +
             std::to_string(seconds % big.size / small.size) + small.name;
  }
  return std::to_string(seconds) + 's';
}

std::optional<std::string> published_at(int64_t published_ns, const Clocks &now) {
  const std::optional<int64_t> age = age_ns(published_ns, now);
  if (!age) return std::nullopt;
  // Rests on the wall clock as it stands now, so setting that clock after the publication moves
  // the time shown.
  const int64_t wall_ms = (now.real_ns - *age) / 1000000;
  // Before 1970 the remainder below could be negative and spoil the milliseconds.
  if (wall_ms < 0) return std::nullopt;
  const time_t secs = static_cast<time_t>(wall_ms / 1000);
  tm utc{};
  if (!gmtime_r(&secs, &utc)) return std::nullopt;
  char text[80];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<int>(wall_ms % 1000));
  return std::string(text);
}

}  // namespace ozcli
