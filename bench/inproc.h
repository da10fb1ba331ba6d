// The pieces of a timed figure that the in-process and the across-process
// benchmarks share.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/channels.h"
#include "bench/probe.h"

namespace bench {

// One timed path: publishing sequence number seq must make the listener
// call heard() on `probe`.
struct Path {
  std::string name;  // the figure its samples go to
  Probe *probe;
  std::function<int(uint32_t seq)> publish;
  // Indexes into the same vector of paths: those whose sample of the same
  // turn this one's is divided by (figures name + "/per/" + the other's last
  // name part), and the one whose sample is subtracted from this one's
  // (name + "/minus/" + ...), or -1. The samples of one turn are taken
  // within microseconds of each other, with the machine in the same state.
  std::vector<int> per = {};
  int minus = -1;
  uint32_t seq = 0;
};

// One sample of every path per iteration, taken in turn (see latency_loop),
// plus the per-turn ratios and differences the paths ask for.
bool latency_paths(benchmark::State &state, std::vector<Path> &paths);

// One sample per iteration: stamp the time, publish sequence number seq,
// wait until the listener has heard it; the sample is the one-way latency
// the listener measured. False (with the benchmark skipped) when a
// publication fails or is not heard in time.
bool latency_loop(benchmark::State &state, const std::string &name, Probe &p,
                  const std::function<int(uint32_t seq)> &publish);

// Publishes 1..n keeping at most `window` publications unheard, and gives
// the publications heard per second, or negative when one was not heard.
double pump(Probe &p, int64_t n, uint32_t window,
            const std::function<int(uint32_t seq)> &publish);

// Times c's notify on an endpoint of the in-process service or the broker,
// in batches of `batch` calls.
void publish_cost(benchmark::State &state, const std::string &name,
                  const Channel &c, bool broker, int batch);

void register_inproc();
void register_codec();
void register_allocs();
void register_xproc();

// The child side of an across-process figure (peers.cpp): role, the probe's
// descriptor and the role's own argument. The process's exit status.
int run_peer(const char *role, int probe_fd, const char *arg);

}  // namespace bench
