// Fiber channel: a WAN link's sync record, published from the versioned
// 64-bit input record under the showtime rule shared with DSL.
#include <cstdlib>

#include "ozsync/channel.h"
#include "ozsync/names.h"

namespace {

using namespace ozsync;

constinit ozsync_userdata_key fiber_key = {"ozsync_listen_fiber", 0, free};

// Records older than version 2 end before max_frame_size.
constexpr int32_t kFrameSizeVersion = 2;
constexpr uint32_t kDefaultMaxFrameSize = 1514;

constexpr channel::Channel<fiber_sync> kFiber = {
    .word = names::of(sync_type_fiber)->word,
    .state_key = names::of(sync_type_fiber)->state_key,
    .key = &fiber_key,
    .type = sync_type_fiber,
    .desc = &OZSYNC_STATES_fiber_sync_struct,
    .relay_name = "fiber_state_changed",
    .getcfg = fiber_sync_getcfg,
    .free = fiber_sync_free,
    .register_cbdata = fiber_sync_register_cbdata,
    .unregister = fiber_sync_unregister,
    OZSYNC_LISTEN_LINES("fiber"),
    .sync_event =
        [](const fiber_sync &, const char *ep, const char *state) {
          ozsync_log("fiber sync event! receiver %s, state %s", ep, state);
        },
};

}  // namespace

extern "C" {

int ozsync_notify_fiber(kivipc_handle endpoint, ozsync_state state,
                        const ozsync_fiber_info *info) {
  if (!channel::have_input<kFiber>(info)) return -1;
  auto rec = channel::make_record<kFiber>();
  if (!rec) return -1;
  rec->common.sync_state = state;
  rec->common.sync_rate_ds = channel::low32(info->rate_ds);
  rec->common.sync_rate_us = channel::low32(info->rate_us);
  rec->fiber_standard = info->standard;
  // An old publisher's record may end at byte 23: do not read past it.
  rec->max_frame_size = info->version < kFrameSizeVersion
                            ? kDefaultMaxFrameSize
                            : info->max_frame_size;

  // The rule needs no endpoint: a refused record costs no transient one
  // (over a broker, a wait for a connection).
  channel::Sender sender(endpoint);
  if (!channel::consistent(state, rec->fiber_standard)) {
    ozsync_log_err(
        "ozsync fiber ERROR: inconsistent sync_state %s and standard %s, "
        "sender %s",
        ozsync_state2str(state), ozsync_fiber_standard2str(rec->fiber_standard),
        sender.name_before_open(kFiber.word));
    return channel::kRefused;
  }
  if (!sender.open(kFiber.word)) return -1;
  ozsync_log(
      "fiber sync notify! sender %s, state %s, standard %s, ds %lu, us %lu",
      sender.name(), ozsync_state2str(state),
      ozsync_fiber_standard2str(rec->fiber_standard), rec->common.sync_rate_ds,
      rec->common.sync_rate_us);
  return fiber_sync_setcfg(sender.get(), kFiber.state_key, rec.get());
}

int ozsync_listen_fiber(kivipc_handle endpoint, fiber_sync *buffer,
                        ozsync_listen_cb callback, void *context) {
  return channel::listen<kFiber>(endpoint, buffer, callback, context);
}

int ozsync_listen_stop_fiber(kivipc_handle endpoint) {
  return channel::stop<kFiber>(endpoint);
}

const char *ozsync_fiber_standard2str(int32_t standard) {
  // One numbering with DSL: 1..3 are DSL standards and no fiber's.
  static constexpr const char *kNames[] = {
      "FIBER_UNKNOWN", nullptr,      nullptr,       nullptr,
      "FIBER_AON",     "FIBER_GPON", "FIBER_XGSPON"};
  constexpr uint32_t n = sizeof kNames / sizeof kNames[0];
  const char *name =
      static_cast<uint32_t>(standard) < n ? kNames[standard] : nullptr;
  return name ? name : "FIBER_INVALID";
}

}  // extern "C"
