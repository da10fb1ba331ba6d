// Heap allocations per publication (on the publishing thread) and per
// delivered record (on the dispatch thread, counted from inside the
// callback), for every channel. What a publication may allocate: its record
// and the record's strings; a delivery: the decoded record, its strings and
// the copies of those strings in the listener's buffer.
#include <atomic>
#include <string>

#include <kivconfig.h>

#include "bench/alloc_hook.h"
#include "bench/channels.h"
#include "bench/figures.h"
#include "bench/inproc.h"

namespace bench {
namespace {

// Enough to go round a state's kept history (33 values) a few times, so that
// what is counted is steady publishing.
constexpr int kWarmup = 150;

struct Tally {
  uint64_t calls = 0, bytes = 0, n = 0;
  void add(const bench_allocs &before, const bench_allocs &after) {
    calls += after.calls - before.calls;
    bytes += after.bytes - before.bytes;
    ++n;
  }
  double per_call() const { return n ? double(calls) / double(n) : 0; }
  double per_byte() const { return n ? double(bytes) / double(n) : 0; }
};

// Counts the dispatch thread's allocations between one callback and the
// next: all that delivering one record took.
struct Delivery {
  Probe probe;
  std::atomic<bool> counting{false};
  bench_allocs last{};
  Tally tally;
};

void on_counted(sync_types type, void *record, void *ctx) {
  auto *d = static_cast<Delivery *>(ctx);
  const bench_allocs now = bench_thread_allocs();
  if (d->counting.load()) d->tally.add(d->last, now);
  d->last = now;
  on_record(type, record, &d->probe);
}

// Publishes n records on pub, counting the caller's allocations.
Tally publish_counted(const Channel &c, kivipc_handle pub, uint32_t run,
                      uint32_t first, int n, Probe *wait_for) {
  Tally t;
  for (int i = 0; i < n; ++i) {
    const uint32_t seq = first + static_cast<uint32_t>(i);
    const bench_allocs before = bench_thread_allocs();
    c.notify(pub, run, seq);
    const bench_allocs after = bench_thread_allocs();
    t.add(before, after);
    // One at a time, so that nothing is coalesced and each delivery is one.
    if (wait_for && !await_heard(*wait_for, seq)) return Tally{};
  }
  return t;
}

void allocs_channel(benchmark::State &state, const std::string &name,
                    const Channel &c) {
  const int n = static_cast<int>(count(1000));
  for (auto _ : state) {
    const uint32_t run = new_run();
    // Alone: the publication's own cost.
    kivipc_handle pub = local_endpoint("bench_publisher");
    publish_counted(c, pub, run, 1, kWarmup, nullptr);
    const Tally alone = publish_counted(c, pub, run, kWarmup + 1, n, nullptr);

    // Listened to: the delivery's cost, and the caller's with a listener.
    kivipc_handle sub = local_endpoint("bench_listener");
    Delivery d;
    d.probe.run = new_run();
    Buffer buffer;
    c.listen(sub, &buffer, on_counted, &d);
    publish_counted(c, pub, d.probe.run, 1, kWarmup, &d.probe);
    d.counting = true;
    const Tally listened =
        publish_counted(c, pub, d.probe.run, kWarmup + 1, n, &d.probe);
    d.counting = false;
    c.stop(sub);
    kivipc_destroy(sub);
    kivipc_destroy(pub);
    if (listened.n != static_cast<uint64_t>(n) ||
        d.tally.n != static_cast<uint64_t>(n)) {
      state.SkipWithError("records were not delivered one by one");
      return;
    }
    set_value(name, "publish_calls", alone.per_call());
    set_value(name, "publish_bytes", alone.per_byte());
    set_value(name, "publish_listened_calls", listened.per_call());
    set_value(name, "publish_listened_bytes", listened.per_byte());
    set_value(name, "delivery_calls", d.tally.per_call());
    set_value(name, "delivery_bytes", d.tally.per_byte());
    set_value(name, "allowed_publish_calls", 1 + c.strings);
    set_value(name, "allowed_publish_bytes",
              double(c.record_size + c.string_bytes));
    set_value(name, "allowed_delivery_calls", 1 + 2 * c.strings);
    set_value(name, "allowed_delivery_bytes",
              double(c.record_size + 2 * c.string_bytes));
    state.counters["publish_allocs"] = alone.per_call();
    state.counters["delivery_allocs"] = d.tally.per_call();
  }
}

// A null endpoint (a transient endpoint per call) and, when a broker is
// given, an endpoint of the broker: the caller's thread only.
void allocs_dsl_endpoint(benchmark::State &state, const std::string &name,
                         bool broker) {
  const Channel &dsl = dsl_channel();
  const int n = static_cast<int>(count(broker ? 200 : 1000));
  kivipc_handle pub = broker ? broker_endpoint("bench_publisher") : nullptr;
  if (broker && !pub) {
    state.SkipWithError("no broker endpoint");
    return;
  }
  for (auto _ : state) {
    const uint32_t run = new_run();
    publish_counted(dsl, pub, run, 1, kWarmup, nullptr);
    const Tally t = publish_counted(dsl, pub, run, kWarmup + 1, n, nullptr);
    set_value(name, "publish_calls", t.per_call());
    set_value(name, "publish_bytes", t.per_byte());
    set_value(name, "allowed_publish_calls", 1);
    set_value(name, "allowed_publish_bytes", double(dsl.record_size));
    state.counters["publish_allocs"] = t.per_call();
  }
  kivipc_destroy(pub);
}

// The pieces of a publication and a delivery, counted alone, so that what a
// publication allocates beyond its record can be told apart.
void allocs_parts(benchmark::State &state, const std::string &name) {
  const Channel &dsl = dsl_channel();
  const config_struct_desc *desc = &OZSYNC_STATES_struct[dsl.type];
  const int n = static_cast<int>(count(1000));
  kivipc_handle h = local_endpoint("bench_publisher");
  dsl_sync *record = dsl_sync_getcfg();
  unsigned char bytes[8192];
  const int len = config_struct2buf(record, bytes, sizeof bytes,
                                    OZSYNC_STATES_struct, desc);
  if (!h || !record || len < 0) {
    state.SkipWithError("cannot set up the parts");
    return;
  }
  auto per_call = [&](auto &&op) {
    for (int i = 0; i < kWarmup; ++i) op(i);
    Tally t;
    for (int i = 0; i < n; ++i) {
      const bench_allocs before = bench_thread_allocs();
      op(i);
      t.add(before, bench_thread_allocs());
    }
    return t;
  };
  for (auto _ : state) {
    const Tally record_t = per_call([&](int) {
      dsl_sync *r = dsl_sync_getcfg();
      dsl_sync_free(r);
    });
    const Tally encode_t = per_call([&](int) {
      benchmark::DoNotOptimize(config_struct2buf(
          record, bytes, sizeof bytes, OZSYNC_STATES_struct, desc));
    });
    const Tally decode_t = per_call([&](int) {
      void *r = config_buf2struct(bytes, static_cast<size_t>(len),
                                  OZSYNC_STATES_struct, desc);
      config_freestruct(desc, &r);
    });
    // A line as long as the DSL channel's publication line.
    const Tally trace_t = per_call([&](int i) {
      ozsync_log("dsl sync notify! sender %s, state %s, standard %s, ds %lu, "
                 "us %lu, phy ds %lu, phy us %lu",
                 "bench_publisher", "showtime", "DSL_VDSL", 100000ul + i,
                 40000ul, 116000ul, 46000ul);
    });
    const Tally set_t = per_call([&](int) {
      kivipc_state_set(h, "BENCH_PARTS", bytes, static_cast<size_t>(len));
    });
    const Tally endpoint_t = per_call([&](int) {
      kivipc_destroy(ozsync_transient_kivipc("dsl"));
    });
    set_value(name, "record_calls", record_t.per_call());
    set_value(name, "encode_calls", encode_t.per_call());
    set_value(name, "decode_calls", decode_t.per_call());
    set_value(name, "trace_line_calls", trace_t.per_call());
    set_value(name, "state_set_calls", set_t.per_call());
    set_value(name, "transient_endpoint_calls", endpoint_t.per_call());
  }
  dsl_sync_free(record);
  kivipc_destroy(h);
}

}  // namespace

void register_allocs() {
  figure("allocs/parts", 1, allocs_parts);
  for (const Channel &c : kChannels) {
    const std::string name = std::string("allocs/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(), [&c, name](benchmark::State &s) {
      allocs_channel(s, name, c);
    })->Iterations(1);
  }
  figure("allocs/dsl_null_endpoint", 1,
         [](benchmark::State &s, const std::string &name) {
           allocs_dsl_endpoint(s, name, false);
         });
  if (broker_path())
    figure("allocs/dsl_broker", 1,
           [](benchmark::State &s, const std::string &name) {
             allocs_dsl_endpoint(s, name, true);
           })->Iterations(1);
}

}  // namespace bench
