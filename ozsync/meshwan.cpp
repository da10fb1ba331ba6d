// Mesh WAN channel: the plainest record, common_sync alone, from plain
// arguments and on the publisher's own endpoint.
#include <cstdlib>

#include "ozsync/channel.h"
#include "ozsync/names.h"

namespace {

using namespace ozsync;

// Publishes a mesh WAN link's state and two rates, and relays received records to one listener per
// endpoint. Notify builds a record and sends it on the caller's endpoint; listen and stop use the
// shared sequences, which find the bound listener again through meshwan_key.
constinit ozsync_userdata_key meshwan_key = {"ozsync_listen_meshwan", 0, free};

constexpr channel::Channel<meshwan_sync> kMeshwan = {
    .word = names::of(sync_type_meshwan)->word,
    .state_key = names::of(sync_type_meshwan)->state_key,
    .key = &meshwan_key,
    .type = sync_type_meshwan,
    .desc = &OZSYNC_STATES_meshwan_sync_struct,
    .relay_name = "meshwan_state_changed",
    .getcfg = meshwan_sync_getcfg,
    .free = meshwan_sync_free,
    .register_cbdata = meshwan_sync_register_cbdata,
    .unregister = meshwan_sync_unregister,
    OZSYNC_LISTEN_LINES("meshwan"),
    .sync_event =
        [](const meshwan_sync &, const char *ep, const char *state) {
          ozsync_log("meshwan sync event! receiver %s, state %s", ep, state);
        },
};

}  // namespace

extern "C" {

int ozsync_notify_meshwan(kivipc_handle endpoint, ozsync_state state,
                          uint32_t rate_ds, uint32_t rate_us) {
  auto rec = channel::make_record<kMeshwan>();
  if (!rec) return -1;
  rec->common.sync_state = state;
  // The parameters are already 32 bits wide, so unlike the other channels no low32() is needed.
  rec->common.sync_rate_ds = rate_ds;
  rec->common.sync_rate_us = rate_us;
  ozsync_log("meshwan sync notify! sender %s, state %s, ds %lu, us %lu",
             kivipc_get_name(endpoint), ozsync_state2str(state),
             rec->common.sync_rate_ds, rec->common.sync_rate_us);
  // The record is released on return whatever the setter's result, which goes to the caller
  // unchanged.
  return meshwan_sync_setcfg(endpoint, kMeshwan.state_key, rec.get());
}

int ozsync_listen_meshwan(kivipc_handle endpoint, meshwan_sync *buffer,
                          ozsync_listen_cb callback, void *context) {
  return channel::listen<kMeshwan>(endpoint, buffer, callback, context);
}

// A negative result means the listener is still bound and its buffer may still be written, so keep
// the buffer until a later stop succeeds.
int ozsync_listen_stop_meshwan(kivipc_handle endpoint) {
  return channel::stop<kMeshwan>(endpoint);
}

}  // extern "C"
