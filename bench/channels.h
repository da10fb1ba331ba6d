// The seven channels as one table, each publishing a representative record
// through its own notify. Every record carries the run and the sequence
// number in its common rates (downstream, upstream), so a listener can tell
// which publication it is hearing.
#pragma once

#include <ozsync/ozsync.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Room for a record of any channel.
union Buffer {
  ata_sync ata;
  cable_sync cable;
  wifi_sync wifi;
  dsl_sync dsl;
  fiber_sync fiber;
  mobile_sync mobile;
  meshwan_sync meshwan;
};

constexpr uint32_t kAtaPort = 1;

struct Channel {
  const char *name;
  sync_types type;
  const char *state;        // the state name it publishes under
  size_t record_size;       // sizeof its record
  int strings;              // strings its published record holds
  size_t string_bytes;      // their bytes, NULs included
  int (*notify)(kivipc_handle h, uint32_t run, uint32_t seq);
  int (*listen)(kivipc_handle h, Buffer *b, ozsync_listen_cb cb, void *ctx);
  int (*stop)(kivipc_handle h);
};

inline constexpr const char kIfname[] = "eth1";
inline constexpr const char kInitstate[] = "operational";
inline constexpr const char kWifiIfname[] = "wlan0";

inline constexpr Channel kChannels[] = {
    {"ata", sync_type_ata, "STATE_ATA_SYNC_STATE1", sizeof(ata_sync), 1,
     sizeof kIfname,
     [](kivipc_handle h, uint32_t run, uint32_t seq) {
       return ozsync_notify_ata(h, kAtaPort, SYNC_SHOWTIME, seq, run, kIfname);
     },
     [](kivipc_handle h, Buffer *b, ozsync_listen_cb cb, void *ctx) {
       return ozsync_listen_ata(h, kAtaPort, &b->ata, cb, ctx);
     },
     [](kivipc_handle h) { return ozsync_listen_stop_ata(h, kAtaPort); }},
    {"cable", sync_type_cable, "STATE_CABLE_SYNC_STATE", sizeof(cable_sync), 1,
     sizeof kInitstate,
     [](kivipc_handle h, uint32_t run, uint32_t seq) {
       return ozsync_notify_cable(h, SYNC_SHOWTIME, seq, run, 2000, kInitstate);
     },
     [](kivipc_handle h, Buffer *b, ozsync_listen_cb cb, void *ctx) {
       return ozsync_listen_cable(h, &b->cable, cb, ctx);
     },
     ozsync_listen_stop_cable},
    {"wifi", sync_type_wifi, "STATE_WIFI_SYNC_STATE", sizeof(wifi_sync), 1,
     sizeof kWifiIfname,
     [](kivipc_handle h, uint32_t run, uint32_t seq) {
       ozsync_wifi_info info{1, seq, run, 650000, 300000, 72, kWifiIfname};
       return ozsync_notify_wifi(h, SYNC_SHOWTIME, &info);
     },
     [](kivipc_handle h, Buffer *b, ozsync_listen_cb cb, void *ctx) {
       return ozsync_listen_wifi(h, &b->wifi, cb, ctx);
     },
     ozsync_listen_stop_wifi},
    {"dsl", sync_type_dsl, "STATE_DSL_SYNC_STATE", sizeof(dsl_sync), 0, 0,
     [](kivipc_handle h, uint32_t run, uint32_t seq) {
       ozsync_dsl_info info{};
       info.version = 1;
       info.standard = 2;
       info.phy_rate_us = 46000;
       info.phy_rate_ds = 116000;
       info.rate_us = run;
       info.rate_ds = seq;
       return ozsync_notify_dsl(h, SYNC_SHOWTIME, &info);
     },
     [](kivipc_handle h, Buffer *b, ozsync_listen_cb cb, void *ctx) {
       return ozsync_listen_dsl(h, &b->dsl, cb, ctx);
     },
     ozsync_listen_stop_dsl},
    {"fiber", sync_type_fiber, "STATE_FIBER_SYNC_STATE", sizeof(fiber_sync), 0,
     0,
     [](kivipc_handle h, uint32_t run, uint32_t seq) {
       ozsync_fiber_info info{2, 1, run, seq, 1518};
       return ozsync_notify_fiber(h, SYNC_SHOWTIME, &info);
     },
     [](kivipc_handle h, Buffer *b, ozsync_listen_cb cb, void *ctx) {
       return ozsync_listen_fiber(h, &b->fiber, cb, ctx);
     },
     ozsync_listen_stop_fiber},
    {"mobile", sync_type_mobile, "STATE_MOBILE_SYNC_STATE", sizeof(mobile_sync),
     0, 0,
     [](kivipc_handle h, uint32_t run, uint32_t seq) {
       ozsync_mobile_info info{};
       info.version = 1;
       info.opmode = 1;
       info.rat = 3;
       info.rate_ds = seq;
       info.rate_us = run;
       info.max_cnt = 2;
       return ozsync_notify_mobile(h, SYNC_SHOWTIME, &info);
     },
     [](kivipc_handle h, Buffer *b, ozsync_listen_cb cb, void *ctx) {
       return ozsync_listen_mobile(h, &b->mobile, cb, ctx);
     },
     ozsync_listen_stop_mobile},
    {"meshwan", sync_type_meshwan, "STATE_MESHWAN_SYNC_STATE",
     sizeof(meshwan_sync), 0, 0,
     [](kivipc_handle h, uint32_t run, uint32_t seq) {
       return ozsync_notify_meshwan(h, SYNC_SHOWTIME, seq, run);
     },
     [](kivipc_handle h, Buffer *b, ozsync_listen_cb cb, void *ctx) {
       return ozsync_listen_meshwan(h, &b->meshwan, cb, ctx);
     },
     ozsync_listen_stop_meshwan},
};

inline const Channel &dsl_channel() { return kChannels[3]; }

// A listener callback for any channel: the record's common rates are the
// run and the sequence number. ctx is the Probe.
void on_record(sync_types type, void *record, void *ctx);

// The host's own notifier for the same purpose: the first eight bytes of
// the value are stamped (see stamp()). user is the Probe.
int on_bytes(kivipc_handle h, const char *state, const void *bytes, size_t len,
             void *user);
// The state the host-only figures publish under.
inline constexpr const char kRawState[] = "BENCH_RAW_STATE";

// The bytes c's notify publishes, as a listener receives them (captured
// once per call through the in-process service).
std::vector<unsigned char> published_bytes(const Channel &c);

// A run id unlike any before it, also across processes and runs of the
// program: a broker keeps the last value of every state.
uint32_t new_run();

// An endpoint of the in-process state service, or of the broker named by
// OZSYNC_BENCH_BROKER (the variable the host reads is set only for the call).
kivipc_handle local_endpoint(const char *name);
kivipc_handle broker_endpoint(const char *name);
const char *broker_path();  // null when no broker was given

}  // namespace bench
