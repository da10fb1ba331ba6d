// DSL channel: a line's sync record, published from the 64-bit input record
// under the showtime rule.
#include <cstdlib>

#include "ozsync/channel.h"
#include "ozsync/names.h"

namespace {

using namespace ozsync;

// Turns a DSL input record into a published sync record and relays received ones to one listener
// per endpoint. Notify copies the input, applies the showtime rule, and only then opens an
// endpoint, making a transient one if the caller gave none. Listen and stop are the shared
// sequences, tied together by dsl_key and the state key.
constinit ozsync_userdata_key dsl_key = {"ozsync_listen_dsl", 0, free};

constexpr channel::Channel<dsl_sync> kDsl = {
    .word = names::of(sync_type_dsl)->word,
    .state_key = names::of(sync_type_dsl)->state_key,
    .key = &dsl_key,
    .type = sync_type_dsl,
    .desc = &OZSYNC_STATES_dsl_sync_struct,
    .relay_name = "dsl_state_changed",
    .getcfg = dsl_sync_getcfg,
    .free = dsl_sync_free,
    .register_cbdata = dsl_sync_register_cbdata,
    .unregister = dsl_sync_unregister,
    OZSYNC_LISTEN_LINES("dsl"),
    .sync_event =
        [](const dsl_sync &, const char *ep, const char *state) {
          ozsync_log("dsl sync event! receiver %s, state %s", ep, state);
        },
};

}  // namespace

extern "C" {

int ozsync_notify_dsl(kivipc_handle endpoint, ozsync_state state,
                      const ozsync_dsl_info *info) {
  if (!channel::have_input<kDsl>(info)) return -1;
  auto rec = channel::make_record<kDsl>();
  if (!rec) return -1;
  rec->common.sync_state = state;
  // A 64-bit rate loses its high half: 4294967297 (2^32 + 1) is published as 1.
  rec->common.sync_rate_ds = channel::low32(info->rate_ds);
  rec->common.sync_rate_us = channel::low32(info->rate_us);
  rec->dsl_standard = info->standard;
  rec->phy_rate_us = channel::low32(info->phy_rate_us);
  rec->phy_rate_ds = channel::low32(info->phy_rate_ds);

  // The rule needs no endpoint: a refused record costs no transient one
  // (over a broker, a wait for a connection).
  channel::Sender sender(endpoint);
  // Showtime with standard 0 is refused, while training with standard 0 passes. An unknown nonzero
  // standard such as 9 also passes and is logged as DSL_INVALID.
  if (!channel::consistent(state, rec->dsl_standard)) {
    ozsync_log_err(
        "ozsync dsl ERROR: inconsistent sync_state: %s and standard: %s, "
        "sender: %s",
        ozsync_state2str(state), ozsync_dsl_standard2str(rec->dsl_standard),
        sender.name_before_open(kDsl.word));
    // This is 1, not negative, so a caller testing only for results below zero takes a refusal for
    // success.
    return channel::kRefused;
  }
  if (!sender.open(kDsl.word)) return -1;
  ozsync_log(
      "dsl sync notify! sender %s, state %s, standard %s, ds %lu, us %lu, "
      "phy ds %lu, phy us %lu",
      sender.name(), ozsync_state2str(state),
      ozsync_dsl_standard2str(rec->dsl_standard), rec->common.sync_rate_ds,
      rec->common.sync_rate_us, rec->phy_rate_ds, rec->phy_rate_us);
  // The setter runs before the locals are destroyed, so a transient endpoint lives through the
  // call and is destroyed afterwards, then the record is freed.
  return dsl_sync_setcfg(sender.get(), kDsl.state_key, rec.get());
}

int ozsync_listen_dsl(kivipc_handle endpoint, dsl_sync *buffer,
                      ozsync_listen_cb callback, void *context) {
  return channel::listen<kDsl>(endpoint, buffer, callback, context);
}

int ozsync_listen_stop_dsl(kivipc_handle endpoint) {
  return channel::stop<kDsl>(endpoint);
}

const char *ozsync_dsl_standard2str(int32_t standard) {
  static constexpr const char *kNames[] = {"DSL_UNKNOWN", "DSL_ADSL",
                                           "DSL_VDSL", "DSL_GFAST"};
  // The cast lets one comparison reject negatives too: -1 becomes 4294967295 and yields
  // DSL_INVALID.
  if (static_cast<uint32_t>(standard) < 4) return kNames[standard];
  return "DSL_INVALID";
}

}  // extern "C"
