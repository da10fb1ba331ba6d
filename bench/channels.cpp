/*
 * Turns deliveries into probe reports and supplies the benchmarks with run ids and endpoints. Both
 * listener callbacks end in heard(), one taking run and sequence from a decoded record, the other
 * from stamped bytes. published_bytes() sends one publication between two local endpoints to
 * capture its encoding. The endpoint functions pick the service through KIVIPC_BROKER, which is
 * process-wide state.
 */
#include "bench/channels.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include <kivtest.h>

#include "bench/probe.h"

namespace bench {

void on_record(sync_types, void *record, void *ctx) {
  const auto *c = static_cast<const common_sync *>(record);
  heard(*static_cast<Probe *>(ctx), static_cast<uint32_t>(c->sync_rate_us),
        static_cast<uint32_t>(c->sync_rate_ds));
}

int on_bytes(kivipc_handle, const char *, const void *bytes, size_t len,
             void *user) {
  // The stamp is two 32-bit numbers, so a shorter value holds none and is ignored.
  if (len < 8) return 0;
  uint32_t run, seq;
  read_stamp(bytes, &run, &seq);
  heard(*static_cast<Probe *>(user), run, seq);
  return 0;
}

namespace {

int capture(kivipc_handle, const char *, const void *bytes, size_t len,
            void *user) {
  auto *out = static_cast<std::vector<unsigned char> *>(user);
  const auto *b = static_cast<const unsigned char *>(bytes);
  // Replaces what an earlier delivery left, so after a retained value the new publication's bytes
  // win.
  out->assign(b, b + len);
  return 0;
}

}  // namespace

std::vector<unsigned char> published_bytes(const Channel &c) {
  std::vector<unsigned char> bytes;
  kivipc_handle sub = local_endpoint("bench_capture");
  kivipc_handle pub = local_endpoint("bench_publisher");
  kivipc_state_register_notifier(sub, c.state, capture, &bytes);
  c.notify(pub, 123456, 654321);
  // The retained value of an earlier run, if any, comes first.
  kivipc_flush();
  kivipc_state_unregister_notifier(sub, c.state);
  kivipc_destroy(pub);
  kivipc_destroy(sub);
  return bytes;
}

uint32_t new_run() {
  static std::mt19937 *rng = new std::mt19937(
      std::random_device{}() ^ static_cast<unsigned>(getpid()));
  uint32_t r;
  // Zero is drawn again, so no run id is ever 0.
  do r = (*rng)(); while (r == 0);
  return r;
}

const char *broker_path() {
  const char *p = std::getenv("OZSYNC_BENCH_BROKER");
  return p && *p ? p : nullptr;
}

kivipc_handle local_endpoint(const char *name) {
  unsetenv("KIVIPC_BROKER");
  return kivipc_create(name);
}

kivipc_handle broker_endpoint(const char *name) {
  if (!broker_path()) return nullptr;
  setenv("KIVIPC_BROKER", broker_path(), 1);
  kivipc_handle h = kivipc_create(name);
  // Leaves the variable unset, whatever it held before the call.
  unsetenv("KIVIPC_BROKER");
  return h;
}

}  // namespace bench
