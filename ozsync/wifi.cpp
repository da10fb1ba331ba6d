// Wi-Fi channel: an uplink's sync record with its interface name, published
// from a versioned input record.
#include <cstdlib>

#include <kivslab.h>

#include "ozsync/channel.h"
#include "ozsync/names.h"

namespace {

using namespace ozsync;

constinit ozsync_userdata_key wifi_key = {"ozsync_listen_wifi", 0, free};

// The one layout of ozsync_wifi_info this library knows how to read.
constexpr int32_t kInfoVersion = 1;

constexpr channel::Channel<wifi_sync> kWifi = {
    .word = names::of(sync_type_wifi)->word,
    .state_key = names::of(sync_type_wifi)->state_key,
    .key = &wifi_key,
    .type = sync_type_wifi,
    .desc = &OZSYNC_STATES_wifi_sync_struct,
    .relay_name = "wifi_state_changed",
    .getcfg = wifi_sync_getcfg,
    .free = wifi_sync_free,
    .register_cbdata = wifi_sync_register_cbdata,
    .unregister = wifi_sync_unregister,
    OZSYNC_LISTEN_LINES("wifi"),
    .sync_event =
        [](const wifi_sync &, const char *ep, const char *state) {
          ozsync_log("wifi sync event! receiver: %s, state %s", ep, state);
        },
};

}  // namespace

extern "C" {

int ozsync_notify_wifi(kivipc_handle endpoint, ozsync_state state,
                       const ozsync_wifi_info *info) {
  if (!channel::have_input<kWifi>(info)) return -1;
  // Another version is a layout we cannot read: refused quietly, before
  // anything is made.
  if (info->version != kInfoVersion) return -1;
  if (!info->ifname) {
    ozsync_log_err("wifi sync notify failed: no interface name");
    return -1;
  }
  auto rec = channel::make_record<kWifi>();
  if (!rec) return -1;
  rec->common.sync_state = state;
  rec->common.sync_rate_ds = channel::low32(info->rate_ds);
  rec->common.sync_rate_us = channel::low32(info->rate_us);
  rec->rate_ds_avg = channel::low32(info->rate_ds_avg);
  rec->rate_us_avg = channel::low32(info->rate_us_avg);
  rec->quality = info->quality;
  // A failed copy is published as a null name.
  rec->ifname = slab_dstrdup(info->ifname, __FILE__, __LINE__);

  channel::Sender sender(endpoint);
  if (!sender.open(kWifi.word)) return -1;
  ozsync_log(
      "wifi sync notify! sender %s, state %s, ds %lu, us %lu, avg ds %lu, "
      "avg us %lu, ifname: %s",
      sender.name(), ozsync_state2str(state), rec->common.sync_rate_ds,
      rec->common.sync_rate_us, rec->rate_ds_avg, rec->rate_us_avg,
      *info->ifname ? info->ifname : "(nul)");
  return wifi_sync_setcfg(sender.get(), kWifi.state_key, rec.get());
}

int ozsync_listen_wifi(kivipc_handle endpoint, wifi_sync *buffer,
                       ozsync_listen_cb callback, void *context) {
  return channel::listen<kWifi>(endpoint, buffer, callback, context);
}

int ozsync_listen_stop_wifi(kivipc_handle endpoint) {
  return channel::stop<kWifi>(endpoint);
}

}  // extern "C"
