// Sync state names, the library's two logs, transient endpoints and the
// binding of one listener to one endpoint.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <kivlog.h>
#include <kivslab.h>
#include <ozsync/ozsync.h>

#include "ozsync/channel.h"
#include "ozsync/lock.h"

namespace {

constexpr const char *kStateNames[] = {
    "unknown", "off", "sensing", "training",
    "provisioning", "showtime", "no_sync", "bad_cable",
};

// Null until the first log call that manages to open the ring; never closed.
constinit std::atomic<shringbuf *> log_ring{nullptr};
// Held only while the ring is still closed, so that two threads logging for
// the first time at once do not open it twice.
constinit pthread_mutex_t log_ring_open = PTHREAD_MUTEX_INITIALIZER;

shringbuf *ring() {
  shringbuf *r = log_ring.load(std::memory_order_acquire);
  if (r) return r;
  ozsync::Locked lock(log_ring_open);
  r = log_ring.load(std::memory_order_relaxed);
  if (!r) {
    r = shringbuf_init("ozsync", 4096);
    log_ring.store(r, std::memory_order_release);
  }
  return r;
}

void vlog(const char *fmt, va_list ap) OZSYNC_PRINTF(1, 0);
void vlog(const char *fmt, va_list ap) {
  shringbuf *r = ring();
  if (r) vshringbuf_add(r, fmt, ap);
}

}  // namespace

namespace ozsync::channel {

void transient_name(const char *tag, char *buf, size_t cap) {
  snprintf(buf, cap, "ozsync_%s_%d", tag, static_cast<int>(getpid()));
}

}  // namespace ozsync::channel

extern "C" {

const char *ozsync_state2str(ozsync_state state) {
  if (static_cast<uint32_t>(state) < 8) return kStateNames[state];
  bugmsg("bad sync_status %d\n", state);
  return "";
}

void ozsync_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(fmt, ap);
  va_end(ap);
}

void ozsync_log_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  // The location is always this very call, never the caller's.
  clogger__verr(0, __FILE__, "ozsync_log_err", __LINE__, fmt, ap);
  vlog(fmt, again);
  va_end(again);
  va_end(ap);
}

kivipc_handle ozsync_transient_kivipc(const char *tag) {
  if (!tag) return nullptr;
  char name[KIVIPC_NAME_MAX + 1];
  ozsync::channel::transient_name(tag, name, sizeof name);
  return kivipc_create(name);
}

ozsync_listener *ozsync_listen_set_userdata(kivipc_handle endpoint,
                                            void *buffer,
                                            ozsync_listen_cb callback,
                                            void *context,
                                            ozsync_userdata_key *key) {
  auto *old = static_cast<ozsync_listener *>(kivipc_get_userdata(endpoint, key));
  if (old) {
    ozsync_log_err("only one %s per endpoint (old %s, new %s)",
                   key->name ? key->name : "(null)",
                   kivipc_get_name(old->endpoint), kivipc_get_name(endpoint));
    return nullptr;
  }
  auto *l = static_cast<ozsync_listener *>(
      slab_dcalloc(1, sizeof(ozsync_listener), __FILE__, __LINE__));
  if (!l) return nullptr;
  l->endpoint = endpoint;
  l->data = buffer ? buffer : l->storage;
  l->callback = callback;
  l->context = context;
  if (kivipc_set_userdata(endpoint, key, l) != 0) {
    slab_cbcontext_free(l, __FILE__, __LINE__);
    return nullptr;
  }
  return l;
}

ozsync_listener *ozsync_listen_get_userdata(kivipc_handle endpoint,
                                            ozsync_userdata_key *key) {
  return static_cast<ozsync_listener *>(kivipc_get_userdata(endpoint, key));
}

int ozsync_listen_unset_userdata(kivipc_handle endpoint,
                                 ozsync_userdata_key *key) {
  return kivipc_set_userdata(endpoint, key, nullptr);
}

}  // extern "C"
