// The guard's gate: bounds on the connections of a listener's socket that
// the broker's plugin interface never shows (one that never sends CONNECT
// raises no event), and the watch on saving.
//
// mosquitto 2.0.11 closes a connection that never sends CONNECT only after
// 90 s (its default keepalive, 60 s, times 1.5), and its per-listener
// max_connections drifts (each connection that ends is subtracted twice, on
// its disconnection and again when its context is freed), so neither bounds
// what an account of the listeners' socket may hold. A thread of the guard
// looks at the broker's own descriptors instead (fstat, getsockname,
// SO_PEERCRED; no descriptor is made for it), and shuts down (shutdown(2),
// never close: the broker closes it itself, as for any client that hangs
// up) a socket that has not sent CONNECT within the deadline, an account's
// sockets beyond its bound, and silent ones beyond the socket's budget.
// Nothing lies between a client and the broker: delivery is untouched.
//
// The broker runs its plugins on its one thread and gives a plugin with
// per-listener settings no tick of its own; the gate's thread therefore
// touches nothing of the broker's but descriptors, and what it finds out
// about saving is published by the broker's thread at its next event.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;

namespace guard {

// One guarded listener's socket, as its plugin options give it.
struct GateSocket {
  std::string path;         // the socket's file; empty: not watched
  size_t per_account = 0;   // sockets one account may hold; 0: no bound
  size_t budget = 0;        // sockets in all, silent ones included; 0: none
  int64_t deadline_ns = 0;  // time to send CONNECT; 0: none
};

class Gate {
 public:
  ~Gate() { stop(); }

  // On the broker's thread, while the plugin starts: the sockets to watch,
  // the guard's store and the broker's database file, whose directory is
  // probed for saving as the store is (empty: not watched). Starts the
  // thread at the first call.
  void watch(const GateSocket &s, const std::string &store,
             const std::string &database);
  // Every listener's instance has gone (the broker stops or reloads).
  void stop();
  // Whether the gate has what it looks with (/proc/self/fd, its own
  // descriptors); without them it shuts nothing down.
  bool sees() const { return fds_ >= 0 && spare_ >= 0 && blank_ >= 0 && stop_fd_ >= 0; }

  // On the broker's thread: a client of `path` sent CONNECT. Returns the
  // peer's account, or -1 when the client's socket cannot be told (the
  // gate then stops shutting anything down, and says so once).
  // Refuses (false in *allowed) a CONNECT of an account that already holds
  // its bound of connected clients there.
  long connected(const mosquitto *client, const std::string &path,
                 size_t per_account, bool *allowed);
  void ended(const mosquitto *client);

  // What keeps the broker from saving, empty while everything saves: the
  // guard's store or the broker's database's directory not writable.
  std::string unsaved() const;
  // Changes whenever unsaved() does: one load, for the broker's every event.
  uint64_t unsaved_version() const { return version_.load(std::memory_order_acquire); }
  // The guard's own write of a change failed (or, again, succeeded).
  void store_written(bool ok);

  // Sockets the gate has shut down since it started (for the log).
  uint64_t shut() const { return shut_.load(); }

 private:
  struct Seen {
    int fd = -1;
    uid_t uid = 0;
    int64_t first_ns = 0;
    std::string path;
  };
  struct Scan {
    std::vector<int> listening;  // the watched sockets' own descriptors
    bool silent = false;         // silent sockets left, within their time
  };
  // What a descriptor was at the last scan (the gate's thread alone).
  struct Known {
    ino_t ino = 0;
    enum { other, watched, listening } kind = other;
    std::string path;
    uid_t uid = 0;
  };
  void run();
  std::vector<int> descriptors() const;
  void scan(int64_t now, Scan *out);
  void probe();
  bool shut_down(int fd, ino_t ino);

  mutable std::mutex mu_;
  std::thread thread_;
  std::map<std::string, GateSocket> sockets_;
  std::string store_, database_;
  // Connected clients' sockets by inode (the account, the socket's path,
  // when it sent CONNECT), and each client's inode.
  struct Talked {
    uid_t uid = 0;
    std::string path;
    int64_t at_ns = 0;
  };
  std::map<ino_t, Talked> connected_;
  std::map<const mosquitto *, ino_t> clients_;
  std::map<ino_t, Seen> seen_;
  std::map<int, Known> known_;
  uint64_t shut_before_ = 0;
  bool blind_ = false;  // the broker's internals are not as checked
  std::atomic<bool> store_failed_{false};
  std::string probe_problem_, database_problem_;
  // Descriptors the gate holds from the start, so that it needs none when
  // the broker has run out: two for shut_down, its stop, /proc/self/fd.
  int spare_ = -1, blank_ = -1, stop_fd_ = -1, fds_ = -1;
  std::atomic<uint64_t> shut_{0};
  std::atomic<uint64_t> version_{1};
};

}  // namespace guard
