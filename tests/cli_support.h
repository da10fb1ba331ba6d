// Running the ozsync command as users run it, for the tests of the command:
// a child process with its stdout and stderr read through pipes, and its
// JSON lines parsed by a parser that is not ours.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace clitest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The built program, through the target's emulator when cross-compiled.
inline const std::string kOzsync = OZSYNC_BINARY_DIR "/tools/run-ozsync";

struct Result {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out, err;
};

// A child process with its stdout and stderr read through pipes. The
// environment is this process's, with KIVIPC_BROKER set to `broker` or,
// without one, removed.
class Child {
 public:
  Child(const std::vector<std::string> &argv, const std::optional<std::string> &broker) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 14) != "KIVIPC_BROKER=") env.emplace_back(*e);
    if (broker) env.push_back("KIVIPC_BROKER=" + *broker);
    std::vector<char *> args, vars;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &v : env) vars.push_back(const_cast<char *>(v.c_str()));
    vars.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(args[0], args.data(), vars.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

  // The next line of stdout, or nothing when none comes within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const size_t nl = text_[0].find('\n', taken_);
      if (nl != std::string::npos) {
        std::string l = text_[0].substr(taken_, nl - taken_);
        taken_ = nl + 1;
        return l;
      }
      if (!pump(end)) return std::nullopt;
    }
  }

  void signal(int sig) { kill(pid_, sig); }

  // Everything it wrote (stdout from where line() stopped) and its status.
  Result finish(std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (pump(end)) {
    }
    Result r;
    int status = 0;
    if (Clock::now() >= end) kill(pid_, SIGKILL);
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && Clock::now() < end)
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    r.out = text_[0].substr(taken_);
    r.err = text_[1];
    return r;
  }

 private:
  // Reads what is there; false once both pipes are closed or time is up.
  bool pump(Clock::time_point end) {
    pollfd p[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds_[i] >= 0) p[n++] = {fds_[i], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (n == 0 || left.count() <= 0) return false;
    if (poll(p, n, static_cast<int>(left.count())) <= 0) return false;
    for (nfds_t k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      const int i = p[k].fd == fds_[0] ? 0 : 1;
      char buf[4096];
      const ssize_t got = read(fds_[i], buf, sizeof buf);
      if (got > 0) {
        text_[i].append(buf, static_cast<size_t>(got));
      } else {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::string text_[2];
  size_t taken_ = 0;
};

inline std::vector<std::string> with_program(const std::vector<std::string> &args) {
  std::vector<std::string> argv{kOzsync};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline Result ozsync(const std::vector<std::string> &args,
              const std::optional<std::string> &broker = std::nullopt) {
  return Child(with_program(args), broker).finish();
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One JSON value as the tests compare it: "i:5", "s:<the string>", "null".
using Object = std::map<std::string, std::string>;

// Parses JSON lines with Python's own parser (not with anything of ours),
// flattening nested objects and lists into dotted keys. Fails the test when
// any line is not one valid JSON value.
inline std::vector<Object> parse_json_lines(const std::string &text) {
  static const char kScript[] = R"(
import json, sys
def flat(prefix, v):
    if isinstance(v, dict):
        for k, x in v.items(): flat(prefix + k + ".", x)
    elif isinstance(v, list):
        for k, x in enumerate(v): flat(prefix + str(k) + ".", x)
    elif isinstance(v, bool): print(prefix[:-1] + "\tb:" + str(v))
    elif isinstance(v, int): print(prefix[:-1] + "\ti:" + str(v))
    elif isinstance(v, str): print(prefix[:-1] + "\ts:" + v.encode().hex())
    elif v is None: print(prefix[:-1] + "\tnull")
    else: print(prefix[:-1] + "\tother")
for line in open(sys.argv[1], encoding="utf-8"):
    flat("", json.loads(line))
    print("--")
)";
  char path[] = "/tmp/ozsync-json.XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  Result r = Child({"/usr/bin/python3", "-c", kScript, path}, std::nullopt).finish();
  unlink(path);
  EXPECT_EQ(r.status, 0) << "not JSON lines:\n" << text << r.err;

  std::vector<Object> objects(1);
  for (const std::string &l : lines_of(r.out)) {
    if (l == "--") {
      objects.emplace_back();
      continue;
    }
    const size_t tab = l.find('\t');
    std::string value = l.substr(tab + 1);
    if (value.rfind("s:", 0) == 0) {
      std::string s;
      for (size_t i = 2; i + 1 < value.size(); i += 2)
        s += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
      value = "s:" + s;
    }
    objects.back()[l.substr(0, tab)] = value;
  }
  objects.pop_back();
  return objects;
}

inline std::string S(const std::string &s) { return "s:" + s; }
inline std::string I(long long v) { return "i:" + std::to_string(v); }

}  // namespace clitest
