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
thread_local unsigned long made = 0;   // every allocation, this thread

void *allocate(size_t n) {
  ++made;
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

// A CBOR map whose first member, the phase, is `state`, and whose second
// is a string too long to be kept inside a std::string.
std::string record(unsigned char state, char fill) {
  std::string r = {'\xa2', '\x00', static_cast<char>(state), '\x01',
                   '\x78', '\x28'};
  return r + std::string(40, fill);
}

int count_calls(kivipc_handle, const char *, const void *, size_t, void *n) {
  ++*static_cast<int *>(n);
  return 0;
}

// Steady publishing in process allocates nothing on the caller's thread, for
// updates (the same phase as the value held) as for changes, listened to or
// not: the values that leave the history, and the update that the next one
// replaces, are reused.
TEST(OutOfMemory, SteadyPublishingInProcessAllocatesNothing) {
  if (!ours()) GTEST_SKIP() << "operator new is not this program's here";
  unsetenv("KIVIPC_BROKER");
  struct Case {
    const char *what;
    bool changes;
    bool listened;
  } cases[] = {{"updates", false, false},
               {"updates, listened to", false, true},
               {"changes", true, false},
               {"changes, listened to", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string state = std::string("T.steady") +
                              (c.changes ? ".changes" : ".updates") +
                              (c.listened ? ".listened" : "");
    kivipc_handle pub = kivipc_create("steady publisher");
    kivipc_handle sub = kivipc_create("steady listener");
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(sub, nullptr);
    int heard = 0;
    if (c.listened) {
      ASSERT_EQ(kivipc_state_register_notifier(sub, state.c_str(),
                                               count_calls, &heard),
                0);
    }
    // Made before anything is counted.
    const std::string values[2] = {
        record(c.changes ? 0 : 5, 'a'), record(c.changes ? 1 : 5, 'b')};
    auto publish = [&](int i) {
      const std::string &v = values[i % 2];
      ASSERT_EQ(kivipc_state_set(pub, state.c_str(), v.data(), v.size()), 0);
      // One at a time, so that no call still holds a value.
      if (c.listened) kivipc_flush();
    };
    // Round the history a few times: what is counted is the steady state.
    // An even count, so that the counted run goes on alternating.
    constexpr int warm = 4 * KIVMETA_HISTORY_KEPT;
    for (int i = 0; i < warm; ++i) publish(i);
    const unsigned long before = made;
    for (int i = 0; i < 100; ++i) publish(i);
    EXPECT_EQ(made - before, 0u) << "allocations in 100 publications";
    if (c.listened) {
      EXPECT_EQ(heard, warm + 100);
    }
    kivipc_destroy(sub);
    kivipc_destroy(pub);
  }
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
