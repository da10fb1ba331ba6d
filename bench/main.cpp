// ozsync_bench: the figures of docs/performance.md (scripts/bench runs it).
//
//   ozsync_bench [--ozsync_out=FILE] [--ozsync_quick] [benchmark flags]
//   ozsync_bench --ozsync_system=FILE   (whole processes: bench/system.cpp)
//
// Without the variables OZSYNC_BENCH_BROKER (a broker's socket, as
// scripts/broker prints it) and OZSYNC_BENCH_DBUS (a bus address) the
// across-process figures that need them are left out. --ozsync_out writes
// every figure's pooled samples, rates and values as JSON; --ozsync_quick
// runs a tenth of the iterations, for a smoke test.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/figures.h"
#include "bench/inproc.h"
#include "bench/system.h"

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--peer") == 0)
    return bench::run_peer(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc == 2 && std::strncmp(argv[1], "--ozsync_system=", 16) == 0)
    return bench::run_system(argv[1] + 16);

  // A broker or bus that goes away must fail a write, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  const char *out = nullptr;
  bool quick = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--ozsync_out=", 13) == 0)
      out = argv[i] + 13;
    else if (std::strcmp(argv[i], "--ozsync_quick") == 0)
      quick = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;

  bench::set_quick(quick);
  bench::register_inproc();
  bench::register_codec();
  bench::register_allocs();
  bench::register_xproc();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (out && !bench::write_figures(out)) {
    std::fprintf(stderr, "ozsync_bench: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
