/* kivmeta: the field view. Who published a state's value and when, how
 * long the state has been so, whether that publisher still runs (and, for
 * a daemon that promised beats, whether its main loop does), the state's
 * recent changes, and events when a publisher goes or the broker does;
 * whether the broker can save what it holds; whether a value handed to a notifier did not decode; and for a program
 * that reads once and ends (a command), why the broker is not there and a
 * wait for what it asked for.
 * Installed with the host library, beside kivipc.h, for programs that show
 * or act on link state (a device's web interface, a daemon). A host
 * extension outside the interface libozsync is written against: a
 * platform's own host library need not have it, and nothing in libozsync
 * calls it.
 *
 * Conventions: every function returns 0 or a count on success and a
 * negative errno value on failure (kivmeta_session_alive: 1 or 0); output
 * parameters are written only on success; callbacks run on the threads that
 * call notifiers (a publisher event one at a time and in order with the
 * calls of its state's notifier on that endpoint), with no lock of the
 * library held, and may call in.
 *
 * Every value the state service keeps carries its publication time
 * (CLOCK_BOOTTIME, one clock for every process of the device within a boot),
 * the name of the endpoint that published it and the publishing session.
 * Across processes they travel as MQTT 5 user properties beside the record,
 * which stays as it is, and the broker's plugin gives its own word for them:
 * it stamps the session (a word it makes per connection, 16 lower-case hex
 * characters, unrelated to the connection's client id), the state's change
 * number and the boot, keeps the time a writer claims only when it is of
 * this boot and not ahead of the broker's clock, and drops every other
 * property a writer sends.
 *
 * Trust boundary: what the properties say is read as a peer's word (a broker
 * without the plugin passes on what any writer sent). A time counts only
 * when its boot is this boot and it is not ahead of this boot's clock
 * (published_ns -1 otherwise: times of another boot are never compared); a
 * change number only as a decimal below 2^63; a session only as a word the
 * plugin makes; a publisher only as 1..KIVIPC_NAME_MAX printable ASCII
 * characters. A foreign client's value through a broker without the plugin
 * has none of them (published_ns -1, publisher and session empty).
 *
 * The broker's plugin marks a session "alive" at its first publication,
 * "exited" when its connection ends with a DISCONNECT (this library sends
 * one at a normal exit, once its publications are answered) and "gone"
 * when it ends otherwise; it keeps the last few ended sessions. A restarted
 * daemon has a new session.
 *
 * The plugin numbers each state's changes (one numbering whatever the
 * number of writers) and keeps the last KIVMETA_HISTORY_KEPT values with
 * their meta, retained, so that a reader that starts later finds them, and
 * in a store of its own, so that a broker crash or a lost database leaves
 * them as they were. In process, the service keeps them itself.
 *
 * Changes and updates. libozsync publishes only through kivipc_state_set(),
 * so the host tells a change of a state from an update of it (new rates in
 * the same sync state) by the bytes alone: a value's phase is its first
 * member as the record codec writes it (a CBOR map in table order), down to
 * the first member that is not a map; for every ozsync record that is
 * common.sync_state. A value of the same phase as the one held is an
 * update: it keeps the change's number and time in state (since_ns), is
 * counted apart (updates), and takes no place in the history, which keeps
 * the newest update beside its changes. Any other value is a change; a
 * value that is not such a map is a phase of its own. The broker's plugin
 * and the in-process service follow the same rule.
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
  int64_t published_ns; /* CLOCK_BOOTTIME in ns of this boot; -1 unknown */
  uint64_t seq;         /* the number of the change this value is or
                           follows (1 for the first): the state's changes
                           counted so far; 0 when unknown */
  int64_t since_ns;     /* when that change was published (the time in
                           state begins there), as published_ns; -1 unknown */
  uint64_t updates;     /* the state's updates counted so far */
  int update;           /* 1: an update (the same phase as its change), 0: a
                           change */
  char publisher[KIVIPC_STATE_NAME_MAX + 1]; /* "" when unknown */
  char session[KIVMETA_SESSION_MAX];         /* "" when unknown */
} kivmeta_value;

/* Called from a notifier: the meta of the value it is being handed. 0, or
 * -ENOENT outside a notifier. */
KIVCSOCK_API int kivmeta_delivering(kivmeta_value *out);

/* Whether the process of that session runs: 1 alive, 0 gone (it exited,
 * its connection died, or it promised beats and is late: see
 * kivmeta_alive_every), or a negative errno value when that is not known:
 * -ENOENT no word of that session (an empty or malformed session, or one
 * the broker no longer keeps), -ETIMEDOUT no answer within the broker's time
 * bound, -ENOTCONN no connection now, -EINVAL a bad handle or a NULL
 * session. */
KIVCSOCK_API int kivmeta_session_alive(kivipc_handle h, const char *session);

/* Called for each kept value, oldest first; bytes are valid only during the
 * call. A non-zero result stops the walk. */
typedef int (*kivmeta_history_fn)(const kivmeta_value *meta,
                                  const void *bytes, size_t len, void *ctx);
/* Walks the state's history: its kept changes, then the newest update when
 * one came after the newest change (update 1). The number of the newest change kept, which
 * is the count of the state's changes (0 when none is kept), or a negative
 * errno value. Over a broker a kept value is believed only at the slot its
 * number names and within the newest KIVMETA_HISTORY_KEPT numbers that most
 * slots agree on (and, when this process holds the state's value, not past
 * its number by more than that): one forged slot hides no other. */
KIVCSOCK_API int64_t kivmeta_history(kivipc_handle h, const char *state,
                                     kivmeta_history_fn fn, void *ctx);

/* A publishing process's health rather than its connection's, as a service
 * manager's watchdog has it. After kivmeta_alive_every(h, interval_ms) the
 * process's session counts as alive only while kivmeta_still_alive() is
 * called at least every interval_ms, from the main loop whose health it
 * stands for (the library's own thread keeps the connection whatever that
 * loop does). Once a call is late, readers see the session not alive
 * (kivmeta_session_alive() 0, the events below) within the interval and a
 * second; the next call makes it alive again. The broker's plugin times
 * each beat by its own clock. interval_ms 0 withdraws the declaration:
 * liveness is then the connection's, as it is without one. The declaration
 * is the process's (it has one connection), whichever endpoint names it,
 * and is sent again after a reconnect. kivmeta_still_alive() is cheap: it
 * sends at most one beat each quarter interval (at most four a second).
 * Both return 0, or -EINVAL (a bad handle, an interval other than 0 or
 * 100..3600000); in process, where every publisher is this process, they
 * do nothing else. */
KIVCSOCK_API int kivmeta_alive_every(kivipc_handle h, uint32_t interval_ms);
KIVCSOCK_API int kivmeta_still_alive(kivipc_handle h);

/* Called on the notifiers' thread when the publisher of the state's value
 * goes away (alive 0: it exited, its connection died, or it is hung past
 * its declared interval) or comes back, or the value comes from another
 * publisher that runs (alive 1). */
typedef void (*kivmeta_publisher_fn)(kivipc_handle h, const char *state,
                                     int alive, void *ctx);
/* Asks for those events beside the endpoint's registration of the state:
 * the first tells what the broker says once it is known, then each change.
 * A NULL fn stops them; removing the registration stops them too. 0, or
 * -EINVAL (a bad handle or state name), -ENOENT (no registration of that
 * state on that endpoint), -ENOMEM. In process no event comes (every
 * publisher is this process). */
KIVCSOCK_API int kivmeta_watch_publisher(kivipc_handle h, const char *state,
                                         kivmeta_publisher_fn fn, void *ctx);

/* Called on the notifiers' thread when the connection to the broker ends
 * (up 0) and when it is back (up 1): values the registrations get until
 * then may be old. A NULL fn stops the calls. 0, or -EINVAL (a bad handle),
 * -ENOMEM; in process no call comes. */
typedef void (*kivmeta_broker_fn)(kivipc_handle h, int up, void *ctx);
KIVCSOCK_API int kivmeta_watch_broker(kivipc_handle h, kivmeta_broker_fn fn,
                                      void *ctx);

/* The broker's word on saving what it holds, which its plugin alone writes
 * and keeps retained: a broker that cannot save loses, at its next crash,
 * what it acknowledged since. 0 (buf "") while every save succeeds;
 * otherwise the length of what keeps it from saving ("cannot write the
 * guard's store PATH: Not a directory"), NUL-terminated and cut to cap in
 * buf, read as a peer's word: printable ASCII only (any other byte is
 * '?'). -ENOENT when the broker has no such word (no plugin, or a word
 * longer than KIVIPC_VALUE_MAX), and in process, where there is no broker;
 * -ETIMEDOUT no answer within the broker's time bound, -ENOTCONN no
 * connection now; -EINVAL a bad handle, or a NULL buf with a cap. */
KIVCSOCK_API long kivmeta_broker_unsaved(kivipc_handle h, char *buf, size_t cap);

/* Called from a notifier, or from what it calls (a libozsync listener's
 * callback): whether the value it is being handed did not decode. The
 * notifier hands its listeners defaults in the place of a value that
 * config_buf2struct() (kivconfig.h) refused, which they cannot tell from a
 * record; this tells them. When a decode of that value was refused on this
 * thread during this call: the length of the reason, "STATE: a value of N
 * bytes does not decode as RECORD: WHY", the text of the error line the
 * refusal gave, NUL-terminated and cut to cap in buf. 0 (buf "") when no
 * decode of it was refused; -ENOENT outside a notifier, buf untouched. */
KIVCSOCK_API long kivmeta_undecodable(char *buf, size_t cap);

/* For a program that reads states once and ends (a command): */

/* Waits until every value published so far by this process has been
 * delivered to this process's registrations, every other pending
 * notification too, and no notifier is running. Must not be called from a
 * notifier (there it returns at once).
 * For broker endpoints a value this process published is already queued by
 * the broker for every subscriber when kivipc_state_set() returns; so each
 * broker endpoint with registrations sends a marker to itself, which the
 * broker queues behind those values, and once every marker is back, the
 * wait is for the dispatch thread to run dry. Values published by other
 * processes are covered only if the broker had them before the marker. A
 * marker that does not come back within the wait bound (see kivipc.h) is
 * given up. */
KIVCSOCK_API void kivipc_flush(void);
/* Why the last broker endpoint that kivipc_create() made or refused found no
 * connection: when it gave NULL, why it was refused ("no directory DIR for
 * the broker socket PATH", "PATH is not a socket", "permission denied on
 * PATH", "protocol refused: the broker does not speak MQTT 5", "not
 * authorized by the broker", ...); when it gave an endpoint that connects
 * in the background, why the broker is not there yet ("no broker socket at
 * PATH", "nothing accepts connections on PATH", "no answer from the broker
 * in time"). NUL-terminated and cut to cap in buf. The length of the whole
 * text; 0 when that endpoint found the connection standing, or there was
 * none. A transient tool that must not leave its values to a broker that
 * may never come (ozsync) gives up when it is not 0. */
KIVCSOCK_API long kivipc_broker_error(char *buf, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* KIVMETA_H */
