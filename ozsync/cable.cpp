// Cable channel: a modem's sync record with its initialisation state, from
// plain arguments and on the publisher's own endpoint.
#include <cstdlib>

#include <kivslab.h>

#include "ozsync/channel.h"
#include "ozsync/names.h"

namespace {

using namespace ozsync;

// Publishes a cable modem's sync state, rates and initialisation string, and relays received
// records to one listener per endpoint. Notify fills a fresh record and sends it under the state
// key. Listen binds a listener under cable_key and registers the shared relay; stop undoes both,
// and must succeed before the endpoint can listen again.
constinit ozsync_userdata_key cable_key = {"ozsync_listen_cable", 0, free};

constexpr channel::Channel<cable_sync> kCable = {
    .word = names::of(sync_type_cable)->word,
    .state_key = names::of(sync_type_cable)->state_key,
    .key = &cable_key,
    .type = sync_type_cable,
    .desc = &OZSYNC_STATES_cable_sync_struct,
    .relay_name = "cable_state_changed",
    .getcfg = cable_sync_getcfg,
    .free = cable_sync_free,
    .register_cbdata = cable_sync_register_cbdata,
    .unregister = cable_sync_unregister,
    OZSYNC_LISTEN_LINES("cable"),
    .sync_event =
        [](const cable_sync &, const char *ep, const char *state) {
          ozsync_log("cable sync event! receiver %s, state %s", ep, state);
        },
};

}  // namespace

extern "C" {

int ozsync_notify_cable(kivipc_handle endpoint, ozsync_state state,
                        unsigned long rate_ds, unsigned long rate_us,
                        unsigned long pktlen, const char *initstate) {
  // Checked before a record is made, so a refusal allocates nothing; an empty string passes.
  if (!initstate) {
    ozsync_log_err("cable sync notify failed: no initialisation state");
    return -1;
  }
  auto rec = channel::make_record<kCable>();
  if (!rec) return -1;
  // Stored unchecked: the showtime rule of DSL and fiber is not applied here.
  rec->common.sync_state = state;
  rec->common.sync_rate_ds = channel::low32(rate_ds);
  rec->common.sync_rate_us = channel::low32(rate_us);
  rec->extended_packet_length = channel::low32(pktlen);
  // A failed copy is published as a null string.
  rec->initstate = slab_dstrdup(initstate, __FILE__, __LINE__);

  // The line shows what is published: the record's copy.
  ozsync_log(
      "cable sync notify! sender %s, state %s, ds %lu, us %lu, pktlen %lu, "
      "initstate %s",
      kivipc_get_name(endpoint), ozsync_state2str(state),
      rec->common.sync_rate_ds, rec->common.sync_rate_us,
      rec->extended_packet_length,
      rec->initstate ? rec->initstate : "(null)");
  // The endpoint goes on as given, with no transient one made for null.
  return cable_sync_setcfg(endpoint, kCable.state_key, rec.get());
}

// The buffer must stay valid until a stop succeeds, since the relay writes into it; with null the
// listener's own storage is used.
int ozsync_listen_cable(kivipc_handle endpoint, cable_sync *buffer,
                        ozsync_listen_cb callback, void *context) {
  return channel::listen<kCable>(endpoint, buffer, callback, context);
}

int ozsync_listen_stop_cable(kivipc_handle endpoint) {
  return channel::stop<kCable>(endpoint);
}

}  // extern "C"
