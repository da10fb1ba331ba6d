// The schema of the sync records and the typed accessors of the seven
// channel structures.
//
// The tables are constant-initialised data: nothing runs at load time. The
// accessors are written once, as the Family template, and stamped out per
// structure by OZSYNC_FAMILY at the end of the file.
#include <cstddef>

#include <kivslab.h>
#include <ozsync/ozsync.h>

namespace {

// Describes the memory layout of the sync records in constant tables and gives each channel record
// the same set of C accessors on top of them. A member table feeds one entry of
// OZSYNC_STATES_struct, and the position of that entry is the index by which a Family instance
// finds its descriptor. Incoming bytes are decoded, or replaced by defaults, passed to the user's
// function and freed when it returns; outgoing records are encoded by setcfg and handed to the
// state service. The sync_type values, the order of the table and the OZSYNC_FAMILY lines must
// therefore change together.
constexpr const char kCommonSync[] = "common_sync";

// One member descriptor; offset and size are those of the record as compiled.
#define OZSYNC_MEMBER(T, m, code)                                           \
  config_member_desc {                                                      \
    #m, code, nullptr, {0, 0}, static_cast<uint32_t>(offsetof(T, m)),       \
        static_cast<uint32_t>(sizeof(T::m)), CONFIG_MEMBER_FLAGS, {}        \
  }
// The nested common_sync at the start of every channel record.
#define OZSYNC_COMMON(T)                                                    \
  config_member_desc {                                                      \
    "common", CONFIG_TYPE_STRUCT, kCommonSync, {0, 0},                      \
        static_cast<uint32_t>(offsetof(T, common)),                         \
        static_cast<uint32_t>(sizeof(T::common)), CONFIG_MEMBER_FLAGS, {}   \
  }
// Value-initialised, so its name is null. It closes each member table, because the structure
// descriptor gets a pointer to the table but no count of its rows.
constexpr config_member_desc kEnd{};

// Offset and size follow the header by themselves, but the type code is written by hand: when a
// field changes its C type, its row here has to be changed too.
constexpr config_member_desc common_sync_members[] = {
    OZSYNC_MEMBER(common_sync, sync_state, CONFIG_TYPE_INT),
    OZSYNC_MEMBER(common_sync, sync_rate_ds, CONFIG_TYPE_ULONG),
    OZSYNC_MEMBER(common_sync, sync_rate_us, CONFIG_TYPE_ULONG),
    kEnd,
};

// The table's name matters: OZSYNC_NAMED_STRUCT pastes "_members" onto the structure's name to
// find it.
constexpr config_member_desc ata_sync_members[] = {
    OZSYNC_COMMON(ata_sync),
    OZSYNC_MEMBER(ata_sync, nr, CONFIG_TYPE_UINT),
    OZSYNC_MEMBER(ata_sync, ifname, CONFIG_TYPE_STRING),
    kEnd,
};

constexpr config_member_desc cable_sync_members[] = {
    OZSYNC_COMMON(cable_sync),
    OZSYNC_MEMBER(cable_sync, initstate, CONFIG_TYPE_STRING),
    OZSYNC_MEMBER(cable_sync, extended_packet_length, CONFIG_TYPE_ULONG),
    kEnd,
};

// ozsync_notify_wifi puts a slab_dstrdup copy into ifname, or null when that copy fails, so a
// string member can be null in a record that is encoded.
constexpr config_member_desc wifi_sync_members[] = {
    OZSYNC_COMMON(wifi_sync),
    OZSYNC_MEMBER(wifi_sync, rate_ds_avg, CONFIG_TYPE_ULONG),
    OZSYNC_MEMBER(wifi_sync, rate_us_avg, CONFIG_TYPE_ULONG),
    OZSYNC_MEMBER(wifi_sync, quality, CONFIG_TYPE_INT),
    OZSYNC_MEMBER(wifi_sync, ifname, CONFIG_TYPE_STRING),
    kEnd,
};

// phy_rate_us comes before phy_rate_ds here, the reverse of the pair in common_sync. Each row
// takes its offset by field name, so the order of rows does not decide which field a row refers
// to.
constexpr config_member_desc dsl_sync_members[] = {
    OZSYNC_COMMON(dsl_sync),
    OZSYNC_MEMBER(dsl_sync, dsl_standard, CONFIG_TYPE_INT),
    OZSYNC_MEMBER(dsl_sync, phy_rate_us, CONFIG_TYPE_ULONG),
    OZSYNC_MEMBER(dsl_sync, phy_rate_ds, CONFIG_TYPE_ULONG),
    kEnd,
};

constexpr config_member_desc fiber_sync_members[] = {
    OZSYNC_COMMON(fiber_sync),
    OZSYNC_MEMBER(fiber_sync, fiber_standard, CONFIG_TYPE_INT),
    OZSYNC_MEMBER(fiber_sync, max_frame_size, CONFIG_TYPE_UINT),
    kEnd,
};

constexpr config_member_desc mobile_sync_members[] = {
    OZSYNC_COMMON(mobile_sync),
    OZSYNC_MEMBER(mobile_sync, opmode, CONFIG_TYPE_INT),
    OZSYNC_MEMBER(mobile_sync, rat, CONFIG_TYPE_INT),
    OZSYNC_MEMBER(mobile_sync, dp_count, CONFIG_TYPE_INT),
    kEnd,
};

// This channel adds nothing to the nested record, yet it keeps a structure of its own so that it
// gets an entry, an index and accessors like the others.
constexpr config_member_desc meshwan_sync_members[] = {
    OZSYNC_COMMON(meshwan_sync),
    kEnd,
};

#undef OZSYNC_MEMBER
#undef OZSYNC_COMMON

// A structure descriptor; channel structures have a slot in the config object.
#define OZSYNC_STRUCT(T, kind, slot) OZSYNC_NAMED_STRUCT(#T, T, kind, slot)
// The name is a separate argument so that common_sync can pass kCommonSync, the text its nesting
// members refer to, while OZSYNC_STRUCT passes the type's own spelling.
#define OZSYNC_NAMED_STRUCT(name, T, kind, slot)                            \
  config_struct_desc {                                                      \
    name, kind, T##_members, {0, 0, 0}, static_cast<uint32_t>(sizeof(T)),     \
        {0, 0}, static_cast<uint32_t>(slot), {}                             \
  }
// The slot is the offset of a member of ozsync_states_config that has the same name as the type,
// so a new channel needs a member of that name there.
#define OZSYNC_CHANNEL(T)                                                   \
  OZSYNC_STRUCT(T, CONFIG_KIND_STATE, offsetof(ozsync_states_config, T))

}  // namespace

extern "C" {

// Nine entries: common_sync at 0, the seven channels, and an end entry with a null name. The sync
// types start at 1 with ATA, so each channel sits at the index equal to its type; wifi_sync, for
// instance, is entry 3. Moving a row would give an accessor another structure's descriptor.
constinit const config_struct_desc OZSYNC_STATES_struct[9] = {
    // The nested members name it by the same text.
    OZSYNC_NAMED_STRUCT(kCommonSync, common_sync, CONFIG_KIND_PLAIN, 0),
    OZSYNC_CHANNEL(ata_sync),
    OZSYNC_CHANNEL(cable_sync),
    OZSYNC_CHANNEL(wifi_sync),
    OZSYNC_CHANNEL(dsl_sync),
    OZSYNC_CHANNEL(fiber_sync),
    OZSYNC_CHANNEL(mobile_sync),
    OZSYNC_CHANNEL(meshwan_sync),
    config_struct_desc{nullptr, CONFIG_KIND_END, nullptr, {}, 0, {}, 0, {}},
};

#undef OZSYNC_STRUCT
#undef OZSYNC_NAMED_STRUCT
#undef OZSYNC_CHANNEL

// The descriptor is const but the pointer is a variable with an address of its own; a channel such
// as kWifi in ozsync/wifi.cpp stores that address instead of the descriptor's.
constinit const config_struct_desc *OZSYNC_STATES_common_sync_struct =
    &OZSYNC_STATES_struct[0];
// The channel pointers index by sync type, so they rely on the row order of the table above.
constinit const config_struct_desc *OZSYNC_STATES_ata_sync_struct =
    &OZSYNC_STATES_struct[sync_type_ata];
constinit const config_struct_desc *OZSYNC_STATES_cable_sync_struct =
    &OZSYNC_STATES_struct[sync_type_cable];
constinit const config_struct_desc *OZSYNC_STATES_wifi_sync_struct =
    &OZSYNC_STATES_struct[sync_type_wifi];
constinit const config_struct_desc *OZSYNC_STATES_dsl_sync_struct =
    &OZSYNC_STATES_struct[sync_type_dsl];
constinit const config_struct_desc *OZSYNC_STATES_fiber_sync_struct =
    &OZSYNC_STATES_struct[sync_type_fiber];
constinit const config_struct_desc *OZSYNC_STATES_mobile_sync_struct =
    &OZSYNC_STATES_struct[sync_type_mobile];
constinit const config_struct_desc *OZSYNC_STATES_meshwan_sync_struct =
    &OZSYNC_STATES_struct[sync_type_meshwan];

// Eight named values and a closing entry with a null name make nine. One more row without a larger
// bound does not compile.
constinit const config_enum_entry OZSYNC_STATES_sync_types_enumdef[9] = {
    {"sync_type_invalid", sync_type_invalid},
    {"sync_type_ata", sync_type_ata},
    {"sync_type_cable", sync_type_cable},
    {"sync_type_wifi", sync_type_wifi},
    {"sync_type_dsl", sync_type_dsl},
    {"sync_type_fiber", sync_type_fiber},
    {"sync_type_mobile", sync_type_mobile},
    {"sync_type_meshwan", sync_type_meshwan},
    {nullptr, 0},
};
constinit const config_enum_entry *OZSYNC_STATES_sync_types_enum =
    OZSYNC_STATES_sync_types_enumdef;

// Zero-initialised. The slot in each channel descriptor is an offset into this type; the accessors
// below work on records of their own and leave this object alone.
constinit ozsync_states_config OZSYNC_STATES_config = {};

}  // extern "C"

namespace {

// The accessors of the channel structure T, entry Index of the list. The
// user functions travel through the host as generic pointers and are cast
// back to their own type before they are called.
template <int Index, typename T>
struct Family {
  using Fn = void (*)(T *);
  using CbFn = void (*)(T *, void *);

  static const config_struct_desc *desc() {
    return &OZSYNC_STATES_struct[Index];
  }

  // Makes a record with default values that the caller owns and releases with free, or gives null
  // when memory runs out. The whole table goes along with the entry because the nested common
  // member refers to its structure by name.
  static T *getcfg() {
    return static_cast<T *>(config_getstruct(OZSYNC_STATES_struct, desc()));
  }

  // Bytes that cannot be decoded still reach the user function, as defaults.
  static T *decode_or_default(const void *bytes, size_t len) {
    // Null here means the bytes were refused. The fallback can be null as well, so callers still
    // have to check the result.
    void *r = config_buf2struct(bytes, len, OZSYNC_STATES_struct, desc());
    return r ? static_cast<T *>(r) : getcfg();
  }

  // The record comes in by value, so config_freestruct clears this parameter and the caller's own
  // variable keeps its old, now dangling, value. Null is accepted.
  static void free(T *record) { config_freestruct(desc(), &record); }

  // Used by register_plain, where user is the user function itself. It returns 0 even when no
  // record could be made, so the host sees no error from it.
  static int notifier(kivipc_handle, const char *, const void *bytes,
                      size_t len, void *user) {
    T *record = decode_or_default(bytes, len);
    if (!record) return 0;
    // The record is freed right after this call, so a user function that wants to keep it has to
    // clone it.
    if (user) reinterpret_cast<Fn>(user)(record);
    free(record);
    return 0;
  }

  // Shared by the two notifiers that carry a context; they differ in where the function and the
  // context are kept.
  static void call_pair(const void *bytes, size_t len, void (*fn)(void),
                        void *context) {
    T *record = decode_or_default(bytes, len);
    if (!record) return;
    // Calling through a function pointer of the wrong type is undefined, so the generic pointer is
    // turned back into exactly the type that was registered.
    if (fn) reinterpret_cast<CbFn>(fn)(record, context);
    free(record);
  }

  // For register_cbdata: the host supplies the pair, so there is nothing here for the library to
  // allocate or release.
  static int notifier_cbdata(kivipc_handle, const char *, const void *bytes,
                             size_t len, const kivipc_pair *pair) {
    call_pair(bytes, len, pair->function, pair->context);
    return 0;
  }

  // For register_with_cbdata: user is the ozsync_cbdata allocated there, which must outlive the
  // registration because it is read on each delivery.
  static int notifier_with_cbdata(kivipc_handle, const char *,
                                  const void *bytes, size_t len, void *user) {
    auto *cb = static_cast<ozsync_cbdata *>(user);
    call_pair(bytes, len, reinterpret_cast<void (*)(void)>(cb->function),
              cb->context);
    return 0;
  }

  // A failed copy is released and replaced by defaults, never handed out.
  static T *clone(const T *record) {
    void *dst = nullptr;
    // config_copystruct takes the address of a source pointer, so it gets a local one and cannot
    // change the caller's.
    void *src = const_cast<T *>(record);
    if (config_copystruct(desc(), &src, &dst) == 0) return static_cast<T *>(dst);
    // dst may be null or partly filled at this point; free takes both.
    free(static_cast<T *>(dst));
    return getcfg();
  }

  static int setcfg(kivipc_handle h, const char *state, const T *record) {
    unsigned char buf[8192];
    // The encoded record has to fit the stack buffer. An encoder error such as -ENOSPC becomes -1
    // below, before anything is published; otherwise the service's own result is returned
    // unchanged, positive values included.
    int n = config_struct2buf(record, buf, sizeof buf, OZSYNC_STATES_struct,
                              desc());
    if (n < 0) return -1;
    return kivipc_state_set(h, state, buf, static_cast<size_t>(n));
  }

  static int register_plain(kivipc_handle h, const char *state, Fn fn) {
    return kivipc_state_register_notifier(h, state, notifier,
                                          reinterpret_cast<void *>(fn));
  }

  // The host keeps fn and context together and hands them to notifier_cbdata as a pair.
  static int register_cbdata(kivipc_handle h, const char *state, CbFn fn,
                             void *context) {
    return kivipc_state_register_notifier_with_wrapper(
        h, state, notifier_cbdata, reinterpret_cast<kivipc_fn>(fn), context);
  }

  // Removes by handle and state, whichever register function was used. It does not release a pair
  // made by register_with_cbdata; that stays with the caller.
  static int unregister(kivipc_handle h, const char *state) {
    return kivipc_state_unregister_notifier(h, state);
  }

  static int register_with_cbdata(kivipc_handle h, const char *state, CbFn fn,
                                  ozsync_cbdata **out, void *context) {
    // Refused before anything is allocated: without out the caller could not get at the pair to
    // release it.
    if (!out) return -1;
    auto *cb = static_cast<ozsync_cbdata *>(
        slab_dmalloc(sizeof(ozsync_cbdata), __FILE__, __LINE__));
    if (!cb) return -1;
    // Both fields are set before registering, since a retained value may be delivered before the
    // register call returns.
    cb->function = reinterpret_cast<void (*)(void *, void *)>(fn);
    cb->context = context;
    int r = kivipc_state_register_notifier(h, state, notifier_with_cbdata, cb);
    // Negative results alone are failures: -7 releases the pair and leaves *out untouched, while 4
    // counts as success and hands the pair over.
    if (r < 0) {
      slab_cbcontext_free(cb, __FILE__, __LINE__);
      return r;
    }
    *out = cb;
    return r;
  }

  // Unregistering first means no notification can reach the pair after it
  // is released. A refused unregistration may leave the notifier running,
  // so the pair then stays, and *out with it.
  static int unregister_with_cbdata(kivipc_handle h, const char *state,
                                    ozsync_cbdata **out) {
    int r = kivipc_state_unregister_notifier(h, state);
    // With a null out the registration still ends, but no pair is released.
    if (r >= 0 && out) {
      slab_cbcontext_free(*out, __FILE__, __LINE__);
      *out = nullptr;
    }
    return r;
  }
};

}  // namespace

// Templates cannot have C linkage, so this wraps each Family function in an extern "C" one, nine
// for each structure.
#define OZSYNC_FAMILY(T, index)                                              \
  extern "C" {                                                               \
  T *T##_getcfg(void) { return Family<index, T>::getcfg(); }                 \
  void T##_free(T *record) { Family<index, T>::free(record); }               \
  T *T##_clone(const T *record) { return Family<index, T>::clone(record); }  \
  int T##_setcfg(kivipc_handle h, const char *state, const T *record) {      \
    return Family<index, T>::setcfg(h, state, record);                       \
  }                                                                          \
  int T##_register(kivipc_handle h, const char *state, void (*fn)(T *)) {    \
    return Family<index, T>::register_plain(h, state, fn);                   \
  }                                                                          \
  int T##_register_cbdata(kivipc_handle h, const char *state,                \
                          void (*fn)(T *, void *), void *context) {          \
    return Family<index, T>::register_cbdata(h, state, fn, context);         \
  }                                                                          \
  int T##_unregister(kivipc_handle h, const char *state) {                   \
    return Family<index, T>::unregister(h, state);                           \
  }                                                                          \
  int T##_register_with_cbdata(kivipc_handle h, const char *state,           \
                               void (*fn)(T *, void *), ozsync_cbdata **out, \
                               void *context) {                              \
    return Family<index, T>::register_with_cbdata(h, state, fn, out,         \
                                                  context);                  \
  }                                                                          \
  int T##_unregister_with_cbdata(kivipc_handle h, const char *state,         \
                                 ozsync_cbdata **out) {                      \
    return Family<index, T>::unregister_with_cbdata(h, state, out);          \
  }                                                                          \
  }

// The compiler does not check that type and index belong together: cable_sync with sync_type_wifi
// would build and then treat cable records by wifi's layout.
OZSYNC_FAMILY(ata_sync, sync_type_ata)
OZSYNC_FAMILY(cable_sync, sync_type_cable)
OZSYNC_FAMILY(wifi_sync, sync_type_wifi)
OZSYNC_FAMILY(dsl_sync, sync_type_dsl)
OZSYNC_FAMILY(fiber_sync, sync_type_fiber)
OZSYNC_FAMILY(mobile_sync, sync_type_mobile)
OZSYNC_FAMILY(meshwan_sync, sync_type_meshwan)

#undef OZSYNC_FAMILY

extern "C" {

// common_sync is no channel and has no Family, so it gets just this pair of functions.
common_sync *OZSYNC_STATES_common_sync_alloc(void) {
  return static_cast<common_sync *>(
      config_allocstruct(&OZSYNC_STATES_struct[0]));
}

// Takes the address of the caller's pointer and leaves it null, unlike the channels' free
// functions; a second call on the same variable does nothing.
void OZSYNC_STATES_common_sync_free(common_sync **record) {
  config_freestruct(&OZSYNC_STATES_struct[0], record);
}

}  // extern "C"
