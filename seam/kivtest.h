/* kivtest: the tests' seam into this host library, outside the interface
 * that libozsync is written against and never installed: the tests, the
 * benchmarks and the fuzz targets use it, the command and libozsync do not.
 * A platform's own host library need not have it.
 *
 * Fault plan: every host operation of a kind below counts its calls; a plan
 * makes the n-th call from now (1-based) of one kind fail with a result. An
 * allocation that fails gives NULL; the other kinds give the planned result.
 * The counters and plans are process-wide; tests that use them run serially.
 */
#ifndef KIVTEST_H
#define KIVTEST_H

#include <stddef.h>

#include <kivmeta.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kivtest_op {
  KIVTEST_ALLOC = 0,     /* slab_*, cstr_asprintf and the codec's own memory */
  KIVTEST_CREATE,        /* kivipc_create */
  KIVTEST_DESTROY,       /* kivipc_destroy, NULL handles included (counted only) */
  KIVTEST_SET_USERDATA,  /* kivipc_set_userdata with a non-NULL pointer */
  KIVTEST_STATE_SET,     /* kivipc_state_set */
  KIVTEST_REGISTER,      /* both register functions */
  KIVTEST_UNREGISTER,    /* kivipc_state_unregister_notifier */
  KIVTEST_ENCODE,        /* config_struct2buf */
  KIVTEST_DECODE,        /* config_buf2struct */
  KIVTEST_COPY,          /* config_copystruct and config_copymembers */
  KIVTEST_RING_INIT,     /* shringbuf_init */
  KIVTEST_DISPATCH,      /* starting the dispatch thread: looked at by every
                            publication and registration that delivers; the
                            thread fails to start with the planned result's
                            errno (EAGAIN for 0) */
  KIVTEST_OP_COUNT
} kivtest_op;

/* Clears every plan and counter, the captured log lines included. */
KIVCSOCK_API void kivtest_reset(void);
/* The n-th call (n >= 1) of op from now fails with result (ignored for
 * KIVTEST_ALLOC and KIVTEST_CREATE, which give NULL). n = 0 removes the plan.
 * With `sticky` set, that call and every later one fail. */
KIVCSOCK_API void kivtest_fail(kivtest_op op, unsigned n, int result,
                               int sticky);
/* Calls of op since the last kivtest_reset(). */
KIVCSOCK_API unsigned long kivtest_calls(kivtest_op op);

/* The values waiting for delivery now, all registrations of every transport
 * together, the running call not included. At most KIVIPC_PENDING_MAX for
 * each registration. */
KIVCSOCK_API size_t kivipc_pending(void);
/* The values never delivered because a newer value replaced them while
 * their registration had KIVIPC_PENDING_MAX waiting (see kivipc.h), since the library was loaded. kivtest_reset()
 * leaves it alone; values dropped by unregistering are not counted. */
KIVCSOCK_API unsigned long kivipc_coalesced(void);

/* The values that config_buf2struct() refused while the host was delivering
 * them (called from a notifier, which then hands on defaults), since the
 * library was loaded. Each also gave one error line that names the state
 * and why (kivmeta_undecodable() in kivmeta.h tells the notifier).
 * kivtest_reset() leaves it alone. */
KIVCSOCK_API unsigned long kivtest_undecodable(void);

/* In the in-process state service: every state forgets its retained value,
 * so that a test starts as a fresh process would (registrations stay). */
KIVCSOCK_API void kivtest_forget_states(void);

/* Copies the lines of the named trace ring, oldest first, each ended by '\n',
 * into buf (NUL-terminated, cut to cap). The length the whole text needs, or
 * negative when there is no such ring. */
KIVCSOCK_API long shringbuf_read(const char *name, char *buf, size_t cap);
/* Empties the named ring; negative when there is no such ring. */
KIVCSOCK_API int shringbuf_clear(const char *name);

/* The most text the capture keeps: the newest lines that fit, each counted
 * with its '\n'. */
#define KIVTEST_CAPTURE_MAX 65536

/* While capture is on, error-log and bugmsg lines are also kept in memory,
 * the oldest dropped to keep within KIVTEST_CAPTURE_MAX: error lines as
 * "file:line function: message", bug reports as "BUG: message". Turning
 * capture on empties what was kept. */
KIVCSOCK_API void kivtest_capture(int on);
/* As shringbuf_read, for the lines kept since capture was turned on. */
KIVCSOCK_API long kivtest_captured(char *buf, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* KIVTEST_H */
