#include "gate.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace guard {
namespace {

int64_t boot_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The path an accepted or listening Unix stream socket was bound to, and
// whether it listens; false for anything else.
bool unix_socket(int fd, std::string *path, bool *listening) {
  sockaddr_un un{};
  socklen_t len = sizeof un;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&un), &len) != 0 ||
      un.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path) ||
      un.sun_path[0] == '\0')
    return false;
  const size_t n = strnlen(un.sun_path, len - offsetof(sockaddr_un, sun_path));
  path->assign(un.sun_path, n);
  int type = 0, acc = 0;
  socklen_t tl = sizeof type, al = sizeof acc;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &al) != 0)
    return false;
  *listening = acc != 0;
  return true;
}

// The descriptor of a client's socket, read from the broker's context:
// mosquitto 2.0 built with epoll (Debian's) begins struct mosquitto with
// its kind (2 for a client) and the socket. Both are checked here and the
// socket against what the kernel says of it; -1 when they do not match.
constexpr int kClientIdent = 2;

constexpr int64_t kOverGrace = 100'000'000;
int socket_of(const mosquitto *client, const std::string &path, ino_t *ino) {
  int ident = 0, fd = -1;
  memcpy(&ident, client, sizeof ident);
  memcpy(&fd, reinterpret_cast<const char *>(client) + sizeof ident, sizeof fd);
  struct stat st;
  std::string bound;
  bool listening = true;
  if (ident != kClientIdent || fd < 0 || fstat(fd, &st) != 0 ||
      !S_ISSOCK(st.st_mode) || !unix_socket(fd, &bound, &listening) ||
      listening || bound != path)
    return -1;
  *ino = st.st_ino;
  return fd;
}

}  // namespace

void Gate::watch(const GateSocket &s, const std::string &store,
                 const std::string &database) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!s.path.empty()) sockets_[s.path] = s;
  store_ = store;
  if (!database.empty()) database_ = database;
  if (thread_.joinable()) return;
  // Two descriptors held from the start, so that shutting a socket down
  // needs none when the broker has run out of them.
  if (spare_ < 0) spare_ = eventfd(0, EFD_CLOEXEC);
  if (blank_ < 0) blank_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (fds_ < 0) fds_ = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

void Gate::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0) {
      // An eventfd's counter cannot overflow from one write.
    }
    thread_.join();
    uint64_t count = 0;
    if (::read(stop_fd_, &count, sizeof count) < 0) {
      // Nothing was left to read: the thread had not been asked yet.
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  sockets_.clear();
  seen_.clear();
}

long Gate::connected(const mosquitto *client, const std::string &path,
                     size_t per_account, bool *allowed) {
  *allowed = true;
  ino_t ino = 0;
  const int fd = socket_of(client, path, &ino);
  ucred cred{};
  socklen_t len = sizeof cred;
  std::lock_guard<std::mutex> lock(mu_);
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    blind_ = true;
    return -1;
  }
  if (per_account) {
    size_t held = 0;
    for (const auto &[other, who] : connected_)
      held += other != ino && who.uid == cred.uid && who.path == path;
    if (held >= per_account) {
      *allowed = false;
      return static_cast<long>(cred.uid);
    }
  }
  connected_[ino] = {cred.uid, path, boot_ns()};
  clients_[client] = ino;
  return static_cast<long>(cred.uid);
}

void Gate::ended(const mosquitto *client) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  connected_.erase(it->second);
  clients_.erase(it);
}

std::string Gate::unsaved() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string why;
  auto add = [&why](const std::string &s) {
    if (s.empty()) return;
    if (!why.empty()) why += "; ";
    why += s;
  };
  if (store_failed_) add("cannot write the guard's store " + store_);
  add(probe_problem_);
  add(database_problem_);
  return why;
}

// On every change a writer publishes: no lock unless the answer changed.
void Gate::store_written(bool ok) {
  if (store_failed_.load(std::memory_order_relaxed) == !ok) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (store_failed_.exchange(!ok) != !ok) version_.fetch_add(1, std::memory_order_release);
}

// Shuts down the socket at `fd` only while it is still the one seen: the
// broker may have closed it and taken the number for another connection
// since, so the socket is first taken into a descriptor of the gate's own.
bool Gate::shut_down(int fd, ino_t ino) {
  if (spare_ < 0 || blank_ < 0 || dup3(fd, spare_, O_CLOEXEC) < 0) return false;
  struct stat st;
  const bool same = fstat(spare_, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino;
  if (same) shutdown(spare_, SHUT_RDWR);
  dup3(blank_, spare_, O_CLOEXEC);
  if (same) shut_.fetch_add(1);
  return same;
}

// The process's open descriptors, read through the directory the gate
// holds open (reading it again needs no new descriptor).
std::vector<int> Gate::descriptors() const {
  std::vector<int> fds;
  if (fds_ < 0 || lseek(fds_, 0, SEEK_SET) != 0) return fds;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = syscall(SYS_getdents64, fds_, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto *d = reinterpret_cast<const dirent64 *>(buf + at);
      if (d->d_reclen == 0) return fds;
      char *end = nullptr;
      const long fd = strtol(d->d_name, &end, 10);
      if (end != d->d_name && *end == '\0' && fd >= 0 && fd != fds_ && fd != spare_ &&
          fd != blank_ && fd != stop_fd_)
        fds.push_back(static_cast<int>(fd));
      at += d->d_reclen;
    }
  }
  return fds;
}

void Gate::scan(int64_t now, Scan *out_scan) {
  std::map<ino_t, Seen> found;
  std::unique_lock<std::mutex> lock(mu_);
  if (blind_ || sockets_.empty()) return;
  const auto sockets = sockets_;
  lock.unlock();
  std::map<int, Known> known;
  for (int fd : descriptors()) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // A socket seen before under this number needs no more questions: a
    // flood is met by scans of a syscall per descriptor.
    auto was = known_.find(fd);
    Known k;
    if (was != known_.end() && was->second.ino == st.st_ino) {
      k = was->second;
    } else {
      k.ino = st.st_ino;
      bool listening = false;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (unix_socket(fd, &k.path, &listening) && sockets.count(k.path)) {
        sockaddr_un peer{};
        socklen_t peer_len = sizeof peer;
        if (listening)
          k.kind = Known::listening;
        else if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
          // Bound and not yet listening: the broker is making its listener.
          // Taken for a client, it would be shut down at the deadline and
          // spin the broker on a listener that can accept nothing. Looked
          // at again at the next scan.
          continue;
        else if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
          k.kind = Known::watched, k.uid = cred.uid;
      }
      if (k.kind == Known::other) k.path.clear();
    }
    known[fd] = k;
    if (k.kind == Known::listening) out_scan->listening.push_back(fd);
    if (k.kind == Known::watched) found[st.st_ino] = {fd, k.uid, now, k.path};
  }
  known_.swap(known);

  lock.lock();
  for (auto &[ino, s] : found) {
    auto old = seen_.find(ino);
    if (old != seen_.end()) s.first_ns = old->second.first_ns;
  }
  seen_ = found;
  // Connected clients whose socket is gone were missed at their end (but
  // one that connected while the descriptors were read is not yet seen).
  for (auto it = connected_.begin(); it != connected_.end();)
    it = found.count(it->first) || it->second.at_ns >= now ? std::next(it)
                                                           : connected_.erase(it);
  std::vector<std::pair<int, ino_t>> doomed;
  for (const auto &[path, rule] : sockets) {
    // Per account: connected sockets first, then the silent ones oldest
    // first; what is beyond the bound goes, and silent ones past the
    // deadline.
    std::map<uid_t, std::vector<std::pair<int64_t, ino_t>>> accounts;
    size_t total = 0, silent_total = 0;
    for (const auto &[ino, s] : found) {
      if (s.path != path) continue;
      ++total;
      const bool talked = connected_.count(ino) != 0;
      silent_total += !talked;
      accounts[s.uid].push_back({talked ? -1 : s.first_ns, ino});
    }
    std::set<ino_t> out;
    for (auto &[uid, list] : accounts) {
      std::sort(list.begin(), list.end());
      for (size_t i = 0; i < list.size(); ++i) {
        const auto [first, ino] = list[i];
        if (first < 0) continue;
        // Beyond the account's bound a socket has a moment to send its
        // CONNECT, which is then refused with a word; a flood meanwhile
        // meets the socket's budget below, which waits for nothing.
        if ((rule.per_account && i >= rule.per_account && now - first > kOverGrace) ||
            (rule.deadline_ns && now - first > rule.deadline_ns))
          out.insert(ino);
      }
    }
    // Beyond the budget: silent sockets of the accounts that hold the most,
    // the newest first.
    if (rule.budget && total > rule.budget) {
      size_t over = total - rule.budget - std::min(total - rule.budget, out.size());
      while (over > 0) {
        auto most = accounts.end();
        size_t most_left = 0;
        for (auto a = accounts.begin(); a != accounts.end(); ++a) {
          size_t left = 0;
          for (const auto &[first, ino] : a->second)
            left += first >= 0 && !out.count(ino);
          if (left > most_left) most_left = left, most = a;
        }
        if (most == accounts.end()) break;
        for (auto r = most->second.rbegin(); r != most->second.rend(); ++r)
          if (r->first >= 0 && !out.count(r->second)) {
            out.insert(r->second);
            break;
          }
        --over;
      }
    }
    if (silent_total > out.size()) out_scan->silent = true;
    for (ino_t ino : out) doomed.push_back({found[ino].fd, ino});
  }
  lock.unlock();
  for (const auto &[fd, ino] : doomed) shut_down(fd, ino);
}

namespace {

// Writes a small file into `dir` and removes it: 0, or why it could not.
// A full or read-only file system, or a directory taken away, refuses it as
// it would refuse a save there.
int probe_write(const std::string &dir) {
  const std::string file = dir + "/.kivipc-guard-probe";
  unlink(file.c_str());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd < 0) return errno;
  char block[512] = {};
  const ssize_t n = ::write(fd, block, sizeof block);
  int err = n == static_cast<ssize_t>(sizeof block) ? 0 : (n < 0 ? errno : ENOSPC);
  if (::close(fd) != 0 && !err) err = errno;
  unlink(file.c_str());
  return err;
}

}  // namespace

// Whether saving works: a small file written into the guard's store and
// into the broker's database's directory. The database file's age says
// nothing: a broker that saves only after changes leaves it old while idle.
void Gate::probe() {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string store = store_, database = database_;
  lock.unlock();
  std::string probe_problem, database_problem;
  if (!store.empty()) {
    if (const int err = probe_write(store))
      probe_problem = "cannot write the guard's store " + store + ": " + strerror(err);
  }
  if (!database.empty()) {
    const auto slash = database.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : database.substr(0, slash);
    if (dir != store) {
      if (const int err = probe_write(dir))
        database_problem = "cannot write the broker's database directory " + dir + ": " +
                           strerror(err);
    }
  }
  lock.lock();
  const bool changed = probe_problem_ != probe_problem ||
                       database_problem_ != database_problem ||
                       (probe_problem.empty() && store_failed_);
  probe_problem_ = probe_problem;
  database_problem_ = database_problem;
  // A store that takes a file again takes the next change.
  if (probe_problem.empty()) store_failed_.store(false);
  if (changed) version_.fetch_add(1, std::memory_order_release);
}

void Gate::run() {
  int64_t next_probe = 0, last_scan = 0;
  for (;;) {
    int64_t now = boot_ns();
    // A flood is met at once, but the scans stay apart: 2 ms while they
    // shut sockets down, 10 ms otherwise.
    const int64_t apart = shut_.load() != shut_before_ ? 2'000'000 : 10'000'000;
    shut_before_ = shut_.load();
    if (now - last_scan < apart) {
      const int64_t left = apart - (now - last_scan);
      timespec ts{0, static_cast<long>(left)};
      nanosleep(&ts, nullptr);
      now = boot_ns();
    }
    last_scan = now;
    const uint64_t before = shut_.load();
    Scan found;
    scan(now, &found);
    if (now >= next_probe) {
      probe();
      next_probe = now + 1'000'000'000;
    }
    // Woken by a connection waiting on a watched socket, by the deadline of
    // a silent one, or to probe saving again.
    std::vector<pollfd> wait{{stop_fd_, POLLIN, 0}};
    for (int fd : found.listening) wait.push_back({fd, POLLIN, 0});
    const int timeout = shut_.load() != before ? 5 : found.silent ? 100 : 1000;
    if (poll(wait.data(), wait.size(), timeout) < 0 && errno != EINTR) break;
    if (wait[0].revents) break;
    bool arrived = false;
    for (size_t i = 1; i < wait.size(); ++i) arrived = arrived || wait[i].revents;
    // Let the broker take the connection before looking at it.
    if (arrived) {
      timespec ts{0, 2'000'000};
      nanosleep(&ts, nullptr);
    }
  }
}

}  // namespace guard
