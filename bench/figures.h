// The figures of one run: per-sample timings pooled over every repetition of
// a benchmark (Google Benchmark reports only means), rates, and plain values
// such as allocation counts. main() writes them as JSON for the report.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/probe.h"

namespace bench {

void add_sample(const std::string &figure, double ns);
void add_rate(const std::string &figure, double per_second);
void set_value(const std::string &figure, const std::string &key, double v);
bool write_figures(const char *path);

// Iteration counts: full, or a tenth of it in a quick run.
void set_quick(bool quick);
int64_t count(int64_t full);

// Registers a benchmark that runs exactly `iterations` times per repetition
// (the figure then has iterations x repetitions samples).
benchmark::internal::Benchmark *figure(const std::string &name,
                                       int64_t iterations,
                                       void (*fn)(benchmark::State &,
                                                  const std::string &));

// The mean time of one call of op over a batch of `batch` calls: batches
// make the clock's own cost small beside operations of a few hundred
// nanoseconds.
template <typename F>
double time_batch(int batch, F &&op) {
  const int64_t t0 = now_ns();
  for (int i = 0; i < batch; ++i) op();
  return double(now_ns() - t0) / batch;
}

// Times op in batches, one sample per iteration. A few batches run first,
// untimed, to warm caches and grow whatever grows on first use.
template <typename F>
void time_batches(benchmark::State &state, const std::string &name, int batch,
                  F &&op) {
  for (int i = 0; i < 4 * batch; ++i) op();
  for (auto _ : state) add_sample(name, time_batch(batch, op));
}

// Operations timed side by side: one batch of each per iteration, a
// different one first each time, so that a busy moment of the machine falls
// on all of them alike. Samples go to name + "/" + label; for each pair
// (a, b) of `ratios` the ratio of a's batch to b's of the same turn goes to
// name + "/" + label_a + "_per_" + label_b.
struct TimedOp {
  std::string label;
  std::function<void()> run;
};
void time_turns(benchmark::State &state, const std::string &name, int batch,
                const std::vector<TimedOp> &ops,
                const std::vector<std::pair<int, int>> &ratios);

}  // namespace bench
