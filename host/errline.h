// Internal to the host library: its own lines in the system error log.
#pragma once

#include <cstdarg>

#include "kivlog.h"

namespace kiv {

KIVCSOCK_PRINTF(4, 5)
inline void host_error(const char *file, const char *function, int line,
                       const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  clogger__verr(0, file, function, line, fmt, ap);
  va_end(ap);
}

}  // namespace kiv

#define KIV_ERR(...) ::kiv::host_error(__FILE__, __func__, __LINE__, __VA_ARGS__)
