#include "bench/probe.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <stdexcept>

namespace bench {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Not FUTEX_PRIVATE_FLAG: the word may live in a mapping of two processes.
void futex_wait(std::atomic<uint32_t> &word, uint32_t value, int64_t bound_ns) {
  timespec ts{static_cast<time_t>(bound_ns / 1'000'000'000),
              static_cast<long>(bound_ns % 1'000'000'000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT, value,
          &ts, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> &word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE, INT_MAX,
          nullptr, nullptr, 0);
}

Probe *shared_probe(int *fd) {
  *fd = memfd_create("ozsync_bench_probe", 0);  // inherited by design
  if (*fd < 0 || ftruncate(*fd, sizeof(Probe)) != 0)
    throw std::runtime_error("no shared memory for the probe");
  Probe *p = attach_probe(*fd);
  return new (p) Probe;
}

Probe *attach_probe(int fd) {
  void *m = mmap(nullptr, sizeof(Probe), PROT_READ | PROT_WRITE, MAP_SHARED,
                 fd, 0);
  if (m == MAP_FAILED) throw std::runtime_error("cannot map the probe");
  return static_cast<Probe *>(m);
}

void free_shared_probe(Probe *p, int fd) {
  munmap(p, sizeof(Probe));
  close(fd);
}

void heard(Probe &p, uint32_t run, uint32_t seq) {
  const int64_t t = now_ns();
  if (run != p.run) return;
  p.latency_ns.store(t - p.sent_ns.load(std::memory_order_relaxed),
                     std::memory_order_relaxed);
  // Sequentially consistent with the publisher's `waiting` then `heard`: one
  // of the two sees the other's store, so no wake-up is lost and no system
  // call is made while nobody sleeps.
  p.heard.store(seq);
  if (p.waiting.load()) futex_wake(p.heard);
}

bool await_heard(Probe &p, uint32_t seq, int64_t bound_ns) {
  // Sequence numbers grow within a run; compare as a distance so that a
  // wrap would not stall.
  auto reached = [&](uint32_t h) { return int32_t(h - seq) >= 0; };
  uint32_t h = p.heard.load();
  if (reached(h)) return true;
  const int64_t end = now_ns() + bound_ns;
  for (;;) {
    p.waiting.store(1);
    h = p.heard.load();
    if (reached(h)) break;
    const int64_t left = end - now_ns();
    if (left <= 0) break;
    futex_wait(p.heard, h, left);
  }
  p.waiting.store(0);
  return reached(p.heard.load());
}

bool await_set(std::atomic<uint32_t> &word, int64_t bound_ns) {
  const int64_t end = now_ns() + bound_ns;
  for (;;) {
    if (word.load()) return true;
    const int64_t left = end - now_ns();
    if (left <= 0) return false;
    futex_wait(word, 0, left < 100'000'000 ? left : 100'000'000);
  }
}

void set_and_wake(std::atomic<uint32_t> &word) {
  word.store(1);
  futex_wake(word);
}

}  // namespace bench
