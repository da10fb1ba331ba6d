/*
 * Collects the figures of a run in one process-wide store and writes them out as JSON at the end.
 * Benchmarks add samples, rates and values under the store's mutex; repeated samples and rates
 * accumulate, while a repeated value replaces the last. Quick mode has to be set before benchmarks
 * are registered, because figure() fixes the iteration count at registration.
 */
#include "bench/figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace bench {
namespace {

struct Store {
  std::mutex mu;
  std::map<std::string, std::vector<double>> samples;
  std::map<std::string, std::vector<double>> rates;
  std::map<std::string, std::map<std::string, double>> values;
  bool quick = false;
};

// Allocated once and never deleted, so it stays usable while static objects are destroyed at exit.
Store &store() {
  static Store *s = new Store;
  return *s;
}

// Nearest rank on sorted samples.
double rank(const std::vector<double> &sorted, double q) {
  // With 5 samples and q = 0.5, ceil(2.5) gives rank 3, which is sorted[2]. The clamp keeps the
  // rank within 1 and the size, so the list must not be empty.
  size_t i = static_cast<size_t>(std::ceil(q * double(sorted.size())));
  return sorted[std::clamp<size_t>(i, 1, sorted.size()) - 1];
}

void put_list(FILE *f, const std::vector<double> &v) {
  fputc('[', f);
  for (size_t i = 0; i < v.size(); ++i)
    fprintf(f, "%s%.6g", i ? ", " : "", v[i]);
  fputc(']', f);
}

}  // namespace

void add_sample(const std::string &figure, double ns) {
  Store &s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.samples[figure].push_back(ns);
}

void add_rate(const std::string &figure, double per_second) {
  Store &s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.rates[figure].push_back(per_second);
}

void set_value(const std::string &figure, const std::string &key, double v) {
  Store &s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.values[figure][key] = v;
}

void set_quick(bool quick) { store().quick = quick; }

// In a quick run 2000 becomes 200, 20 becomes 10 rather than 2, and 1 stays 1: the floor is ten,
// or full itself when that is smaller. The flag is read without the mutex.
int64_t count(int64_t full) {
  return store().quick ? std::max(full / 10, std::min<int64_t>(full, 10)) : full;
}

benchmark::internal::Benchmark *figure(const std::string &name,
                                       int64_t iterations,
                                       void (*fn)(benchmark::State &,
                                                  const std::string &)) {
  // The lambda holds its own copy of name, since the benchmark runs after the caller's string may
  // be gone.
  return benchmark::RegisterBenchmark(
             name.c_str(),
             [fn, name](benchmark::State &state) { fn(state, name); })
      ->Iterations(count(iterations));
}

void time_turns(benchmark::State &state, const std::string &name, int batch,
                const std::vector<TimedOp> &ops,
                const std::vector<std::pair<int, int>> &ratios) {
  for (const TimedOp &op : ops)
    for (int i = 0; i < 4 * batch; ++i) op.run();
  std::vector<double> t(ops.size());
  size_t turn = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < ops.size(); ++k) {
      // Rotates the starting point: with three operations, turn 1 runs them in the order 1, 2, 0.
      // Results are stored by operation, not by position, so labels and ratios are unaffected.
      const size_t i = (turn + k) % ops.size();
      t[i] = time_batch(batch, ops[i].run);
    }
    ++turn;
    for (size_t i = 0; i < ops.size(); ++i)
      add_sample(name + "/" + ops[i].label, t[i]);
    // A pair holds indices into ops. A zero time for b yields no ratio sample, so a ratio figure
    // can have fewer samples than its operations.
    for (auto [a, b] : ratios)
      if (t[b] > 0)
        add_sample(name + "/" + ops[a].label + "_per_" + ops[b].label,
                   t[a] / t[b]);
  }
}

bool write_figures(const char *path) {
  Store &s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  FILE *f = std::fopen(path, "w");
  if (!f) return false;
  fprintf(f, "{\n\"samples\": {");
  const char *sep = "\n";
  for (auto &[name, v] : s.samples) {
    if (v.empty()) continue;
    // Sorts a copy, leaving the stored samples in the order they arrived.
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double x : sorted) sum += x;
    fprintf(f,
            "%s  \"%s\": {\"n\": %zu, \"min\": %.6g, \"p10\": %.6g, "
            "\"p50\": %.6g, \"p90\": %.6g, \"p99\": %.6g, \"max\": %.6g, "
            "\"mean\": %.6g}",
            sep, name.c_str(), sorted.size(), sorted.front(),
            rank(sorted, 0.10), rank(sorted, 0.50), rank(sorted, 0.90),
            rank(sorted, 0.99),
            sorted.back(), sum / double(sorted.size()));
    // The separator starts as a bare newline and gains its comma only after an entry is written,
    // so skipped empty figures leave no stray comma.
    sep = ",\n";
  }
  fprintf(f, "\n},\n\"rates\": {");
  sep = "\n";
  for (auto &[name, v] : s.rates) {
    fprintf(f, "%s  \"%s\": ", sep, name.c_str());
    put_list(f, v);
    sep = ",\n";
  }
  fprintf(f, "\n},\n\"values\": {");
  sep = "\n";
  for (auto &[name, kv] : s.values) {
    fprintf(f, "%s  \"%s\": {", sep, name.c_str());
    const char *inner = "";
    for (auto &[k, v] : kv) {
      fprintf(f, "%s\"%s\": %.6g", inner, k.c_str(), v);
      inner = ", ";
    }
    fputc('}', f);
    sep = ",\n";
  }
  fprintf(f, "\n}\n}\n");
  // Closing flushes buffered output, so a write that fails at this point is reported as false.
  return std::fclose(f) == 0;
}

}  // namespace bench
