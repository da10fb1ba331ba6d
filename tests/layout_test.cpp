// The byte layout of the interface, checked when this file compiles.
//
// Outside programs link against the records, the descriptors and the exported
// data objects, so their layout is part of the ABI. Each table below lists a
// structure's fields in order with their offset on the 32-bit target and
// their width, W for a pointer or an unsigned long. On a 32-bit target the
// offsets and sizes are pinned to those numbers. On a 64-bit target W is 8 and
// the offsets move, but the widths still hold and the fields keep their order,
// with no padding beyond what alignment asks. The input records made of
// fixed-width fields only keep their offsets on every target.
//
// The program runs no case: a layout that moved fails the build.
#include <cstddef>

#include "ozsync/ozsync.h"

namespace {

constexpr bool k32 = sizeof(void *) == 4;
constexpr size_t W = sizeof(void *);
static_assert(sizeof(unsigned long) == W, "unsigned long is as wide as a pointer");
constexpr size_t kCommonSize = sizeof(common_sync);

struct Field {
  size_t offset, size, align;
};

#define OZSYNC_FIELD(T, m, off, width) \
  Field{offsetof(T, m), sizeof(T::m), alignof(decltype(T::m))},

// The width on every target; the offset on the 32-bit target only, or on all.
#define OZSYNC_PIN32(T, m, off, width)                                     \
  static_assert(!k32 || offsetof(T, m) == (off), #T "." #m " has moved"); \
  static_assert(sizeof(T::m) == (width), #T "." #m " has changed width");
#define OZSYNC_PIN(T, m, off, width)                              \
  static_assert(offsetof(T, m) == (off), #T "." #m " has moved"); \
  static_assert(sizeof(T::m) == (width), #T "." #m " has changed width");

// The fields in the order given, each at the first offset its alignment
// allows after the one before, and the structure no longer than alignment
// makes it.
template <class T, size_t N>
constexpr bool in_order(const Field (&fields)[N]) {
  size_t end = 0;
  for (const Field &f : fields) {
    if (f.offset != (end + f.align - 1) / f.align * f.align) return false;
    end = f.offset + f.size;
  }
  return sizeof(T) >= end && sizeof(T) - end < alignof(T);
}

#define OZSYNC_LAYOUT32(LIST, T, size32)                                \
  LIST(OZSYNC_PIN32)                                                    \
  static_assert(!k32 || sizeof(T) == (size32), #T " has changed size"); \
  static_assert(in_order<T>({LIST(OZSYNC_FIELD)}), #T " fields out of order");
// No size here: the trailing padding follows the alignment of the 64-bit
// fields, which is 4 on i386 and 8 elsewhere.
#define OZSYNC_LAYOUT(LIST, T) \
  LIST(OZSYNC_PIN)             \
  static_assert(in_order<T>({LIST(OZSYNC_FIELD)}), #T " fields out of order");

// ---- Records -----------------------------------------------------------------

#define COMMON_SYNC(X)               \
  X(common_sync, sync_state, 0, 4)   \
  X(common_sync, sync_rate_ds, 4, W) \
  X(common_sync, sync_rate_us, 8, W)
OZSYNC_LAYOUT32(COMMON_SYNC, common_sync, 12)

#define ATA_SYNC(X)                   \
  X(ata_sync, common, 0, kCommonSize) \
  X(ata_sync, nr, 12, 4)              \
  X(ata_sync, ifname, 16, W)
OZSYNC_LAYOUT32(ATA_SYNC, ata_sync, 20)

#define CABLE_SYNC(X)                   \
  X(cable_sync, common, 0, kCommonSize) \
  X(cable_sync, initstate, 12, W)       \
  X(cable_sync, extended_packet_length, 16, W)
OZSYNC_LAYOUT32(CABLE_SYNC, cable_sync, 20)

#define WIFI_SYNC(X)                   \
  X(wifi_sync, common, 0, kCommonSize) \
  X(wifi_sync, rate_ds_avg, 12, W)     \
  X(wifi_sync, rate_us_avg, 16, W)     \
  X(wifi_sync, quality, 20, 4)         \
  X(wifi_sync, ifname, 24, W)
OZSYNC_LAYOUT32(WIFI_SYNC, wifi_sync, 28)

#define DSL_SYNC(X)                   \
  X(dsl_sync, common, 0, kCommonSize) \
  X(dsl_sync, dsl_standard, 12, 4)    \
  X(dsl_sync, phy_rate_us, 16, W)     \
  X(dsl_sync, phy_rate_ds, 20, W)
OZSYNC_LAYOUT32(DSL_SYNC, dsl_sync, 24)

#define FIBER_SYNC(X)                   \
  X(fiber_sync, common, 0, kCommonSize) \
  X(fiber_sync, fiber_standard, 12, 4)  \
  X(fiber_sync, max_frame_size, 16, 4)
OZSYNC_LAYOUT32(FIBER_SYNC, fiber_sync, 20)

#define MOBILE_SYNC(X)                   \
  X(mobile_sync, common, 0, kCommonSize) \
  X(mobile_sync, opmode, 12, 4)          \
  X(mobile_sync, rat, 16, 4)             \
  X(mobile_sync, dp_count, 20, 4)
OZSYNC_LAYOUT32(MOBILE_SYNC, mobile_sync, 24)

#define MESHWAN_SYNC(X) X(meshwan_sync, common, 0, kCommonSize)
OZSYNC_LAYOUT32(MESHWAN_SYNC, meshwan_sync, 12)

// A listener's own storage (as wide as the Wi-Fi record, below) takes a
// record of any channel.
template <class... T>
constexpr bool fit_storage() {
  return ((sizeof(T) <= sizeof(ozsync_listener::storage)) && ...);
}
static_assert(fit_storage<ata_sync, cable_sync, wifi_sync, dsl_sync, fiber_sync,
                          mobile_sync, meshwan_sync>());

// ---- Schema descriptors: sixteen words ---------------------------------------

#define STRUCT_DESC(X)                        \
  X(config_struct_desc, name, 0, W)           \
  X(config_struct_desc, kind, 4, 4)           \
  X(config_struct_desc, members, 8, W)        \
  X(config_struct_desc, reserved3, 12, 12)    \
  X(config_struct_desc, size, 24, 4)          \
  X(config_struct_desc, reserved7, 28, 8)     \
  X(config_struct_desc, config_offset, 36, 4) \
  X(config_struct_desc, reserved10, 40, 24)
OZSYNC_LAYOUT32(STRUCT_DESC, config_struct_desc, 64)

#define MEMBER_DESC(X)                     \
  X(config_member_desc, name, 0, W)        \
  X(config_member_desc, type, 4, 4)        \
  X(config_member_desc, struct_name, 8, W) \
  X(config_member_desc, reserved3, 12, 8)  \
  X(config_member_desc, offset, 20, 4)     \
  X(config_member_desc, size, 24, 4)       \
  X(config_member_desc, flags, 28, 4)      \
  X(config_member_desc, reserved8, 32, 32)
OZSYNC_LAYOUT32(MEMBER_DESC, config_member_desc, 64)

#define ENUM_ENTRY(X)              \
  X(config_enum_entry, name, 0, W) \
  X(config_enum_entry, value, 4, 4)
OZSYNC_LAYOUT32(ENUM_ENTRY, config_enum_entry, 8)

// ---- Exported data objects ---------------------------------------------------

static_assert(!k32 || sizeof(OZSYNC_STATES_struct) == 576);
static_assert(sizeof(OZSYNC_STATES_struct) == 9 * sizeof(config_struct_desc));
static_assert(!k32 || sizeof(OZSYNC_STATES_sync_types_enumdef) == 72);
static_assert(sizeof(OZSYNC_STATES_sync_types_enumdef) == 9 * sizeof(config_enum_entry));

// Seven pointer-sized slots, slot n-1 for sync type n.
#define STATES_CONFIG(X)                      \
  X(ozsync_states_config, ata_sync, 0, W)     \
  X(ozsync_states_config, cable_sync, 4, W)   \
  X(ozsync_states_config, wifi_sync, 8, W)    \
  X(ozsync_states_config, dsl_sync, 12, W)    \
  X(ozsync_states_config, fiber_sync, 16, W)  \
  X(ozsync_states_config, mobile_sync, 20, W) \
  X(ozsync_states_config, meshwan_sync, 24, W)
OZSYNC_LAYOUT32(STATES_CONFIG, ozsync_states_config, 28)
static_assert(sizeof(OZSYNC_STATES_config) == sizeof(ozsync_states_config));

// ---- Listener binding and accessors ------------------------------------------

#define LISTENER(X)                                 \
  X(ozsync_listener, endpoint, 0, W)                \
  X(ozsync_listener, data, 4, W)                    \
  X(ozsync_listener, storage, 8, sizeof(wifi_sync)) \
  X(ozsync_listener, callback, 36, W)               \
  X(ozsync_listener, context, 40, W)
OZSYNC_LAYOUT32(LISTENER, ozsync_listener, 44)

#define USERDATA_KEY(X)                  \
  X(ozsync_userdata_key, name, 0, W)     \
  X(ozsync_userdata_key, reserved, 4, 4) \
  X(ozsync_userdata_key, destructor, 8, W)
OZSYNC_LAYOUT32(USERDATA_KEY, ozsync_userdata_key, 12)

#define CBDATA(X)                  \
  X(ozsync_cbdata, function, 0, W) \
  X(ozsync_cbdata, context, 4, W)
OZSYNC_LAYOUT32(CBDATA, ozsync_cbdata, 8)

// The host hands a wrapper its pair in the same layout as ozsync_cbdata.
static_assert(sizeof(kivipc_pair) == sizeof(ozsync_cbdata) &&
              offsetof(kivipc_pair, context) == offsetof(ozsync_cbdata, context));

// ---- Input records -----------------------------------------------------------

#define WIFI_INFO(X)                      \
  X(ozsync_wifi_info, version, 0, 4)      \
  X(ozsync_wifi_info, rate_ds, 4, W)      \
  X(ozsync_wifi_info, rate_us, 8, W)      \
  X(ozsync_wifi_info, rate_ds_avg, 12, W) \
  X(ozsync_wifi_info, rate_us_avg, 16, W) \
  X(ozsync_wifi_info, quality, 20, 4)     \
  X(ozsync_wifi_info, ifname, 24, W)
OZSYNC_LAYOUT32(WIFI_INFO, ozsync_wifi_info, 28)

// Past `version`, the Wi-Fi input has the members of wifi_sync at the same
// positions, on every target.
constexpr size_t kCommon = offsetof(wifi_sync, common);
static_assert(offsetof(ozsync_wifi_info, rate_ds) ==
              kCommon + offsetof(common_sync, sync_rate_ds));
static_assert(offsetof(ozsync_wifi_info, rate_us) ==
              kCommon + offsetof(common_sync, sync_rate_us));
static_assert(offsetof(ozsync_wifi_info, rate_ds_avg) == offsetof(wifi_sync, rate_ds_avg));
static_assert(offsetof(ozsync_wifi_info, rate_us_avg) == offsetof(wifi_sync, rate_us_avg));
static_assert(offsetof(ozsync_wifi_info, quality) == offsetof(wifi_sync, quality));
static_assert(offsetof(ozsync_wifi_info, ifname) == offsetof(wifi_sync, ifname));
static_assert(sizeof(ozsync_wifi_info) == sizeof(wifi_sync));

// The 64-bit rates sit on 8-byte boundaries even where the ABI aligns them
// to 4 (i386), so these records are the same on every target.
#define DSL_INFO(X)                      \
  X(ozsync_dsl_info, version, 0, 4)      \
  X(ozsync_dsl_info, standard, 4, 4)     \
  X(ozsync_dsl_info, reserved, 8, 8)     \
  X(ozsync_dsl_info, phy_rate_us, 16, 8) \
  X(ozsync_dsl_info, phy_rate_ds, 24, 8) \
  X(ozsync_dsl_info, rate_us, 32, 8)     \
  X(ozsync_dsl_info, rate_ds, 40, 8)
OZSYNC_LAYOUT(DSL_INFO, ozsync_dsl_info)
static_assert(sizeof(ozsync_dsl_info) == 48);

#define FIBER_INFO(X)                  \
  X(ozsync_fiber_info, version, 0, 4)  \
  X(ozsync_fiber_info, standard, 4, 4) \
  X(ozsync_fiber_info, rate_us, 8, 8)  \
  X(ozsync_fiber_info, rate_ds, 16, 8) \
  X(ozsync_fiber_info, max_frame_size, 24, 4)
OZSYNC_LAYOUT(FIBER_INFO, ozsync_fiber_info)

#define MOBILE_INFO(X)                   \
  X(ozsync_mobile_info, version, 0, 4)   \
  X(ozsync_mobile_info, opmode, 4, 4)    \
  X(ozsync_mobile_info, rat, 8, 4)       \
  X(ozsync_mobile_info, reserved, 12, 4) \
  X(ozsync_mobile_info, rate_ds, 16, 8)  \
  X(ozsync_mobile_info, rate_us, 24, 8)  \
  X(ozsync_mobile_info, max_cnt, 32, 4)
OZSYNC_LAYOUT(MOBILE_INFO, ozsync_mobile_info)

}  // namespace
