// Helpers for tests that run their own brokers and processes: a private
// broker in a temporary directory (scripts/broker) that does not outlive the
// test, the peer program as a child process, and waiting for what listeners
// heard.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kivipc.h>

#include "forking.h"

extern char **environ;

namespace test {

using namespace std::chrono_literals;

// Runs argv with the environment changed by env (a value of "" unsets);
// returns the pid, or -1. The child's stdout goes to out_fd when >= 0, its
// stdin comes from in_fd when >= 0.
inline pid_t spawn(const std::vector<std::string> &argv,
                   const std::map<std::string, std::string> &env = {},
                   int out_fd = -1, int in_fd = -1) {
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!env.count(key)) envs.push_back(entry);
  }
  for (const auto &[key, value] : env)
    if (!value.empty()) envs.push_back(key + "=" + value);
  std::vector<char *> args, vars;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const auto &v : envs) vars.push_back(const_cast<char *>(v.c_str()));
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(),
                       vars.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline int run(const std::vector<std::string> &argv,
               const std::map<std::string, std::string> &env = {}) {
  pid_t pid = spawn(argv, env);
  return pid < 0 ? -1 : wait_exit(pid);
}

// The peer program (tests/peer.cpp), for the tests that are given it.
#ifdef PEER_PROGRAM
// The command line of the peer program with args; under the build's
// emulator when there is one (a cross build).
inline std::vector<std::string> peer_command(
    const std::vector<std::string> &args) {
  std::vector<std::string> argv;
  if (*PEER_EMULATOR) argv.push_back(PEER_EMULATOR);
  argv.push_back(PEER_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
#endif

// A private broker (scripts/broker), removed with its directory at the end
// of the scope, and stopped by scripts/broker's watcher when this process
// ends in any other way (a crash, SIGKILL). `extra` goes to a file of
// broker.d/ (a bridge, more listeners; every listener has settings of its
// own, so one added there needs its own "allow_anonymous true"); the text
// "@DIR@" in it stands for the broker's directory.
class Broker {
 public:
  explicit Broker(const std::string &extra = "") {
    char tmpl[] = "/tmp/kivipc-test.XXXXXX";
    const char *made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "";
    if (!extra.empty()) {
      namespace fs = std::filesystem;
      // scripts/broker reads only additions that nobody else may change.
      fs::create_directories(dir_ + "/broker.d");
      fs::permissions(dir_ + "/broker.d", fs::perms::owner_all);
      std::string text = extra;
      for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
        text.replace(at, 5, dir_);
      const std::string file = dir_ + "/broker.d/test.conf";
      std::ofstream(file) << text;
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }
    started_ = start();
    EXPECT_TRUE(started_) << "no broker in " << dir_;
  }
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;
  ~Broker() {
    resume();
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool start() {
    return run({"/bin/sh", script(), "start", dir_, "--for",
                std::to_string(getpid())}) == 0;
  }
  bool stop() { return run({"/bin/sh", script(), "stop", dir_}) == 0; }
  // A broker that hangs: it keeps its connections but answers nothing.
  void pause() { signal_broker(SIGSTOP); }
  void resume() { signal_broker(SIGCONT); }
  // Kills the broker outright and waits until it is gone (a zombie counts as
  // gone: its watcher reaps it whenever it does).
  void crash() {
    pid_t pid = signal_broker(SIGKILL);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (auto end = std::chrono::steady_clock::now() + 10s;
         pid > 0 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      // Read with read(2): a stream's read of a process that is just going
      // throws (ESRCH) instead of failing.
      std::string text;
      int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) text.assign(buf, static_cast<size_t>(n));
        close(fd);
      }
      size_t paren = text.rfind(')');
      if (paren == std::string::npos || text.compare(paren, 3, ") Z") == 0)
        break;
    }
  }
  // The broker's process, 0 when there is none.
  pid_t pid() const {
    std::ifstream in(dir_ + "/broker.pid");
    pid_t p = 0;
    return in >> p && p > 0 ? p : 0;
  }

  bool started() const { return started_; }
  const std::string &dir() const { return dir_; }
  // The socket of the role that may write every state: where tests publish.
  std::string socket() const { return writer_socket("all"); }
  // The listeners' socket: every state to read, none to write.
  std::string listen_socket() const { return dir_ + "/kivipc.sock"; }
  // A writer role's socket (etc/kivipc-roles): its states to write.
  std::string writer_socket(const std::string &role) const {
    return dir_ + "/" + role + "/kivipc.sock";
  }

 private:
  static std::string script() {
    return std::string(OZSYNC_SOURCE_DIR) + "/scripts/broker";
  }
  pid_t signal_broker(int sig) {
    pid_t p = pid();
    if (p > 0) kill(p, sig);
    return p;
  }

  std::string dir_;
  bool started_ = false;
};

// A broker WITHOUT the guard plugin, as no device runs one: one socket on
// which anyone may write any topic (histories and session words too) and
// whatever properties it likes reach every reader as they were sent. For the
// tests of the client's own defences: it must stay safe on such a broker.
// It keeps its values in its
// directory across restart(); it dies with this process (it is killed when
// the thread that made it ends) and is stopped at the end of the scope.
class PlainBroker {
 public:
  PlainBroker() {
    char tmpl[] = "/tmp/kivipc-plain.XXXXXX";
    const char *made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "";
    conf_ = dir_ + "/plain.conf";
    // As whoever runs the test: as root the broker would change to an
    // account that cannot reach the directory.
    const passwd *me = getpwuid(getuid());
    std::ofstream(conf_) << "user " << (me ? me->pw_name : "root") << "\n"
                         << "per_listener_settings true\n"
                         << "persistence true\n"
                         << "persistence_location " << dir_ << "/\n"
                         << "log_dest file " << dir_ << "/broker.log\n"
                         << "listener 0 " << socket() << "\n"
                         << "allow_anonymous true\n";
    started_ = start();
    EXPECT_TRUE(started_) << "no plain broker in " << dir_;
  }
  PlainBroker(const PlainBroker &) = delete;
  PlainBroker &operator=(const PlainBroker &) = delete;
  ~PlainBroker() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return started_; }
  std::string socket() const { return dir_ + "/kivipc.sock"; }
  const std::string &dir() const { return dir_; }

  // Stopped as by its service (it saves its values), then started again.
  bool restart() {
    stop();
    return start();
  }

 private:
  bool start() {
    unlink(socket().c_str());
    const pid_t parent = getpid();
    const char *conf = conf_.c_str();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf,
            static_cast<char *>(nullptr));
      execlp("mosquitto", "mosquitto", "-c", conf, static_cast<char *>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    for (auto end = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (accepts()) return true;
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (wait_exit(pid_, 5s) < 0) kill(pid_, SIGKILL);
    pid_ = -1;
  }
  bool accepts() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
    const bool ok =
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  std::string dir_, conf_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// Sets KIVIPC_BROKER for this scope: endpoints created meanwhile, and child
// processes, use that broker.
class UseBroker {
 public:
  explicit UseBroker(const std::string &socket) {
    setenv("KIVIPC_BROKER", socket.c_str(), 1);
  }
  UseBroker(const UseBroker &) = delete;
  UseBroker &operator=(const UseBroker &) = delete;
  ~UseBroker() { unsetenv("KIVIPC_BROKER"); }
};

#ifdef PEER_PROGRAM
// A peer program with its stdout read line by line.
class Peer {
 public:
  explicit Peer(const std::vector<std::string> &args,
                const std::map<std::string, std::string> &env = {}) {
    int fds[2], in[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    pid_ = spawn(peer_command(args), env, fds[1], in[0]);
    close(fds[1]);
    close(in[0]);
    fd_ = fds[0];
    in_ = in[1];
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    if (in_ >= 0) close(in_);
  }

  // Writes a line to the peer's input.
  bool say(const std::string &line) {
    const std::string text = line + "\n";
    return in_ >= 0 &&
           write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line of output, or "" when none comes within `limit`.
  std::string line(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  int wait(std::chrono::milliseconds limit = 30s) {
    int rc = wait_exit(pid_, limit);
    pid_ = -1;
    return rc;
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int in_ = -1;
  std::string buffered_;
};
#endif

// Lines heard by listener callbacks, with a wait for the one expected.
class Heard {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Waits until some line satisfies pred; false when `limit` runs out.
  bool wait(const std::function<bool(const std::vector<std::string> &)> &pred,
            std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(lines_); });
  }
  bool wait_for_line(const std::string &line,
                     std::chrono::milliseconds limit = 10s) {
    return wait(
        [&](const std::vector<std::string> &ls) {
          return std::find(ls.begin(), ls.end(), line) != ls.end();
        },
        limit);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A notifier that adds each value to the Heard its user pointer names.
inline int heard(kivipc_handle, const char *, const void *bytes, size_t len, void *user) {
  static_cast<Heard *>(user)->add(std::string(static_cast<const char *>(bytes), len));
  return 0;
}

// A case against a private broker of its own, which the endpoints it makes
// use.
class OnItsBroker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker.started()); }
  Broker broker;
  UseBroker use{broker.socket()};
};

// Publishes value as the state's, through the endpoint.
inline int set(kivipc_handle h, const char *state, const std::string &value) {
  return kivipc_state_set(h, state, value.data(), value.size());
}

// This boot's clock and identity, as the host stamps values with them.
inline int64_t boot_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id, out;
  in >> id;
  for (char c : id)
    if (c != '-') out.push_back(c);
  return out;
}

// A session word: 16 lower-case hex digits.
inline bool is_session_word(const std::string &s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace test
