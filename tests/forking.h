// The tests of fork() after threads skip where the child cannot run them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNLESS_A_FORKED_CHILD_RUNS_THREADS() \
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a threaded process"
#elif OZSYNC_UNDER_EMULATOR
// qemu-user itself fails an assertion in the child of a threaded process.
#define SKIP_UNLESS_A_FORKED_CHILD_RUNS_THREADS() \
  GTEST_SKIP() << "qemu-user cannot run a forked child's threads"
#else
#define SKIP_UNLESS_A_FORKED_CHILD_RUNS_THREADS() (void)0
#endif

namespace test {

using namespace std::chrono_literals;

// The exit status of pid (128 + signal when killed), waiting at most `limit`;
// -1 on time-out (the child is killed then).
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status)
                               : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace test
