/* kivlog: the system error log, process-local trace rings and the
 * programming-error report.
 *
 * All three are thread-safe. Lines longer than KIVLOG_LINE_MAX bytes are cut.
 */
#ifndef KIVLOG_H
#define KIVLOG_H

#include <stdarg.h>
#include <stddef.h>

#include "kivipc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KIVLOG_LINE_MAX 1024

typedef struct shringbuf shringbuf;

/* Writes one line to the error log (syslog at LOG_ERR, or stderr: see
 * kivipc_last_error() in kivipc.h) as "file:line function: message", and
 * keeps it as the thread's last error. `flags` is reserved and should be 0. */
KIVCSOCK_API void clogger__verr(int flags, const char *file,
                                const char *function, int line,
                                const char *fmt, va_list ap)
    KIVCSOCK_PRINTF(5, 0);

/* The process-local trace ring of that name, made on first use with room for
 * size bytes of text; later calls with the same name give the same ring.
 * NULL on failure; it may be asked again later. */
KIVCSOCK_API shringbuf *shringbuf_init(const char *name, size_t size);
/* Appends one formatted line; the oldest lines are dropped to make room.
 * Negative for a NULL ring or format. */
KIVCSOCK_API int vshringbuf_add(shringbuf *ring, const char *fmt, va_list ap)
    KIVCSOCK_PRINTF(2, 0);
KIVCSOCK_API int shringbuf_add(shringbuf *ring, const char *fmt, ...)
    KIVCSOCK_PRINTF(2, 3);

/* Reports an impossible value: one line to the error log, marked as a bug. */
KIVCSOCK_API void bugmsg(const char *fmt, ...) KIVCSOCK_PRINTF(1, 2);

#ifdef __cplusplus
}
#endif

#endif /* KIVLOG_H */
