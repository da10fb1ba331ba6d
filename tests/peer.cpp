// The other process of the two-process tests.
//   ozsync_peer notify CHANNEL SEED
//       publishes peer::notify()'s record and leaves at once, without
//       destroying its endpoint: the publication must stand on its own.
//   ozsync_peer listen CHANNEL COUNT MILLISECONDS
//       listens, writes "ready" once registered, then one peer::describe()
//       line per record; exits 0 after COUNT records, 1 when time runs out.
//   ozsync_peer state NAME COUNT exit|stay
//       publishes the raw values "1" to COUNT under the state NAME, writes
//       "published", then exits normally (exit) or waits to be killed for at
//       most a minute (stay).
//   ozsync_peer writer NAME -
//       writes "ready", then publishes each line of its input as a value
//       of the state NAME (a line STATE=VALUE: VALUE of STATE) and writes
//       "<result> <line>" for it; exits 0 at the end of its input (a second
//       writer of one state, in tests).
//   ozsync_peer beat NAME MILLISECONDS
//       promises beats every MILLISECONDS (kivmeta_alive_every), publishes
//       "1" under the state NAME, writes "published", then runs a main loop
//       that beats four times an interval; the input line "hang" blocks
//       that loop (the library's thread runs on) until the line "resume";
//       exits at the end of its input.
// Exit 2 for bad arguments, 3 when the endpoint cannot be made.
#include <poll.h>
#include <unistd.h>

#include <kivmeta.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>

#include "peer.h"

namespace {

// Records may be delivered before listen has returned; their lines wait
// until "ready" is out, so that it always comes first.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::string held;
  unsigned count = 0;
};

void on_record(sync_types type, void *record, void *context) {
  auto *heard = static_cast<Heard *>(context);
  std::string line = peer::describe(type, record) + "\n";
  std::lock_guard<std::mutex> lock(heard->mu);
  if (heard->ready) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  } else {
    heard->held += line;
  }
  ++heard->count;
  heard->cv.notify_all();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  const std::string role = argv[1], channel = argv[2];
  unsigned long n = std::strtoul(argv[3], nullptr, 10);
  kivipc_handle h = kivipc_create("ozsync_peer");
  if (!h) {
    std::fprintf(stderr, "ozsync_peer: no endpoint\n");
    return 3;
  }
  if (role == "notify") {
    int rc = peer::notify(channel, h, static_cast<unsigned>(n));
    _exit(rc == 0 ? 0 : 1);
  }
  if (role == "state" && argc == 5) {
    for (unsigned long i = 1; i <= n; ++i) {
      const std::string v = std::to_string(i);
      if (kivipc_state_set(h, channel.c_str(), v.data(), v.size()) != 0)
        return 1;
    }
    std::printf("published\n");
    std::fflush(stdout);
    if (std::string(argv[4]) == "stay")
      std::this_thread::sleep_for(std::chrono::minutes(1));
    kivipc_destroy(h);
    return 0;
  }
  if (role == "beat") {
    if (n < 100 || kivmeta_alive_every(h, static_cast<uint32_t>(n)) != 0) return 1;
    if (kivipc_state_set(h, channel.c_str(), "1", 1) != 0) return 1;
    std::printf("published\n");
    std::fflush(stdout);
    std::string line;
    for (bool hung = false;;) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      // Hung: the loop waits for its input and nothing else.
      const int ready = poll(&p, 1, hung ? -1 : static_cast<int>(n / 4));
      if (ready > 0) {
        char c;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got <= 0) break;
        if (c != '\n') {
          line.push_back(c);
          continue;
        }
        if (line == "hang") hung = true;
        if (line == "resume") hung = false;
        line.clear();
      }
      if (!hung) kivmeta_still_alive(h);
    }
    kivipc_destroy(h);
    return 0;
  }
  if (role == "writer") {
    std::printf("ready\n");
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
      std::string v = line;
      if (!v.empty() && v.back() == '\n') v.pop_back();
      const size_t eq = v.find('=');
      const std::string state = eq == std::string::npos ? channel : v.substr(0, eq);
      const std::string value = eq == std::string::npos ? v : v.substr(eq + 1);
      const int rc = kivipc_state_set(h, state.c_str(), value.data(), value.size());
      std::printf("%d %s\n", rc, v.c_str());
      std::fflush(stdout);
    }
    kivipc_destroy(h);
    return 0;
  }
  if (role != "listen" || argc != 5) return 2;
  static peer::Buffer buffer;
  Heard heard;
  if (peer::listen(channel, h, buffer, on_record, &heard) != 0) return 1;
  std::unique_lock<std::mutex> lock(heard.mu);
  std::printf("ready\n%s", heard.held.c_str());
  std::fflush(stdout);
  heard.ready = true;
  bool done = heard.cv.wait_for(
      lock, std::chrono::milliseconds(std::strtoul(argv[4], nullptr, 10)),
      [&] { return heard.count >= n; });
  lock.unlock();
  peer::stop(channel, h);
  kivipc_destroy(h);
  return done ? 0 : 1;
}
