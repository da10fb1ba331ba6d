/* kivipc: named IPC endpoints, per-endpoint attachments and the state service.
 *
 * Conventions, stated once:
 * - Results of type int are 0 (or a non-negative count) on success and a
 *   negative errno value on failure. Pointer results are NULL on failure.
 * - A NULL or already destroyed handle is refused with -EINVAL (or NULL),
 *   never a crash. kivipc_get_name() of such a handle gives "(no endpoint)".
 * - Strings passed in are copied when kept; strings handed out belong to the
 *   library and stay valid as long as their owner (the endpoint) lives.
 * - State names must be 1..KIVIPC_STATE_NAME_MAX printable ASCII characters
 *   without blanks and without '+', '#' or '/' (so that every transport can
 *   carry them as they are); other names get -EINVAL.
 *
 * Values are at most KIVIPC_VALUE_MAX bytes; a longer one gets -EMSGSIZE.
 *
 * Notifiers run on threads owned by this library and shared by every
 * endpoint of the process (its dispatch threads; a value read from a broker
 * while one of them is idle, on the thread that read it): one registration
 * (an endpoint's notifier of one state) is called one at a time, in
 * publication order; the calls of different registrations may run at the
 * same time, so notifiers that share data with each other lock it. A
 * registration for a state that already holds a value delivers that value
 * first, so a late listener learns the state at once. A second registration
 * for the same state on the same endpoint replaces the first once it stands;
 * when it fails, the first stays. kivipc_state_unregister_notifier() returns
 * once no call of that notifier is pending and none runs on another thread;
 * called from inside a notifier it does not wait for itself, and it gives
 * -ETIMEDOUT at once rather than wait for a notifier that is itself waiting
 * in such a call (two notifiers stopping each other). It waits for a
 * running call at most the wait bound (KIVIPC_BROKER_TIMEOUT_MS below, in
 * process too), then gives -ETIMEDOUT: no call starts any more, but the one
 * that runs may still use what it was given, so its user data must stay;
 * calling it again tells when that call has ended (0). No call holds a
 * lock while it waits for a broker or for a notifier, so one endpoint's
 * wait holds up no other endpoint and no delivery, and no call deadlocks
 * with a notifier that waits for it.
 *
 * Notifiers share a few threads, so they should return promptly. One that
 * blocks holds up no other registration's calls and never the reading of a
 * broker's connection (its keepalive, other states); while a second one
 * blocks too, the other registrations' values wait for one of the two to
 * return. One that falls behind has at most KIVIPC_PENDING_MAX values
 * waiting for it; the next value replaces them all and is delivered in the
 * place of the oldest. Such a notifier misses values that were superseded
 * (the host counts them, for its tests), but it still gets the newest value
 * and never an older value after a newer one; the memory it holds stays
 * bounded. The library's threads are the same few however many endpoints
 * and registrations there are: two that call notifiers, and one per broker
 * connection that reads it (and calls notifiers when a value it read finds
 * one of the two idle, which then reads for it).
 *
 * Across processes: while the environment variable KIVIPC_BROKER names the
 * Unix socket of a broker (etc/kivipc-broker.conf), kivipc_create() makes
 * the endpoint use that broker, and a state is shared by every process that
 * uses it; otherwise states stay within the process. The choice is made per
 * endpoint when it is created. A process without KIVIPC_BROKER whose first
 * endpoint finds a socket of the device's broker (the listeners' or a
 * role's, in /run/kivipc, or KIVIPC_RUNTIME_DIR) says so in an error line,
 * once, and stays in process. A process has one connection per broker,
 * shared by all its endpoints, with one subscription per state. With a
 * broker:
 * - kivipc_create() gives NULL only for what waiting cannot mend, with an
 *   error line that says why: no directory for the socket, a file there
 *   that is no socket, permission denied, a broker that refuses the process
 *   (the protocol, not authorized), an unfit password file. A broker that
 *   is not up (no socket in its directory, a socket nobody accepts on) or
 *   does not answer within the wait bound gives an endpoint all the same,
 *   whose connection is made in the background once the broker answers
 *   (one error line per socket says so); daemons may start before their
 *   broker. While the process's connection stands, it does not wait at all;
 *   for a broker that is not up, it does not wait either.
 * - Every call waits at most KIVIPC_BROKER_TIMEOUT_MS milliseconds
 *   (environment: decimal digits, at most an hour; 5000 when unset, and
 *   5000 with an error line when it is not such a number), then gives
 *   -ETIMEDOUT.
 * - kivipc_state_set() returns 0 once the broker has taken the value, so it
 *   stands however soon the process ends. -EACCES: the broker refused it
 *   (this endpoint may not write that state); -EMSGSIZE, -EAGAIN (over its
 *   quota) and -EIO: it refused it for another reason. -ETIMEDOUT, -ENOTCONN
 *   (no connection now: the broker not up yet, or gone) and -ECONNRESET (it
 *   dropped during the call, the socket's EPIPE included) mean "not
 *   confirmed": the value may still take effect, and while the process
 *   lives it keeps the newest value it published of each state and sends
 *   it once connected, and again after every reconnect, unless the broker
 *   already holds a newer one. So a value published before the broker is
 *   up gives -ENOTCONN and reaches the broker when it starts, if the process
 *   still runs then; 0 always means the broker has it. Besides these, any call
 *   may give -EINVAL (its arguments), -ENOMEM, and the system's reason
 *   (-EAGAIN, say) when a thread it needs cannot start.
 * - Each value carries its publication time (CLOCK_BOOTTIME) and publisher.
 *   Registrations never get a value that the broker sends again (after a
 *   reconnect) when they had it, nor one older than what they had: a broker
 *   restarted from an older database does not take listeners back in time.
 * - A registration returns once the broker holds the subscription, or at
 *   once when another registration of the process holds it already, or
 *   when there is no connection (the broker not up yet, or gone, or lost
 *   during the call): 0, and it stands, and is asked for once connected.
 *   A negative result means it does not stand (-ETIMEDOUT: a broker that
 *   hangs; the broker's refusal). It stands until it is removed: after a
 *   reconnect it is restored, and asked for again with growing pauses
 *   while the broker refuses it.
 * - The connection comes back by itself, with pauses growing to 2 s.
 * - An empty value reaches the current registrations but leaves the state
 *   without a value for later ones: a broker keeps no empty retained message.
 * - After fork(), the child never writes on the parent's connection: its
 *   first call that needs the broker makes the child's own (waiting for it
 *   as a first kivipc_create does). Endpoints made before the
 *   fork keep working in the child through it, but their registrations stay
 *   with the parent's connection: register again in the child. Calls under
 *   way in the parent's other threads do not exist in the child; notifier
 *   calls waiting at the fork are the parent's alone. In process, the child
 *   has a copy of the parent's states and registrations, delivered on a
 *   dispatch thread of its own.
 * - With KIVIPC_BROKER_USER set, the connection gives that user name, and
 *   the password in the file KIVIPC_BROKER_PASSWORD_FILE: a regular file of
 *   the process's account or root, readable by its owner only, one line of
 *   at most 1024 bytes (anything else is refused with an error line). The
 *   MQTT library holds a copy of the password while the connection stands,
 *   so a core dump may show it.
 */
#ifndef KIVIPC_H
#define KIVIPC_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KIVCSOCK_API __attribute__((visibility("default")))
#define KIVCSOCK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KIVCSOCK_API
#define KIVCSOCK_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KIVIPC_STATE_NAME_MAX 200
/* The longest endpoint name, in bytes: it travels with every value. */
#define KIVIPC_NAME_MAX 64
/* The longest value a state may hold: the most a record can be encoded in. */
#define KIVIPC_VALUE_MAX 8192
/* Values that may wait for one registration before newer ones replace them. */
#define KIVIPC_PENDING_MAX 256

typedef struct kivipc_endpoint *kivipc_handle;

/* A key of the attachment table. Keys are told apart by the address of this
 * record; `name` is read only during a call and may be rebuilt while pointers
 * are attached. `destructor` (may be NULL) releases a pointer on detach. */
typedef struct kivipc_userdata_key {
  const char *name;
  uint32_t reserved;
  void (*destructor)(void *);
} kivipc_userdata_key;

/* A generic function pointer, carried but never called by this library. */
typedef void (*kivipc_fn)(void);

/* What a wrapper registration hands to its wrapper: the function, then the
 * context. It lives as long as the registration. */
typedef struct kivipc_pair {
  kivipc_fn function;
  void *context;
} kivipc_pair;

/* Called for every new value: the endpoint that registered, the state name,
 * the value's bytes (valid only during the call) and the user pointer. The
 * result is ignored. */
typedef int (*kivipc_notifier)(kivipc_handle endpoint, const char *state,
                               const void *bytes, size_t len, void *user);
/* As kivipc_notifier, with a kivipc_pair as the last argument. */
typedef int (*kivipc_wrapper)(kivipc_handle endpoint, const char *state,
                              const void *bytes, size_t len,
                              const kivipc_pair *pair);

/* A new endpoint; the name is copied. NULL for a NULL name, a name longer
 * than KIVIPC_NAME_MAX bytes, or no memory. */
KIVCSOCK_API kivipc_handle kivipc_create(const char *name);
/* Releases the endpoint: its notifiers are removed (as by
 * kivipc_state_unregister_notifier) and every pointer still attached is
 * released through its key's destructor. It waits for none of the
 * endpoint's calls under way in other threads (they give -EINVAL or their
 * own result; a registration they make does not stand); from the moment it
 * starts, none of the endpoint's notifiers starts. A notifier of the
 * endpoint that runs on another thread is waited for within the wait
 * bound; when it runs longer, an error line says so and the attached
 * pointers are released on a notifiers' thread once the endpoint's last
 * running notifier returns. NULL does nothing. */
KIVCSOCK_API void kivipc_destroy(kivipc_handle h);
KIVCSOCK_API const char *kivipc_get_name(kivipc_handle h);

/* The pointer attached under key, or NULL. */
KIVCSOCK_API void *kivipc_get_userdata(kivipc_handle h,
                                       const kivipc_userdata_key *key);
/* Attaches ptr under key; a pointer already attached there is released
 * through the key's destructor first. NULL detaches (releasing the pointer);
 * detaching where nothing is attached succeeds. 0, or negative with nothing
 * attached. */
KIVCSOCK_API int kivipc_set_userdata(kivipc_handle h,
                                     const kivipc_userdata_key *key,
                                     void *ptr);

/* Publishes a copy of the bytes as the state's new value; the publication
 * stands when the endpoint is destroyed right afterwards. len may be 0. */
KIVCSOCK_API int kivipc_state_set(kivipc_handle h, const char *state,
                                  const void *bytes, size_t len);
KIVCSOCK_API int kivipc_state_register_notifier(kivipc_handle h,
                                                const char *state,
                                                kivipc_notifier fn,
                                                void *user);
KIVCSOCK_API int kivipc_state_register_notifier_with_wrapper(
    kivipc_handle h, const char *state, kivipc_wrapper wrapper,
    kivipc_fn function, void *context);
/* Removes the notifier of that state on that endpoint, whichever register
 * function made it; 0 also when there was none. */
KIVCSOCK_API int kivipc_state_unregister_notifier(kivipc_handle h,
                                                  const char *state);

/* Why a call of this thread was refused: the last error line that a call of
 * the host library or of libozsync made on this thread, as
 * "file:line function: reason" ("... no broker socket at PATH"), NUL-ended
 * and cut to cap in buf. The length of the whole line; 0 when this thread
 * has made none. Like errno, it is left as it was by calls that succeed and
 * by refusals of plain misuse (a NULL handle, a bad name: -EINVAL without a
 * line).
 *
 * Error lines go to syslog, or to stderr with the journal's priority prefix
 * ("<3>"): the environment variable KIVIPC_LOG chooses "syslog" or "stderr";
 * unset (or "auto"), stderr when it is the journal's stream (under systemd)
 * or when no syslog daemon listens on /dev/log, syslog otherwise. */
KIVCSOCK_API long kivipc_last_error(char *buf, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* KIVIPC_H */
