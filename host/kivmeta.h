/* kivmeta: who published a state's value and when, whether that publisher
 * still runs, and the state's recent changes. A host extension outside the
 * interface libozsync is written against (like kivtest.h): a platform's own
 * host library need not have it, and nothing in libozsync calls it.
 *
 * Every value the state service keeps carries its publication time
 * (CLOCK_BOOTTIME, one clock for every process of the device within a boot),
 * the name of the endpoint that published it and the publishing process's
 * session. Across processes they travel as MQTT 5 user properties beside the
 * record, which stays as it is; a foreign client's value has none of them
 * (published_ns -1, publisher and session empty).
 *
 * A publishing process announces its session alive; the broker marks it
 * gone when the connection dies (a will, retained), and the process says so
 * itself when it exits normally. A restarted daemon has a new session, so
 * its predecessor's will never marks it gone.
 *
 * Each publication through this library is also kept in the state's
 * history: the last KIVMETA_HISTORY_KEPT values with their meta and their
 * number since boot, at the broker (retained, so a reader that starts later
 * finds them) or in process. Publications from foreign clients are not.
 */
#ifndef KIVMETA_H
#define KIVMETA_H

#include <stddef.h>
#include <stdint.h>

#include "kivipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values kept per state: 32 changes and the value before the first. */
#define KIVMETA_HISTORY_KEPT 33
#define KIVMETA_SESSION_MAX 80

typedef struct kivmeta_value {
  int64_t published_ns; /* CLOCK_BOOTTIME in ns; -1 when unknown */
  uint64_t seq;         /* in a history: the publication's number since boot
                           (1 for the first); 0 elsewhere */
  char publisher[KIVIPC_STATE_NAME_MAX + 1]; /* "" when unknown */
  char session[KIVMETA_SESSION_MAX];         /* "" when unknown */
} kivmeta_value;

/* Called from a notifier: the meta of the value it is being handed. 0, or
 * -ENOENT outside a notifier. */
KIVCSOCK_API int kivmeta_delivering(kivmeta_value *out);

/* Whether the process of that session runs: 1 alive, 0 gone (it exited or
 * its connection died), -1 unknown (an empty session, or no word of it
 * within the broker's time bound), or a negative errno value (-EINVAL for a
 * bad handle). */
KIVCSOCK_API int kivmeta_session_alive(kivipc_handle h, const char *session);

/* Called for each kept value, oldest first; bytes are valid only during the
 * call. A non-zero result stops the walk. */
typedef int (*kivmeta_history_fn)(const kivmeta_value *meta,
                                  const void *bytes, size_t len, void *ctx);
/* Walks the state's history. The number of publications of the state since
 * boot (0 when none is kept), or a negative errno value. */
KIVCSOCK_API long kivmeta_history(kivipc_handle h, const char *state,
                                  kivmeta_history_fn fn, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KIVMETA_H */
