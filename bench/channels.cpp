#include "bench/channels.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include "bench/probe.h"

namespace bench {

void on_record(sync_types, void *record, void *ctx) {
  const auto *c = static_cast<const common_sync *>(record);
  heard(*static_cast<Probe *>(ctx), static_cast<uint32_t>(c->sync_rate_us),
        static_cast<uint32_t>(c->sync_rate_ds));
}

uint32_t new_run() {
  static std::mt19937 *rng = new std::mt19937(
      std::random_device{}() ^ static_cast<unsigned>(getpid()));
  uint32_t r;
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
  unsetenv("KIVIPC_BROKER");
  return h;
}

}  // namespace bench
