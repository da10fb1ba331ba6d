// What the state service does around fork(). A daemon may fork after it has
// started: the child has none of the parent's threads, and any of the
// parent's locks may have been held by one of them. So every lock the child
// needs is held by the forking thread while it forks (taken in the order
// the rest of the code takes them), and the child starts afresh where a
// thread of the parent was needed: a dispatch thread and a broker
// connection of its own, made on first use.
#include <pthread.h>

#include "dispatcher.h"
#include "transport.h"

namespace kiv {
namespace {

void prepare() noexcept {
  // A broker link's client lock comes before what its loop takes under it.
  broker_prepare_fork();
  local_prepare_fork();
  dispatcher().prepare_fork();
  registry_prepare_fork();
}

void parent() noexcept {
  registry_after_fork();
  dispatcher().after_fork(false);
  local_after_fork();
  broker_after_fork(false);
}

void child() noexcept {
  registry_after_fork();
  dispatcher().after_fork(true);
  local_after_fork();
  broker_after_fork(true);
}

}  // namespace

void watch_forks() noexcept {
  // Before the first endpoint, nothing of the service is held or running.
  static const bool registered = pthread_atfork(prepare, parent, child) == 0;
  (void)registered;
}

}  // namespace kiv
