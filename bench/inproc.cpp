// Within one process: what a publication costs the caller, how long until a
// listener's callback runs, and how many publications per second listeners
// receive; each beside a bare mutex and condition variable hand-off of the
// same size, and (for latency) a plain function call.
#include <dirent.h>
#include <sched.h>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <kivtest.h>

#include "bench/channels.h"
#include "bench/figures.h"
#include "bench/inproc.h"
#include "bench/probe.h"

namespace bench {
namespace {

// The reference message: 100 bytes, about the size of an encoded record.
constexpr size_t kMsg = 100;
using Message = std::array<unsigned char, kMsg>;

// Publications a publisher may be ahead of its listener in a throughput run:
// well below the host's KIVIPC_PENDING_MAX, so that nothing is coalesced and
// every publication is heard.
constexpr uint32_t kWindow = 128;

// The reference: a queue of 100-byte messages guarded by a mutex, a
// condition variable to wake its one consumer thread, and the consumer
// copying each message out before it reports it heard. With one message at
// a time it is the bare hand-off.
class Queue {
 public:
  // With `cpus`, the consumer thread runs on those CPUs only.
  explicit Queue(Probe &p, const cpu_set_t *cpus = nullptr)
      : probe_(p), consumer_(&Queue::run, this, cpus) {}
  ~Queue() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    consumer_.join();
  }

  void push(const Message &m) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      q_.push_back(m);
    }
    cv_.notify_one();
  }

 private:
  void run(const cpu_set_t *cpus) {
    if (cpus) sched_setaffinity(0, sizeof *cpus, cpus);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !q_.empty(); });
      if (q_.empty()) return;
      Message m = q_.front();
      q_.pop_front();
      lock.unlock();
      uint32_t run, seq;
      read_stamp(m.data(), &run, &seq);
      heard(probe_, run, seq);
      lock.lock();
    }
  }

  Probe &probe_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> q_;
  bool quit_ = false;
  std::thread consumer_;
};

[[gnu::noinline]] void call_listener(const unsigned char *msg, Probe *p) {
  Message copy;
  std::memcpy(copy.data(), msg, kMsg);
  uint32_t run, seq;
  read_stamp(copy.data(), &run, &seq);
  heard(*p, run, seq);
}
// Called through a pointer the compiler cannot see through, as a callback is.
void (*volatile listener_fn)(const unsigned char *, Probe *) = call_listener;

}  // namespace

// ---- Latency ----

namespace {

std::string leaf(const std::string &name) {
  return name.substr(name.rfind('/') + 1);
}

}  // namespace

bool latency_paths(benchmark::State &state, std::vector<Path> &paths) {
  auto one = [&](Path &path) {
    Probe &p = *path.probe;
    const uint32_t seq = ++path.seq;
    p.sent_ns.store(now_ns(), std::memory_order_relaxed);
    if (path.publish(seq) < 0 || !await_heard(p, seq)) {
      state.SkipWithError(("a publication was not heard: " + path.name).c_str());
      return -1.0;
    }
    return double(p.latency_ns.load(std::memory_order_relaxed));
  };
  // Untimed first rounds: threads woken once, first-use allocations made.
  for (int i = 0; i < 20; ++i)
    for (Path &path : paths)
      if (one(path) < 0) return false;
  std::vector<double> got(paths.size());
  // The paths take their turns in a new order each time, so that none
  // always follows the same other: a path's sample pays for what the one
  // before it left running (a daemon still writing, a thread going back to
  // sleep), and a fixed order would charge that to one path alone. Seeded,
  // so that runs are alike.
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 shuffle(20261225);
  for (auto _ : state) {
    double total = 0;
    std::shuffle(order.begin(), order.end(), shuffle);
    for (const size_t i : order) {
      const double ns = one(paths[i]);
      if (ns < 0) return false;
      add_sample(paths[i].name, ns);
      got[i] = ns;
      total += ns;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      const Path &path = paths[i];
      for (int j : path.per)
        if (got[j] > 0)
          add_sample(path.name + "/per/" + leaf(paths[j].name),
                     got[i] / got[j]);
      if (path.minus >= 0)
        add_sample(path.name + "/minus/" + leaf(paths[path.minus].name),
                   got[i] - got[path.minus]);
    }
    state.SetIterationTime(total * 1e-9);
  }
  return true;
}

bool latency_loop(benchmark::State &state, const std::string &name, Probe &p,
                  const std::function<int(uint32_t seq)> &publish) {
  std::vector<Path> paths{{name, &p, publish}};
  return latency_paths(state, paths);
}

double pump(Probe &p, int64_t n, uint32_t window,
            const std::function<int(uint32_t seq)> &publish) {
  const int64_t t0 = now_ns();
  for (uint32_t seq = 1; seq <= n; ++seq) {
    if (seq > window && !await_heard(p, seq - window)) return -1;
    if (publish(seq) < 0) return -1;
  }
  if (!await_heard(p, static_cast<uint32_t>(n))) return -1;
  return double(n) * 1e9 / double(now_ns() - t0);
}

namespace {

// The library, the host's state service alone (the same bytes with a
// notifier of its own), the bare hand-off and a plain call, one sample of
// each in turn.
// Where the threads of a latency figure run. Left free, the scheduler puts
// each woken thread where it likes, and which CPU it gets decides most of
// its wake-up time (see docs/performance.md); pinned, every path's wake-up
// is of the same kind: on the publisher's own CPU, or on another one.
enum class Placement { kFree, kOneCpu, kTwoCpus };

// The process's last two CPUs (the first ones tend to take the machine's
// interrupts); the same one twice when it has only one.
std::pair<int, int> two_cpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  int last = -1, before = -1;
  for (int c = CPU_SETSIZE - 1; c >= 0 && before < 0; --c)
    if (CPU_ISSET(c, &all)) (last < 0 ? last : before) = c;
  return {last, before < 0 ? last : before};
}

cpu_set_t cpu_set_of(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0) {
    CPU_SET(cpu, &set);
  } else {
    sched_getaffinity(0, sizeof set, &set);
  }
  return set;
}

// Runs on the dispatch thread: moves it to the CPUs in user.
int pin_self(kivipc_handle, const char *, const void *, size_t, void *user) {
  const auto *set = static_cast<const cpu_set_t *>(user);
  sched_setaffinity(0, sizeof *set, set);
  return 0;
}

// The host's dispatch threads have no handle; a notifier of its own moves
// the one that runs it.
void pin_dispatch_thread(const cpu_set_t &set) {
  kivipc_handle ep = local_endpoint("bench_pin");
  static constexpr char kPinState[] = "BENCH_PIN";
  kivipc_state_register_notifier(ep, kPinState, pin_self,
                                 const_cast<cpu_set_t *>(&set));
  const char one = 1;
  kivipc_state_set(ep, kPinState, &one, 1);
  kivipc_flush();
  kivipc_state_unregister_notifier(ep, kPinState);
  kivipc_destroy(ep);
  // The pool has more than one dispatch thread: the notifier moved the one
  // that ran it, the others are found by name, so that no call runs off
  // the placement being measured.
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return;
  while (const dirent *e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    char path[300], comm[32] = "";
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    if (FILE *f = fopen(path, "r")) {
      if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
      fclose(f);
    }
    if (strncmp(comm, "kivipc-dispatch", 15) == 0)
      sched_setaffinity(static_cast<pid_t>(atoi(e->d_name)), sizeof set, &set);
  }
  closedir(tasks);
}

void latency_inproc(benchmark::State &state, const std::string &name,
                    Placement where) {
  cpu_set_t free_set = cpu_set_of(-1);
  const auto [a, b] = two_cpus();
  cpu_set_t publisher = where == Placement::kFree ? free_set : cpu_set_of(a);
  cpu_set_t listener = where == Placement::kFree   ? free_set
                       : where == Placement::kOneCpu ? cpu_set_of(a)
                                                     : cpu_set_of(b);
  sched_setaffinity(0, sizeof publisher, &publisher);
  pin_dispatch_thread(listener);
  Probe lib, host, handoff, call;
  lib.run = new_run();
  host.run = new_run();
  handoff.run = new_run();
  call.run = new_run();
  kivipc_handle pub = local_endpoint("bench_publisher");
  kivipc_handle sub = local_endpoint("bench_listener");
  Buffer buffer;
  const Channel &dsl = dsl_channel();
  dsl.listen(sub, &buffer, on_record, &lib);
  std::vector<unsigned char> bytes = published_bytes(dsl);
  kivipc_state_register_notifier(sub, kRawState, on_bytes, &host);
  Queue q(handoff, &listener);
  Message m{};
  // The library's own part is its path less the host's alone, turn by turn.
  std::vector<Path> paths{
      {name + "/ozsync_dsl", &lib,
       [&](uint32_t seq) { return dsl.notify(pub, lib.run, seq); },
       {2},
       1},
      {name + "/kivipc_state", &host,
       [&](uint32_t seq) {
         stamp(bytes.data(), host.run, seq);
         return kivipc_state_set(pub, kRawState, bytes.data(), bytes.size());
       },
       {2}},
      {name + "/ref_handoff", &handoff,
       [&](uint32_t seq) {
         stamp(m.data(), handoff.run, seq);
         q.push(m);
         return 0;
       }},
      {name + "/ref_call", &call,
       [&](uint32_t seq) {
         stamp(m.data(), call.run, seq);
         listener_fn(m.data(), &call);
         return 0;
       }},
  };
  latency_paths(state, paths);
  kivipc_state_unregister_notifier(sub, kRawState);
  dsl.stop(sub);
  kivipc_destroy(sub);
  kivipc_destroy(pub);
  pin_dispatch_thread(free_set);
  sched_setaffinity(0, sizeof free_set, &free_set);
}

// ---- Throughput ----

void throughput_ozsync(benchmark::State &state, const std::string &name) {
  Probe p;
  p.run = new_run();
  kivipc_handle pub = local_endpoint("bench_publisher");
  kivipc_handle sub = local_endpoint("bench_listener");
  Buffer buffer;
  const Channel &dsl = dsl_channel();
  dsl.listen(sub, &buffer, on_record, &p);
  const unsigned long coalesced = kivipc_coalesced();
  for (auto _ : state) {
    double rate = pump(p, count(20000), kWindow, [&](uint32_t seq) {
      return dsl.notify(pub, p.run, seq);
    });
    if (rate < 0 || kivipc_coalesced() != coalesced) {
      state.SkipWithError("publications were lost or coalesced");
      break;
    }
    add_rate(name, rate);
  }
  dsl.stop(sub);
  kivipc_destroy(sub);
  kivipc_destroy(pub);
}

void throughput_queue(benchmark::State &state, const std::string &name) {
  Probe p;
  p.run = new_run();
  Queue q(p);
  Message m{};
  for (auto _ : state) {
    double rate = pump(p, count(20000), kWindow, [&](uint32_t seq) {
      stamp(m.data(), p.run, seq);
      q.push(m);
      return 0;
    });
    if (rate < 0) {
      state.SkipWithError("messages were lost");
      break;
    }
    add_rate(name, rate);
  }
}

// ---- Publish cost on the caller's thread ----

// No listener: the caller's own work (the record, its encoding, the host's
// retained copy), not the delivery's.
void publish_channel(benchmark::State &state, const std::string &name,
                     const Channel &c, kivipc_handle (*endpoint)(const char *),
                     int batch) {
  kivipc_handle pub = endpoint("bench_publisher");
  if (!pub) {
    state.SkipWithError("no endpoint");
    return;
  }
  const uint32_t run = new_run();
  uint32_t seq = 0;
  time_batches(state, name, batch, [&] { c.notify(pub, run, ++seq); });
  kivipc_destroy(pub);
}

// The reference: a 100-byte copy into a slot under a mutex, the least a
// retaining publication can do.
void publish_locked_copy(benchmark::State &state, const std::string &name) {
  std::mutex mu;
  Message slot{}, m{};
  uint32_t seq = 0;
  time_batches(state, name, 64, [&] {
    stamp(m.data(), 1, ++seq);
    std::lock_guard<std::mutex> lock(mu);
    slot = m;
    benchmark::DoNotOptimize(slot);
  });
}

}  // namespace

void publish_cost(benchmark::State &state, const std::string &name,
                  const Channel &c, bool broker, int batch) {
  publish_channel(state, name, c, broker ? broker_endpoint : local_endpoint,
                  batch);
}

void register_inproc() {
  for (const Channel &c : kChannels) {
    const std::string name = std::string("publish/inproc/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(), [&c, name](benchmark::State &s) {
      publish_cost(s, name, c, false, 16);
    })->Iterations(count(2000));
  }
  // The caller's endpoint against a null one (a transient endpoint made and
  // destroyed per call, as ozsync_notify_dsl(NULL, ...) does), in turns.
  figure("publish/inproc/transient", 2000,
         [](benchmark::State &s, const std::string &name) {
           const Channel &dsl = dsl_channel();
           kivipc_handle own = local_endpoint("bench_publisher");
           uint32_t seq = 0;
           time_turns(s, name, 16,
                      {{"own", [&] { dsl.notify(own, 1, ++seq); }},
                       {"transient", [&] { dsl.notify(nullptr, 1, ++seq); }}},
                      {{1, 0}});
           kivipc_destroy(own);
         });
  figure("publish/inproc/ref_locked_copy", 2000, publish_locked_copy);

  figure("latency/inproc", 2000,
         [](benchmark::State &s, const std::string &name) {
           latency_inproc(s, name, Placement::kFree);
         })
      ->UseManualTime();
  figure("latency/inproc_one_cpu", 2000,
         [](benchmark::State &s, const std::string &name) {
           latency_inproc(s, name, Placement::kOneCpu);
         })
      ->UseManualTime();
  figure("latency/inproc_two_cpus", 2000,
         [](benchmark::State &s, const std::string &name) {
           latency_inproc(s, name, Placement::kTwoCpus);
         })
      ->UseManualTime();

  figure("throughput/inproc/ozsync_dsl", 1, throughput_ozsync);
  figure("throughput/inproc/ref_queue", 1, throughput_queue);
}

}  // namespace bench
