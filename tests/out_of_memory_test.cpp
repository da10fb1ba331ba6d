// A call that fails for want of memory leaves nothing behind: each of its
// allocations (operator new, as the host's C++ core makes them) fails in
// turn, and what the failing call allocated must all be freed again.
//
// The allocator below is this program's own; it fails and counts only the
// calling thread's allocations, so that the broker's loop thread is left
// alone.
#include <gtest/gtest.h>
#include <kivipc.h>
#include <kivmeta.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "broker_support.h"

namespace {

thread_local long live_blocks = 0;     // allocated minus freed, this thread
thread_local unsigned fail_at = 0;     // 0: none fails; else the n-th from now
thread_local unsigned allocations = 0;

void *allocate(size_t n) {
  if (fail_at && ++allocations == fail_at) throw std::bad_alloc();
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  ++live_blocks;
  return p;
}

void release(void *p) noexcept {
  if (!p) return;
  --live_blocks;
  std::free(p);
}

// Runs op with its n-th allocation failing, n = 1, 2, ... until it runs
// with none failing; after each failed run, check(blocks left behind).
template <typename Op, typename Check>
unsigned sweep(Op op, Check check) {
  for (unsigned n = 1; n < 1000; ++n) {
    const long before = live_blocks;
    allocations = 0;
    fail_at = n;
    const bool failed = op();
    fail_at = 0;
    const bool reached = allocations >= n;
    if (failed) check(n, live_blocks - before);
    if (!reached) return n;
  }
  ADD_FAILURE() << "the operation never ran without a failure";
  return 0;
}

int nothing(const kivmeta_value *, const void *, size_t, void *) { return 0; }

// A tool that brings its own operator new (valgrind) leaves this program's
// unused: nothing here could fail then.
bool ours() {
  static int *volatile sink;  // so that the pair cannot be elided
  const long before = live_blocks;
  sink = new int(0);
  const bool counted = live_blocks == before + 1;
  delete sink;
  return counted;
}

TEST(OutOfMemory, AFailedFirstPublicationInProcessLeavesNoSlot) {
  if (!ours()) GTEST_SKIP() << "operator new is not this program's here";
  unsetenv("KIVIPC_BROKER");
  kivipc_handle h = kivipc_create("short of memory");
  ASSERT_NE(h, nullptr);
  // What every publication shares is made once, by one that succeeds.
  ASSERT_EQ(kivipc_state_set(h, "T.warm", "w", 1), 0);
  unsigned state = 0;
  std::string name;
  const unsigned runs = sweep(
      [&] {
        name = "T.fresh" + std::to_string(++state);  // made before the plan
        return kivipc_state_set(h, name.c_str(), "v", 1) == -ENOMEM;
      },
      [&](unsigned n, long left) {
        EXPECT_EQ(left, 0) << "allocation " << n << " failed";
        // The state is as it was: no value, no history.
        EXPECT_EQ(kivmeta_history(h, name.c_str(), nothing, nullptr), 0);
      });
  EXPECT_GT(runs, 2u);
  kivipc_destroy(h);
}

TEST(OutOfMemory, AFailedCreateOverABrokerLeavesNothingInItsTables) {
  if (!ours()) GTEST_SKIP() << "operator new is not this program's here";
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  test::UseBroker use(broker.socket());
  // The process's connection stands, so a new endpoint waits for nothing.
  kivipc_handle first = kivipc_create("connection");
  ASSERT_NE(first, nullptr);
  const std::string name(100, 'n');  // long enough to be allocated
  sweep(
      [&] {
        kivipc_handle h = kivipc_create(name.c_str());
        if (h) kivipc_destroy(h);
        return h == nullptr;
      },
      [](unsigned n, long left) { EXPECT_EQ(left, 0) << "allocation " << n << " failed"; });
  kivipc_destroy(first);
}

}  // namespace

void *operator new(size_t n) { return allocate(n); }
void *operator new[](size_t n) { return allocate(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, size_t) noexcept { release(p); }
void operator delete[](void *p, size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
