// Mobile channel: the radio uplink's sync record. Unlike the other channels
// it binds no listener per endpoint: one process-wide buffer and callback
// serve every registration, and each registration carries its own context.
#include <atomic>
#include <cstring>

#include "ozsync/channel.h"

namespace {

using namespace ozsync;

constexpr int32_t kAcceptedVersion = 1;
// A state name that stop removes as well; nothing here registers under it.
constexpr const char kGlobState[] = "mobile_glob";

constexpr channel::Channel<mobile_sync> kMobile = {
    .word = "mobile",
    .state_key = "STATE_MOBILE_SYNC_STATE",
    .key = nullptr,
    .type = sync_type_mobile,
    .desc = &OZSYNC_STATES_mobile_sync_struct,
    .relay_name = "mobile_state_changed",
    .getcfg = mobile_sync_getcfg,
    .free = mobile_sync_free,
    .register_cbdata = mobile_sync_register_cbdata,
    .unregister = mobile_sync_unregister,
    // Listen, stop and the relay are this channel's own, with their own lines.
    .listen_failed = nullptr,
    .start_listen = nullptr,
    .stop_listen = nullptr,
    .sync_event = nullptr,
};

// Set by every listen, never cleared; the relay reads them on the host's
// dispatch thread, hence atomic.
constinit std::atomic<mobile_sync *> mobile_listen_data{nullptr};
constinit std::atomic<ozsync_listen_cb> mobile_listen_cb{nullptr};

struct Name {
  int32_t value;
  const char *text;
};

constexpr Name kOpmodes[] = {
    {0, "UNKNOWN"},
    {1, "Serial"},
    {2, "Net"},
    {3, "VLAN"},
};

// 0 is a real technology; an undetermined one is 255.
constexpr Name kRats[] = {
    {0, "2G GSM"},
    {1, "2G GSM Compact"},
    {2, "3G UMTS"},
    {3, "2G GPRS"},
    {4, "3G HSDPA"},
    {5, "3G HSUPA"},
    {6, "3G HSDPA & HSUPA"},
    {7, "4G LTE"},
    {8, "3G HSPA+"},
    {9, "3G HSDPA & HSPA+"},
    {10, "4G LTE over 5G CN"},
    {11, "5G CN"},
    {12, "5G Standalone"},
    {13, "5G Non-Standalone"},
    {255, "UNKNOWN"},
};

template <size_t N>
const char *name_of(const Name (&table)[N], int32_t value) {
  for (const Name &n : table)
    if (n.value == value) return n.text;
  return "INVALID";
}

void mobile_state_changed(mobile_sync *received, void *context) {
  ozsync_log("mobile sync event! state %s ds %lu us %lu rat %s",
             ozsync_state2str(received->common.sync_state),
             received->common.sync_rate_ds, received->common.sync_rate_us,
             ozsync_mobile_rat2str(received->rat));
  // Without a buffer the callback gets the decoded record, which the host
  // frees when this returns.
  mobile_sync *handed_on = received;
  if (mobile_sync *data = mobile_listen_data.load()) {
    if (config_copymembers(*kMobile.desc, received, data) < 0)
      ozsync_log_err("%s: config_copymembers() failed", kMobile.relay_name);
    handed_on = data;
  }
  if (ozsync_listen_cb cb = mobile_listen_cb.load())
    cb(kMobile.type, handed_on, context);
}

}  // namespace

extern "C" {

int ozsync_notify_mobile(kivipc_handle endpoint, ozsync_state state,
                         const ozsync_mobile_info *info) {
  if (!channel::have_input<kMobile>(info)) return -1;
  auto rec = channel::make_record<kMobile>();
  if (!rec) return -1;
  if (info->version != kAcceptedVersion) return -1;
  rec->common.sync_state = state;
  rec->common.sync_rate_ds = channel::low32(info->rate_ds);
  rec->common.sync_rate_us = channel::low32(info->rate_us);
  rec->opmode = info->opmode;
  rec->rat = info->rat;
  rec->dp_count = info->max_cnt;

  channel::Sender sender(endpoint);
  if (!sender.open(kMobile.word)) return -1;
  ozsync_log(
      "mobile sync notify! sender: %s, new state: %s, opmode %s, max_cnt %d",
      sender.name(), ozsync_state2str(state),
      ozsync_mobile_opmode2str(rec->opmode), rec->dp_count);
  return mobile_sync_setcfg(sender.get(), kMobile.state_key, rec.get());
}

int ozsync_listen_mobile(kivipc_handle endpoint, mobile_sync *buffer,
                         ozsync_listen_cb callback, void *context) {
  ozsync_log("listen_mobile for endpoint %s", kivipc_get_name(endpoint));
  // Cleared before it is handed to the relay, which may be copying into it
  // on the host's thread as soon as it is stored.
  if (buffer) memset(static_cast<void *>(buffer), 0, sizeof *buffer);
  // The last listen decides for every registration of the process, also
  // when its own registration then fails.
  mobile_listen_data.store(buffer);
  mobile_listen_cb.store(callback);
  return kMobile.register_cbdata(endpoint, kMobile.state_key,
                                 mobile_state_changed, context);
}

int ozsync_listen_stop_mobile(kivipc_handle endpoint) {
  ozsync_log("listen_stop_mobile for endpoint %s", kivipc_get_name(endpoint));
  // Unregister first: once that has returned no relay of this endpoint
  // writes into the buffer, so its strings can go.
  kivipc_state_unregister_notifier(endpoint, kGlobState);
  int r = kMobile.unregister(endpoint, kMobile.state_key);
  if (mobile_sync *data = mobile_listen_data.load())
    config_freemembers(*kMobile.desc, data);
  return r;
}

const char *ozsync_mobile_opmode2str(int32_t opmode) {
  return name_of(kOpmodes, opmode);
}

const char *ozsync_mobile_rat2str(int32_t rat) { return name_of(kRats, rat); }

}  // extern "C"
