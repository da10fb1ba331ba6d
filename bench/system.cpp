// Figures of whole processes rather than of calls: `ozsync notify` against
// mosquitto_pub of the same record, the wakeups of an idle listener and of
// the broker, and the private memory of a listener, a publishing daemon and
// the broker (with 10 and 1,000 states, and after many short-lived
// publishers). scripts/bench runs it on a broker of its own, one that no
// other process uses: `ozsync_bench --ozsync_system=FILE`, with
//
//   OZSYNC_BENCH_BROKER, OZSYNC_BENCH_BROKER_LISTEN  the sockets, as for the
//                                                    benchmarks
//   OZSYNC_BENCH_BROKER_PID   the broker's process
//   OZSYNC_BENCH_TOOL         the `ozsync` command of the same build
//   OZSYNC_BENCH_KEEPALIVE    the library's keepalive, in seconds
//   OZSYNC_BENCH_IDLE         seconds of idling to count (default 60)
//   OZSYNC_BENCH_PUBLISHERS   short-lived publishers (default 10000)
#include "bench/system.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/channels.h"
#include "bench/figures.h"
#include "bench/peers.h"
#include "bench/probe.h"

extern char **environ;

namespace bench {
namespace {

constexpr char kDslTopic[] = "kivipc/state/STATE_DSL_SYNC_STATE";
constexpr char kRetainedCount[] = "$SYS/broker/retained messages/count";
// Pairs of whole processes for the command's figure. On a shared machine the
// ratio of the medians of consecutive runs of 30 pairs of the same two
// programs spread over 0.08x, of 200 pairs over 0.04x (docs/performance.md).
constexpr int kCommandPairs = 200;
// The record both commands publish: a DSL line in showtime.
const std::vector<std::string> kNotifyArgs = {
    "notify", "dsl", "--state", "showtime", "--ds", "100000", "--us", "40000",
    "--standard", "vdsl", "--phy-ds", "116000", "--phy-us", "46000"};

int env_int(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void sleep_s(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Starts argv (looked up on PATH); -1 when it cannot be started.
pid_t start(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return pid;
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The whole process, from its start to its end, in nanoseconds; -1 when it
// failed.
double time_process(const std::vector<std::string> &args) {
  const int64_t t0 = now_ns();
  const pid_t pid = start(args);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const int64_t t1 = now_ns();
  return succeeded(status) ? double(t1 - t0) : -1;
}

// A "Key:   N kB" line of a /proc file, in kB; -1 when missing.
double proc_kb(pid_t pid, const char *file, const char *key) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  double v = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      v = std::atof(line + n + 1);
      break;
    }
  std::fclose(f);
  return v;
}

// Voluntary context switches of every thread of pid: by thread id, with
// the thread's name.
struct Thread {
  std::string name;
  double switches = 0;
};
std::map<int, Thread> switches_of(pid_t pid) {
  std::map<int, Thread> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int tid = std::atoi(e->d_name);
    Thread t;
    t.switches = proc_kb(tid, "status", "voluntary_ctxt_switches");
    if (t.switches < 0) continue;
    const std::string comm = dir + "/" + e->d_name + "/comm";
    if (FILE *f = std::fopen(comm.c_str(), "r")) {
      char name[64] = {0};
      if (std::fgets(name, sizeof name, f)) t.name = name;
      std::fclose(f);
    }
    // Names become keys of the JSON: letters, digits, - and _ alone.
    for (char &c : t.name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    while (!t.name.empty() && t.name.back() == '_') t.name.pop_back();
    out[tid] = t;
  }
  closedir(d);
  return out;
}

// Switches over the window, in total and per thread (threads that lived
// through all of it).
void record_switches(const std::string &figure, const std::map<int, Thread> &a,
                     const std::map<int, Thread> &b, double seconds) {
  double total = 0;
  int k = 0;
  for (const auto &[tid, t] : b) {
    auto it = a.find(tid);
    if (it == a.end()) continue;
    const double d = t.switches - it->second.switches;
    total += d;
    set_value(figure, "thread_" + std::to_string(++k) + "_" + t.name, d);
  }
  set_value(figure, "switches", total);
  set_value(figure, "threads", double(b.size()));
  set_value(figure, "seconds", seconds);
}

// The broker's count of retained messages now. mosquitto publishes it in
// $SYS every sys_interval (10 s by default), and only when it changed: the
// first count published after the call is taken, else, when none comes
// within an interval, the retained one, which is then still the count.
// -1 when there is neither.
double retained_count() {
  RawMqtt client("bench_sys_reader", broker_path());
  if (!client.connected()) return -1;
  std::mutex mu;
  std::condition_variable cv;
  double kept = -1, fresh = -1;
  if (client.subscribe(kRetainedCount, 0, [&](const mosquitto_message *m) {
        if (m->payloadlen <= 0) return;
        const std::string text(static_cast<const char *>(m->payload),
                               size_t(m->payloadlen));
        std::lock_guard<std::mutex> lock(mu);
        (m->retain ? kept : fresh) = std::atof(text.c_str());
        cv.notify_all();
      }) != 0)
    return -1;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, std::chrono::seconds(12), [&] { return fresh >= 0; });
  return fresh >= 0 ? fresh : kept;
}

// What the broker holds of a topic, as a reader gets it.
std::string retained_value(const char *topic) {
  RawMqtt client("bench_sys_reader", broker_path());
  if (!client.connected()) return {};
  std::mutex mu;
  std::condition_variable cv;
  std::string value;
  bool got = false;
  if (client.subscribe(topic, 1, [&](const mosquitto_message *m) {
        std::lock_guard<std::mutex> lock(mu);
        if (got || m->payloadlen <= 0) return;
        value.assign(static_cast<const char *>(m->payload), size_t(m->payloadlen));
        got = true;
        cv.notify_all();
      }) != 0)
    return {};
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, std::chrono::seconds(5), [&] { return got; });
  return value;
}

void record_memory(const std::string &figure, pid_t pid) {
  set_value(figure, "private_dirty_kb",
            proc_kb(pid, "smaps_rollup", "Private_Dirty"));
  set_value(figure, "rss_kb", proc_kb(pid, "smaps_rollup", "Rss"));
}

std::vector<std::string> notify_command(const std::string &tool) {
  std::vector<std::string> args = {tool};
  args.insert(args.end(), kNotifyArgs.begin(), kNotifyArgs.end());
  return args;
}

// A listener with nothing published: its wakeups and the broker's over the
// window (and the broker's before it connects), then the listener's memory.
bool idle(pid_t broker, int seconds) {
  // The broker alone first, with no client at all: what it wakes for by
  // itself.
  const int alone = std::max(5, seconds / 6);
  const auto a0 = switches_of(broker);
  const int64_t ta = now_ns();
  sleep_s(alone);
  record_switches("idle/broker_alone", a0, switches_of(broker),
                  double(now_ns() - ta) / 1e9);
  Peer listener("idle", new_run());
  if (!listener.ready()) return false;
  // The connection's set-up and its first answers are over by then.
  sleep_s(2);
  const auto l0 = switches_of(listener.pid()), b0 = switches_of(broker);
  const int64_t t0 = now_ns();
  // The broker writes its database anew and renames it over the old one:
  // each save is a new inode or time. Looked at ten times a second, from
  // this process, which the broker does not see.
  const char *db = std::getenv("OZSYNC_BENCH_BROKER_DB");
  auto stamp = [&] {
    struct stat st{};
    if (!db || stat(db, &st) != 0) return std::pair<ino_t, int64_t>{0, 0};
    return std::pair<ino_t, int64_t>{
        st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  };
  int saves = 0;
  for (auto last = stamp(); now_ns() - t0 < int64_t(seconds) * 1000000000;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = stamp();
    if (now != last) ++saves;
    last = now;
  }
  const auto l1 = switches_of(listener.pid()), b1 = switches_of(broker);
  const double window = double(now_ns() - t0) / 1e9;
  record_switches("idle/listener", l0, l1, window);
  record_switches("idle/broker", b0, b1, window);
  if (db) set_value("idle/broker", "saves", saves);
  record_memory("memory/listener", listener.pid());
  return true;
}

// `ozsync notify dsl` and mosquitto_pub of the bytes it published, through
// the same writer's socket, retained, QoS 1, MQTT 5: pairs of whole
// processes, a different one first in every pair.
bool command_pairs(const std::string &tool, int pairs, const std::string &file) {
  const std::vector<std::string> ours = notify_command(tool);
  if (time_process(ours) < 0) return false;
  const std::string bytes = retained_value(kDslTopic);
  if (bytes.empty()) return false;
  FILE *f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) return false;
  set_value("command", "bytes", double(bytes.size()));
  const std::vector<std::string> theirs = {
      "mosquitto_pub", "--unix", broker_path(), "-V", "5", "-q", "1", "-r",
      "-t", kDslTopic, "-f", file};
  if (time_process(theirs) < 0) return false;
  int failed = 0;
  for (int i = 0; i < pairs; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = time_process(ours);
      b = time_process(theirs);
    } else {
      b = time_process(theirs);
      a = time_process(ours);
    }
    if (a < 0 || b < 0) {
      ++failed;
      continue;
    }
    add_sample("command/ozsync_notify", a);
    add_sample("command/mosquitto_pub", b);
    add_sample("command/ozsync_notify_per_mosquitto_pub", a / b);
  }
  set_value("command", "pairs", pairs);
  set_value("command", "failed", failed);
  return failed == 0;
}

// States of 100 bytes (a DSL record's size) until the broker holds n of
// this run's, through one endpoint on the publishers' socket.
bool publish_states(kivipc_handle ep, int from, int to) {
  std::vector<unsigned char> value(100, 0x5a);
  for (int i = from; i < to; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "BENCH_MEMORY_%04d", i);
    stamp(value.data(), 1, static_cast<uint32_t>(i));
    if (kivipc_state_set(ep, name, value.data(), value.size()) != 0) return false;
  }
  return true;
}

void record_broker(const std::string &figure, pid_t broker) {
  record_memory(figure, broker);
  set_value(figure, "retained", retained_count());
}

// Short-lived `ozsync notify` processes, a few at a time, with the broker's
// retained count and memory before, half-way and after.
bool churn(const std::string &tool, pid_t broker, int publishers) {
  record_broker("churn/before", broker);
  const std::vector<std::string> ours = notify_command(tool);
  constexpr int kAtOnce = 4;
  const int64_t t0 = now_ns();
  const int64_t give_up = t0 + int64_t(600) * 1'000'000'000;
  int started = 0, running = 0, failed = 0;
  while ((started < publishers || running > 0)) {
    while (running < kAtOnce && started < publishers && now_ns() < give_up) {
      if (start(ours) < 0) {
        ++failed;
      } else {
        ++running;
      }
      ++started;
      if (started == publishers / 2) {
        // Half-way: let those running end first, so that the figure is of
        // ended sessions.
        while (running > 0) {
          int status = 0;
          if (waitpid(-1, &status, 0) < 0) break;
          --running;
          if (!succeeded(status)) ++failed;
        }
        record_broker("churn/half", broker);
      }
    }
    if (running == 0) break;
    int status = 0;
    if (waitpid(-1, &status, 0) < 0) break;
    --running;
    if (!succeeded(status)) ++failed;
  }
  set_value("churn", "publishers", started);
  set_value("churn", "failed", failed);
  set_value("churn", "seconds", double(now_ns() - t0) / 1e9);
  record_broker("churn/after", broker);
  return failed == 0 && started == publishers;
}

}  // namespace

int run_system(const char *out) {
  const pid_t broker = env_int("OZSYNC_BENCH_BROKER_PID", -1);
  const char *tool = std::getenv("OZSYNC_BENCH_TOOL");
  const int keepalive = env_int("OZSYNC_BENCH_KEEPALIVE", 0);
  if (!broker_path() || broker <= 0 || !tool || keepalive <= 0) {
    std::fprintf(stderr,
                 "ozsync_bench: --ozsync_system wants OZSYNC_BENCH_BROKER, "
                 "OZSYNC_BENCH_BROKER_PID, OZSYNC_BENCH_TOOL and "
                 "OZSYNC_BENCH_KEEPALIVE\n");
    return 2;
  }
  const int seconds = env_int("OZSYNC_BENCH_IDLE", 60);
  const int publishers = env_int("OZSYNC_BENCH_PUBLISHERS", 10000);
  set_value("idle", "keepalive_s", keepalive);
  int failures = 0;
  auto step = [&](const char *what, bool ok) {
    std::fprintf(stderr, "   %s%s\n", what, ok ? "" : ": FAILED");
    if (!ok) ++failures;
  };

  // First, while nothing of this process is connected to the broker.
  step("idle listener and broker", idle(broker, seconds));

  record_broker("memory/broker_empty", broker);
  setenv("KIVIPC_BROKER", broker_path(), 1);
  kivipc_handle states = kivipc_create("bench_states");
  bool ok = states && publish_states(states, 0, 10);
  if (ok) record_broker("memory/broker_10", broker);

  // The command against mosquitto_pub on this broker, which holds what a
  // device's does (a few states), before the 1,000 below: with those and
  // their history each save of the broker (every 10 changes) stalled it
  // for milliseconds, on whichever program of a pair came first, and that
  // decided the figure more than either program did. The command's
  // environment names the writers' socket.
  char file[] = "/tmp/ozsync-bench-record.XXXXXX";
  const int fd = mkstemp(file);
  if (fd >= 0) close(fd);
  step("ozsync notify against mosquitto_pub",
       fd >= 0 && command_pairs(tool, kCommandPairs, file));
  if (fd >= 0) unlink(file);

  ok = ok && publish_states(states, 10, 1000);
  if (ok) record_broker("memory/broker_1000", broker);
  kivipc_destroy(states);
  step("broker with 10 and 1,000 states", ok);
  {
    Peer daemon("daemon", new_run(), "100");
    const bool ok = daemon.ready();
    if (ok) record_memory("memory/daemon", daemon.pid());
    step("publishing daemon", ok);
  }

  step("short-lived publishers", churn(tool, broker, publishers));

  if (!write_figures(out)) {
    std::fprintf(stderr, "ozsync_bench: cannot write %s\n", out);
    return 1;
  }
  return failures ? 1 : 0;
}

}  // namespace bench
