/*
 * Reads CLOCK_BOOTTIME as one nanosecond count.
 */
#include "value.h"

#include <time.h>

namespace kiv {

int64_t boot_clock_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // Widened first, lest 32-bit seconds overflow.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace kiv
