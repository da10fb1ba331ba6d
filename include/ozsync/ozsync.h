/* libozsync: publish and listen for the sync records of a device's WAN links.
 *
 * Conventions, stated once:
 * - Plain functions over plain records; the header is valid C99 and C++.
 * - A failure the library detects itself gives -1; results of the host
 *   services (kivipc.h) are passed through unchanged (negative on failure).
 *   The DSL and fiber refusal of an inconsistent state gives 1. Pointer
 *   results are NULL on failure.
 * - Records from <x>_sync_getcfg() and <x>_sync_clone() belong to the caller,
 *   who releases them with <x>_sync_free(). Strings inside records are copies
 *   owned by the record.
 * - A listener's record buffer belongs to the caller and must outlive the
 *   listener: every record received is copied into it on one of the host's
 *   dispatch threads, and its strings stay valid until the next record or
 *   the stop.
 * - A listener's callbacks run one at a time, in publication order; those
 *   of different listeners (another channel, port or endpoint) may run at
 *   the same time, so callbacks that share data lock it, and two listeners
 *   do not share a record buffer (the mobile channel's one buffer is
 *   locked, below).
 * - Value-to-text functions return static text, never NULL.
 * - The library starts no threads. It locks only while the trace ring is
 *   opened for the first time, while an ATA listen or stop handles its
 *   port's key name, and around the mobile channel's process-wide buffer
 *   and callback (see ozsync_listen_mobile). Callers serialise listen and
 *   stop for one endpoint.
 */
#ifndef OZSYNC_OZSYNC_H
#define OZSYNC_OZSYNC_H

#include <stdint.h>

#include <kivconfig.h>
#include <kivipc.h>

#if defined(__GNUC__)
#define OZSYNC_API __attribute__((visibility("default")))
#define OZSYNC_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define OZSYNC_API
#define OZSYNC_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sync states ---------------------------------------------------------- */

typedef int32_t ozsync_state;
enum {
  SYNC_UNKNOWN = 0,
  SYNC_OFF = 1,
  SYNC_SENSING = 2,
  SYNC_TRAINING = 3,
  SYNC_PROVISIONING = 4,
  SYNC_SHOWTIME = 5,
  SYNC_NO_SYNC = 6,
  SYNC_BAD_CABLE = 7
};

/* Named values of the records' enumerated members: the DSL and fiber line
 * standards (one numbering: ozsync_dsl_info.standard, dsl_sync.dsl_standard,
 * ozsync_fiber_info.standard, fiber_sync.fiber_standard), and the mobile
 * operating mode and radio technology (opmode, rat). Constants only: they
 * add nothing to the libraries' exports. */
enum {
  OZSYNC_DSL_UNKNOWN = 0,
  OZSYNC_DSL_ADSL = 1,
  OZSYNC_DSL_VDSL = 2,
  OZSYNC_DSL_GFAST = 3,
  OZSYNC_FIBER_UNKNOWN = 0,
  OZSYNC_FIBER_AON = 4,
  OZSYNC_FIBER_GPON = 5,
  OZSYNC_FIBER_XGSPON = 6
};
enum {
  OZSYNC_MOBILE_OPMODE_UNKNOWN = 0,
  OZSYNC_MOBILE_OPMODE_SERIAL = 1,
  OZSYNC_MOBILE_OPMODE_NET = 2,
  OZSYNC_MOBILE_OPMODE_VLAN = 3
};
/* 0 is a real technology; an undetermined one is 255. */
enum {
  OZSYNC_MOBILE_RAT_GSM = 0,
  OZSYNC_MOBILE_RAT_GSM_COMPACT = 1,
  OZSYNC_MOBILE_RAT_UMTS = 2,
  OZSYNC_MOBILE_RAT_GPRS = 3,
  OZSYNC_MOBILE_RAT_HSDPA = 4,
  OZSYNC_MOBILE_RAT_HSUPA = 5,
  OZSYNC_MOBILE_RAT_HSDPA_HSUPA = 6,
  OZSYNC_MOBILE_RAT_LTE = 7,
  OZSYNC_MOBILE_RAT_HSPA_PLUS = 8,
  OZSYNC_MOBILE_RAT_HSDPA_HSPA_PLUS = 9,
  OZSYNC_MOBILE_RAT_LTE_5GCN = 10,
  OZSYNC_MOBILE_RAT_5GCN = 11,
  OZSYNC_MOBILE_RAT_5G_SA = 12,
  OZSYNC_MOBILE_RAT_5G_NSA = 13,
  OZSYNC_MOBILE_RAT_UNKNOWN = 255
};

/* The channels, also the first argument of every listener callback. */
typedef enum sync_types {
  sync_type_invalid = 0,
  sync_type_ata = 1,
  sync_type_cable = 2,
  sync_type_wifi = 3,
  sync_type_dsl = 4,
  sync_type_fiber = 5,
  sync_type_mobile = 6,
  sync_type_meshwan = 7
} sync_types;

/* ---- Records ------------------------------------------------------------- */

/* Every rate, in the records and in the input records and arguments alike,
 * is in kbit/s (1000 bits per second): 100000 is 100 Mbit/s. In a record a
 * rate is below 2^32 on every target; the decoder refuses a larger one. */

typedef struct common_sync {
  ozsync_state sync_state;
  unsigned long sync_rate_ds;
  unsigned long sync_rate_us;
} common_sync;

typedef struct ata_sync {
  common_sync common;
  uint32_t nr;
  char *ifname;
} ata_sync;

typedef struct cable_sync {
  common_sync common;
  char *initstate;
  unsigned long extended_packet_length;
} cable_sync;

typedef struct wifi_sync {
  common_sync common;
  unsigned long rate_ds_avg;
  unsigned long rate_us_avg;
  int32_t quality;
  char *ifname;
} wifi_sync;

typedef struct dsl_sync {
  common_sync common;
  int32_t dsl_standard;
  unsigned long phy_rate_us;
  unsigned long phy_rate_ds;
} dsl_sync;

typedef struct fiber_sync {
  common_sync common;
  int32_t fiber_standard;
  uint32_t max_frame_size;
} fiber_sync;

typedef struct mobile_sync {
  common_sync common;
  int32_t opmode;
  int32_t rat;
  int32_t dp_count;
} mobile_sync;

typedef struct meshwan_sync {
  common_sync common;
} meshwan_sync;

/* ---- Schema -------------------------------------------------------------- */

/* One pointer-sized slot per channel structure, at its config_offset. */
typedef struct ozsync_states_config {
  void *ata_sync;
  void *cable_sync;
  void *wifi_sync;
  void *dsl_sync;
  void *fiber_sync;
  void *mobile_sync;
  void *meshwan_sync;
} ozsync_states_config;

/* Nine entries: common_sync, the seven channel structures in sync_types
 * order, and the end entry. */
OZSYNC_API extern const config_struct_desc OZSYNC_STATES_struct[9];
OZSYNC_API extern const config_struct_desc *OZSYNC_STATES_common_sync_struct;
OZSYNC_API extern const config_struct_desc *OZSYNC_STATES_ata_sync_struct;
OZSYNC_API extern const config_struct_desc *OZSYNC_STATES_cable_sync_struct;
OZSYNC_API extern const config_struct_desc *OZSYNC_STATES_wifi_sync_struct;
OZSYNC_API extern const config_struct_desc *OZSYNC_STATES_dsl_sync_struct;
OZSYNC_API extern const config_struct_desc *OZSYNC_STATES_fiber_sync_struct;
OZSYNC_API extern const config_struct_desc *OZSYNC_STATES_mobile_sync_struct;
OZSYNC_API extern const config_struct_desc *OZSYNC_STATES_meshwan_sync_struct;
OZSYNC_API extern const config_enum_entry OZSYNC_STATES_sync_types_enumdef[9];
OZSYNC_API extern const config_enum_entry *OZSYNC_STATES_sync_types_enum;
/* All zero at load; for outside programs, never touched by the library. */
OZSYNC_API extern ozsync_states_config OZSYNC_STATES_config;

/* ---- Typed accessors ----------------------------------------------------- */

/* The {function, context} pair of <x>_sync_register_with_cbdata(). */
typedef struct ozsync_cbdata {
  void (*function)(void *record, void *context);
  void *context;
} ozsync_cbdata;

/* The nine accessors of one channel structure T:
 *  T_getcfg                 a new record with the defaults, or NULL.
 *  T_free                   releases a record and its strings; NULL is fine.
 *                           The caller's variable keeps the old address.
 *  T_clone                  a deep copy; when copying fails, a new default
 *                           record (T_getcfg), never a partial copy.
 *  T_setcfg                 publishes the record under a state name: -1 when
 *                           it cannot be encoded (it does not fit 8192
 *                           bytes, or a string is longer than
 *                           CONFIG_STRING_MAX, 4096 bytes, which no reader
 *                           would accept), else the result of
 *                           kivipc_state_set(). The record stays the
 *                           caller's. Unsigned long members go out whole: a
 *                           value above 4294967295 (64-bit targets only)
 *                           makes a record that 32-bit targets refuse.
 *  T_register               fn(record) for every new value of the state.
 *  T_register_cbdata        fn(record, context) for every new value.
 *  T_unregister             removes a registration made by any of the three.
 *  T_register_with_cbdata   as T_register_cbdata with a pair allocated here:
 *                           on success *out receives it, to be handed to
 *                           T_unregister_with_cbdata; -1 for a NULL out or no
 *                           memory; on a negative registration result *out
 *                           keeps its value.
 *  T_unregister_with_cbdata unregisters; when that succeeds, releases *out
 *                           (when out is not NULL) and sets it to NULL. A
 *                           refused unregistration leaves the pair in *out,
 *                           since the notifier may still use it. The result
 *                           is the unregistration's.
 * A record handed to fn belongs to the library and is freed when fn returns.
 * Bytes that cannot be decoded reach fn as a new default record;
 * kivmeta_undecodable() (kivcsock/kivmeta.h), called from fn, tells it so. */
#define OZSYNC_DECLARE_ACCESSORS(T)                                           \
  OZSYNC_API T *T##_getcfg(void);                                             \
  OZSYNC_API void T##_free(T *record);                                        \
  OZSYNC_API T *T##_clone(const T *record);                                   \
  OZSYNC_API int T##_setcfg(kivipc_handle h, const char *state,               \
                            const T *record);                                 \
  OZSYNC_API int T##_register(kivipc_handle h, const char *state,             \
                              void (*fn)(T *record));                         \
  OZSYNC_API int T##_register_cbdata(kivipc_handle h, const char *state,      \
                                     void (*fn)(T *record, void *context),    \
                                     void *context);                          \
  OZSYNC_API int T##_unregister(kivipc_handle h, const char *state);          \
  OZSYNC_API int T##_register_with_cbdata(                                    \
      kivipc_handle h, const char *state,                                     \
      void (*fn)(T *record, void *context), ozsync_cbdata **out,              \
      void *context);                                                         \
  OZSYNC_API int T##_unregister_with_cbdata(kivipc_handle h,                  \
                                            const char *state,                \
                                            ozsync_cbdata **out);

OZSYNC_DECLARE_ACCESSORS(ata_sync)
OZSYNC_DECLARE_ACCESSORS(cable_sync)
OZSYNC_DECLARE_ACCESSORS(wifi_sync)
OZSYNC_DECLARE_ACCESSORS(dsl_sync)
OZSYNC_DECLARE_ACCESSORS(fiber_sync)
OZSYNC_DECLARE_ACCESSORS(mobile_sync)
OZSYNC_DECLARE_ACCESSORS(meshwan_sync)

/* A new zero-filled common_sync, released with the function below. */
OZSYNC_API common_sync *OZSYNC_STATES_common_sync_alloc(void);
/* Takes the address of the caller's pointer, which then holds NULL. */
OZSYNC_API void OZSYNC_STATES_common_sync_free(common_sync **record);

/* ---- Core ---------------------------------------------------------------- */

/* "unknown" .. "bad_cable"; "" (and a bug report) for any other value. */
OZSYNC_API const char *ozsync_state2str(ozsync_state state);
/* One line into the process-local trace ring "ozsync" (4096 bytes). */
OZSYNC_API void ozsync_log(const char *fmt, ...) OZSYNC_PRINTF(1, 2);
/* One line into the system error log, then the same line into the ring. */
OZSYNC_API void ozsync_log_err(const char *fmt, ...) OZSYNC_PRINTF(1, 2);
/* A new endpoint named "ozsync_<tag>_<pid>" (cut to KIVIPC_NAME_MAX) for one
 * publication; the caller destroys it. NULL when none can be made. */
OZSYNC_API kivipc_handle ozsync_transient_kivipc(const char *tag);

/* ---- Listener binding ---------------------------------------------------- */

/* Called after every new record: the channel, the record buffer, the
 * caller's context. */
typedef void (*ozsync_listen_cb)(sync_types type, void *record, void *context);

typedef kivipc_userdata_key ozsync_userdata_key;

/* One per channel and endpoint. */
typedef struct ozsync_listener {
  kivipc_handle endpoint;
  void *data; /* the caller's buffer, or storage */
  unsigned char storage[sizeof(wifi_sync)]; /* room for the largest record */
  ozsync_listen_cb callback;
  void *context;
} ozsync_listener;

/* A new listener attached to the endpoint under key (buffer NULL: it uses
 * its own storage). NULL when one is attached there already (with an error
 * line), on no memory or when the host refuses the attachment. Once attached
 * it belongs to the endpoint, which releases it through key->destructor. */
OZSYNC_API ozsync_listener *ozsync_listen_set_userdata(
    kivipc_handle endpoint, void *buffer, ozsync_listen_cb callback,
    void *context, ozsync_userdata_key *key);
/* The listener attached under key, or NULL. */
OZSYNC_API ozsync_listener *ozsync_listen_get_userdata(
    kivipc_handle endpoint, ozsync_userdata_key *key);
/* Detaches (and so releases) it: 0, or non-zero on failure. */
OZSYNC_API int ozsync_listen_unset_userdata(kivipc_handle endpoint,
                                            ozsync_userdata_key *key);

/* ---- Channels ------------------------------------------------------------ */

/* Every channel x has ozsync_notify_x (publish), ozsync_listen_x and
 * ozsync_listen_stop_x. Listen clears the caller's buffer (when not NULL),
 * binds one listener per endpoint and registers for the channel's state; it
 * gives -1 when the listener cannot be bound, else the registration result.
 * Stop unregisters first; once that has succeeded it releases the buffer's
 * strings and detaches the listener (which releases it). When the
 * unregistration is refused, stop leaves the listener and its buffer as
 * they were, since the notifier may still run; a later stop can succeed.
 * Its result is the unregistration's.
 * Publishing gives the result of <x>_sync_setcfg() (-1 when the record
 * cannot be encoded: a string longer than CONFIG_STRING_MAX, 4096 bytes, is
 * refused so), and -1 for input the channel refuses: a NULL input record or
 * string with one error line, an input version that Wi-Fi or mobile does
 * not know without any line. Every rate, and cable's packet length, is
 * published as its low 32 bits on every target, so that every target reads
 * what any publishes. The channels that take an input record accept a NULL
 * endpoint: a transient endpoint is made for the call. */

/* ATA: ports are published under STATE_ATA_SYNC_STATE<port>; ports 0..3 can
 * be listened for (-1 otherwise). */
OZSYNC_API int ozsync_notify_ata(kivipc_handle endpoint, uint32_t port,
                                 ozsync_state state, unsigned long rate_ds,
                                 unsigned long rate_us, const char *ifname);
OZSYNC_API int ozsync_listen_ata(kivipc_handle endpoint, uint32_t port,
                                 ata_sync *buffer, ozsync_listen_cb callback,
                                 void *context);
OZSYNC_API int ozsync_listen_stop_ata(kivipc_handle endpoint, uint32_t port);

OZSYNC_API int ozsync_notify_cable(kivipc_handle endpoint, ozsync_state state,
                                   unsigned long rate_ds, unsigned long rate_us,
                                   unsigned long pktlen, const char *initstate);
OZSYNC_API int ozsync_listen_cable(kivipc_handle endpoint, cable_sync *buffer,
                                   ozsync_listen_cb callback, void *context);
OZSYNC_API int ozsync_listen_stop_cable(kivipc_handle endpoint);

/* Wi-Fi input record, version 1; 28 bytes on a 32-bit target. */
typedef struct ozsync_wifi_info {
  int32_t version;
  unsigned long rate_ds;
  unsigned long rate_us;
  unsigned long rate_ds_avg;
  unsigned long rate_us_avg;
  int32_t quality;
  const char *ifname;
} ozsync_wifi_info;

OZSYNC_API int ozsync_notify_wifi(kivipc_handle endpoint, ozsync_state state,
                                  const ozsync_wifi_info *info);
OZSYNC_API int ozsync_listen_wifi(kivipc_handle endpoint, wifi_sync *buffer,
                                  ozsync_listen_cb callback, void *context);
OZSYNC_API int ozsync_listen_stop_wifi(kivipc_handle endpoint);

/* DSL input record, 48 bytes on every target. Rates are published as their
 * low 32 bits. Showtime with standard 0, and any state outside 0..7, is
 * refused with 1. */
typedef struct ozsync_dsl_info {
  int32_t version;
  int32_t standard;
  uint8_t reserved[8];
  uint64_t phy_rate_us;
  uint64_t phy_rate_ds;
  uint64_t rate_us;
  uint64_t rate_ds;
} ozsync_dsl_info;

OZSYNC_API int ozsync_notify_dsl(kivipc_handle endpoint, ozsync_state state,
                                 const ozsync_dsl_info *info);
OZSYNC_API int ozsync_listen_dsl(kivipc_handle endpoint, dsl_sync *buffer,
                                 ozsync_listen_cb callback, void *context);
OZSYNC_API int ozsync_listen_stop_dsl(kivipc_handle endpoint);
OZSYNC_API const char *ozsync_dsl_standard2str(int32_t standard);

/* Fiber input record. Below version 2 nothing after byte 23 is read and the
 * maximum frame size is 1514. Same consistency rule as DSL. */
typedef struct ozsync_fiber_info {
  int32_t version;
  int32_t standard;
  uint64_t rate_us;
  uint64_t rate_ds;
  uint32_t max_frame_size;
} ozsync_fiber_info;

OZSYNC_API int ozsync_notify_fiber(kivipc_handle endpoint, ozsync_state state,
                                   const ozsync_fiber_info *info);
OZSYNC_API int ozsync_listen_fiber(kivipc_handle endpoint, fiber_sync *buffer,
                                   ozsync_listen_cb callback, void *context);
OZSYNC_API int ozsync_listen_stop_fiber(kivipc_handle endpoint);
OZSYNC_API const char *ozsync_fiber_standard2str(int32_t standard);

/* Mobile input record, version 1 only. */
typedef struct ozsync_mobile_info {
  int32_t version;
  int32_t opmode;
  int32_t rat;
  uint8_t reserved[4];
  uint64_t rate_ds;
  uint64_t rate_us;
  int32_t max_cnt;
} ozsync_mobile_info;

OZSYNC_API int ozsync_notify_mobile(kivipc_handle endpoint, ozsync_state state,
                                    const ozsync_mobile_info *info);
/* The mobile channel keeps one process-wide buffer and callback: the last
 * listen call decides them for every endpoint; each registration keeps its
 * own context. Its callbacks run one at a time under a lock of the channel
 * that listen and stop take too: a listen never clears a buffer that a
 * delivery is writing, and a buffer is not touched again once the next
 * listen, or the stop of the endpoint that listened with it, has returned.
 * After that stop the other endpoints' callbacks get each record as decoded,
 * valid during the call. A refused stop changes nothing. A mobile callback
 * may listen and stop, but must not wait for a mobile delivery running on
 * another thread: stopping another endpoint's listener waits for its
 * deliveries, which may be waiting for the lock (refused after the host's
 * wait bound). */
OZSYNC_API int ozsync_listen_mobile(kivipc_handle endpoint,
                                    mobile_sync *buffer,
                                    ozsync_listen_cb callback, void *context);
OZSYNC_API int ozsync_listen_stop_mobile(kivipc_handle endpoint);
OZSYNC_API const char *ozsync_mobile_opmode2str(int32_t opmode);
OZSYNC_API const char *ozsync_mobile_rat2str(int32_t rat);

OZSYNC_API int ozsync_notify_meshwan(kivipc_handle endpoint, ozsync_state state,
                                     uint32_t rate_ds, uint32_t rate_us);
OZSYNC_API int ozsync_listen_meshwan(kivipc_handle endpoint,
                                     meshwan_sync *buffer,
                                     ozsync_listen_cb callback, void *context);
OZSYNC_API int ozsync_listen_stop_meshwan(kivipc_handle endpoint);

#ifdef __cplusplus
}
#endif

#endif /* OZSYNC_OZSYNC_H */
