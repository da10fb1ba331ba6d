// Mobile channel: the radio uplink's sync record. Unlike the other channels
// it binds no listener per endpoint: one process-wide buffer and callback
// serve every registration, and each registration carries its own context.
#include <cstring>

#include "ozsync/channel.h"
#include "ozsync/names.h"
#include "ozsync/lock.h"

namespace {

using namespace ozsync;

constexpr int32_t kAcceptedVersion = 1;
// A state name that stop removes as well; nothing here registers under it.
constexpr const char kGlobState[] = "mobile_glob";

constexpr channel::Channel<mobile_sync> kMobile = {
    .word = names::of(sync_type_mobile)->word,
    .state_key = names::of(sync_type_mobile)->state_key,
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

// The process-wide listener state: the buffer and callback of the last
// listen, and the endpoint it was made on. Relays of every endpoint (on the
// host's dispatch threads), listens and stops share it under mobile_lock.
// A relay copies into the buffer and calls back while holding the lock, so
// a listen never clears a buffer that a delivery is writing, and a buffer
// that a listen or stop has replaced or taken away is not touched again
// once that call has returned. Recursive, so that a callback may listen and
// stop too.
constinit pthread_mutex_t mobile_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
constinit mobile_sync *mobile_listen_data = nullptr;
constinit ozsync_listen_cb mobile_listen_cb = nullptr;
constinit kivipc_handle mobile_listen_owner = nullptr;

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
  Locked lock(mobile_lock);
  // Without a buffer the callback gets the decoded record, which the host
  // frees when this returns.
  mobile_sync *handed_on = received;
  if (mobile_listen_data) {
    if (config_copymembers(*kMobile.desc, received, mobile_listen_data) < 0)
      ozsync_log_err("%s: config_copymembers() failed", kMobile.relay_name);
    handed_on = mobile_listen_data;
  }
  if (mobile_listen_cb) mobile_listen_cb(kMobile.type, handed_on, context);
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
  {
    // The last listen decides for every registration of the process, also
    // when its own registration then fails.
    Locked lock(mobile_lock);
    mobile_listen_data = buffer;
    mobile_listen_cb = callback;
    mobile_listen_owner = endpoint;
    if (buffer) memset(static_cast<void *>(buffer), 0, sizeof *buffer);
  }
  return kMobile.register_cbdata(endpoint, kMobile.state_key,
                                 mobile_state_changed, context);
}

int ozsync_listen_stop_mobile(kivipc_handle endpoint) {
  ozsync_log("listen_stop_mobile for endpoint %s", kivipc_get_name(endpoint));
  // Unregister first, without the lock: the host waits for a running relay
  // of this endpoint, which may be waiting for the lock. Refused, the
  // registration may still deliver, and everything stays as it is.
  kivipc_state_unregister_notifier(endpoint, kGlobState);
  int r = kMobile.unregister(endpoint, kMobile.state_key);
  if (r < 0) return r;
  // The buffer of this endpoint's listen is released and no longer handed
  // to the other endpoints' registrations, which get their decoded records
  // instead; the callback stays theirs. A buffer that a later listen on
  // another endpoint set is that endpoint's to release.
  Locked lock(mobile_lock);
  if (mobile_listen_owner == endpoint) {
    if (mobile_listen_data) config_freemembers(*kMobile.desc, mobile_listen_data);
    mobile_listen_data = nullptr;
    mobile_listen_owner = nullptr;
  }
  return r;
}

const char *ozsync_mobile_opmode2str(int32_t opmode) {
  return name_of(kOpmodes, opmode);
}

const char *ozsync_mobile_rat2str(int32_t rat) { return name_of(kRats, rat); }

}  // extern "C"
