// The threads of the test's own process, read from /proc: which there are,
// by name, and how often they went to sleep.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace test {

// The threads of this process, by id.
inline std::set<std::string> tasks() {
  std::set<std::string> ids;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(task.path().filename());
  return ids;
}

// Those named `name` (at most 15 characters, as the kernel keeps it).
inline std::set<std::string> tasks_named(const std::string &name) {
  std::set<std::string> found;
  for (const std::string &tid : tasks()) {
    std::string comm;
    std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), comm);
    if (comm == name) found.insert(tid);
  }
  return found;
}

// Voluntary switches of the given threads: each is a thread going to sleep,
// so each wakeup counts one.
inline unsigned long switches(const std::set<std::string> &threads) {
  unsigned long total = 0;
  for (const std::string &tid : threads) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total += std::stoul(line.substr(line.find(':') + 1));
  }
  return total;
}

}  // namespace test
