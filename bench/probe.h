// What a publisher and its listener share to time one figure: the time of
// the publication, the sequence number last heard, and the one-way latency
// the listener measured. The same block serves two threads (plain memory) and
// two processes (a shared mapping), so that every figure and its references
// are timed, waited for and acknowledged by the very same code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: one clock for every process on the machine.
int64_t now_ns();

struct Probe {
  std::atomic<uint32_t> heard{0};    // futex word: the last sequence number heard
  std::atomic<uint32_t> waiting{0};  // the publisher sleeps on `heard`
  std::atomic<uint32_t> ready{0};    // futex word: the listener is set up
  std::atomic<uint32_t> quit{0};     // futex word: the listener should end
  std::atomic<int64_t> sent_ns{0};   // set just before each publication
  std::atomic<int64_t> latency_ns{0};
  uint32_t run = 0;  // stamped in every message, so stale ones are told apart
};
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<int64_t>::is_always_lock_free);

// A new Probe in memory shared with the processes started after it (the
// descriptor is inherited), or with threads only.
Probe *shared_probe(int *fd);
void free_shared_probe(Probe *p, int fd);
Probe *attach_probe(int fd);

// The listener's side: called first thing on hearing message seq of run.
// Messages of another run are ignored.
void heard(Probe &p, uint32_t run, uint32_t seq);

// The publisher's side: waits until a message at or beyond seq has been
// heard. False when none came within the bound (the figure is then void).
bool await_heard(Probe &p, uint32_t seq, int64_t bound_ns = 5'000'000'000);

// Sleeping on and waking a 32-bit word that may be shared between processes.
void futex_wait(std::atomic<uint32_t> &word, uint32_t value, int64_t bound_ns);
void futex_wake(std::atomic<uint32_t> &word);

// Waits until word holds a non-zero value; false after bound_ns.
bool await_set(std::atomic<uint32_t> &word, int64_t bound_ns);
void set_and_wake(std::atomic<uint32_t> &word);

// The run and sequence number, in the first eight bytes of a reference's
// message (the rest are the bytes of a published record, so the size is the
// library's).
inline void stamp(unsigned char *msg, uint32_t run, uint32_t seq) {
  std::memcpy(msg, &run, 4);
  std::memcpy(msg + 4, &seq, 4);
}
inline void read_stamp(const void *msg, uint32_t *run, uint32_t *seq) {
  std::memcpy(run, msg, 4);
  std::memcpy(seq, static_cast<const unsigned char *>(msg) + 4, 4);
}

}  // namespace bench
