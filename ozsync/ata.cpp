// ATA channel: numbered ports, each published and listened for under a
// state key of its own. Listening is possible for ports 0..3 only, through a
// process-wide table of key records whose names are made at run time.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>

#include <kivslab.h>

#include "ozsync/channel.h"
#include "ozsync/names.h"
#include "ozsync/lock.h"

namespace {

using namespace ozsync;

constexpr uint32_t kPorts = names::kAtaPorts;

// Shared by every endpoint of the process: all listeners of port p are
// attached under record p, which the host tells apart by its address. A name
// is made by the first listen of its port and released by every stop and by
// every listen that fails to attach or register.
constinit ozsync_userdata_key ata_listen_keys[kPorts] = {};
// Listens and stops of one port on different endpoints may run at once; a
// port's lock keeps its record's name whole while one of them makes, reads
// or releases it. It is never held while the host waits for a delivery, so
// a callback may listen or stop too.
constinit pthread_mutex_t ata_key_locks[kPorts] = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
static_assert(kPorts == 4, "one initialiser per port");

// The port's state key; the longest one has 30 characters, so it is never
// cut.
class StateKey {
 public:
  explicit StateKey(uint32_t port) {
    snprintf(text_, sizeof text_, "%s%u", names::of(sync_type_ata)->state_key, port);
  }
  operator const char *() const { return text_; }

 private:
  char text_[37];
};

bool make_name(ozsync_userdata_key &key, uint32_t port) {
  char *name = nullptr;
  if (cstr_asprintf(&name, "ozsync_listen_ata%u", port) < 0) return false;
  key.name = name;
  return true;
}

// The table owns the names it makes; a null name is fine.
void release_name(ozsync_userdata_key &key) {
  slab_cbcontext_free(const_cast<char *>(key.name), __FILE__, __LINE__);
  key.name = nullptr;
}

void too_many_ports() {
  ozsync_log_err("only %zd ata devices supported ",
                 static_cast<ssize_t>(kPorts));
}

// ATA writes its own listen and stop lines, with the port; the shared relay
// names the port from the record it received.
constexpr channel::Channel<ata_sync> kAta = {
    .word = names::of(sync_type_ata)->word,
    .state_key = nullptr,
    .key = nullptr,
    .type = sync_type_ata,
    .desc = &OZSYNC_STATES_ata_sync_struct,
    .relay_name = "ata_state_changed",
    .getcfg = ata_sync_getcfg,
    .free = ata_sync_free,
    .register_cbdata = ata_sync_register_cbdata,
    .unregister = ata_sync_unregister,
    .listen_failed = nullptr,
    .start_listen = nullptr,
    .stop_listen = nullptr,
    .sync_event =
        [](const ata_sync &received, const char *ep, const char *state) {
          ozsync_log("ata%u sync event! receiver %s, state %s", received.nr,
                     ep, state);
        },
};

}  // namespace

extern "C" {

// Any port is published, also one that no listener can ask for.
int ozsync_notify_ata(kivipc_handle endpoint, uint32_t port,
                      ozsync_state state, unsigned long rate_ds,
                      unsigned long rate_us, const char *ifname) {
  if (!ifname) {
    ozsync_log_err("ata%u sync notify failed: no interface name", port);
    return -1;
  }
  channel::Owned<ata_sync> rec(ata_sync_getcfg(), ata_sync_free);
  if (!rec) {
    ozsync_log_err("ata%u sync notify failed: no record", port);
    return -1;
  }
  rec->common.sync_state = state;
  rec->common.sync_rate_ds = channel::low32(rate_ds);
  rec->common.sync_rate_us = channel::low32(rate_us);
  rec->nr = port;
  // A failed copy is published as a null name.
  rec->ifname = slab_dstrdup(ifname, __FILE__, __LINE__);
  ozsync_log("ata%u sync notify! sender %s, state %s, ds %lu, us %lu, ifname %s",
             port, kivipc_get_name(endpoint), ozsync_state2str(state),
             rec->common.sync_rate_ds, rec->common.sync_rate_us,
             *ifname ? ifname : "(nul)");
  return ata_sync_setcfg(endpoint, StateKey(port), rec.get());
}

int ozsync_listen_ata(kivipc_handle endpoint, uint32_t port, ata_sync *buffer,
                      ozsync_listen_cb callback, void *context) {
  if (port >= kPorts) {
    too_many_ports();
    return -1;
  }
  ozsync_userdata_key &key = ata_listen_keys[port];
  ozsync_listener *l;
  {
    Locked lock(ata_key_locks[port]);
    if (!key.name && !make_name(key, port)) {
      ozsync_log_err("ata%u can't alloc userdata ", port);
      return -1;
    }
    key.destructor = free;
    l = channel::bind(endpoint, buffer, callback, context, &key);
    if (!l) {
      ozsync_log_err("ata%u listen failed for endpoint %s", port,
                     kivipc_get_name(endpoint));
      // Also when another listener of this endpoint is still attached under
      // the key: the host knows it by its record, not by its name.
      release_name(key);
      return -1;
    }
  }
  ozsync_log("ata%u start listen for endpoint %s", port,
             kivipc_get_name(endpoint));
  // On failure the listener stays attached until the stop.
  int r = ata_sync_register_cbdata(endpoint, StateKey(port),
                                   channel::relay<kAta>, l);
  if (r < 0) {
    Locked lock(ata_key_locks[port]);
    release_name(key);
  }
  return r;
}

int ozsync_listen_stop_ata(kivipc_handle endpoint, uint32_t port) {
  ozsync_log("ata%u stop listen for endpoint %s", port,
             kivipc_get_name(endpoint));
  if (port >= kPorts) {
    too_many_ports();
    return -1;
  }
  ozsync_userdata_key &key = ata_listen_keys[port];
  // As unbind(), with the release under the port's lock and the wait for
  // running deliveries outside it. Refused, the listener stays registered
  // and keeps its buffer and the key its name.
  int r = ata_sync_unregister(endpoint, StateKey(port));
  if (r < 0) return r;
  Locked lock(ata_key_locks[port]);
  key.destructor = free;
  channel::release<kAta>(endpoint, &key);
  // Other endpoints' listeners on this port stay attached under the record.
  release_name(key);
  return r;
}

}  // extern "C"
