// Waiting in tests where threads hand work to each other: also for the
// host's own tests, which do not link the library.
#pragma once

#include <chrono>
#include <thread>

namespace test {

// Waits for cond for up to a minute; false when it never held. It sleeps
// between looks rather than spinning, so that the threads it waits for run
// also where only one thread runs at a time (valgrind).
template <typename Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A publisher that keeps records flowing pauses this long between them, so
// that it cannot keep the listeners' thread from running.
constexpr std::chrono::microseconds kPublishPace{20};

}  // namespace test
