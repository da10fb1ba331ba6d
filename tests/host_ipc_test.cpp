// Endpoints, the attachment table and the in-process state service.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivipc.h"
#include "kivtest.h"
#include "forking.h"

namespace {

using namespace std::chrono_literals;

struct Call {
  kivipc_handle endpoint;
  std::string state;
  std::string bytes;
  bool operator==(const Call &) const = default;
};

void PrintTo(const Call &c, std::ostream *os) {
  *os << "{" << reinterpret_cast<uintptr_t>(c.endpoint) << ", " << c.state
      << ", \"" << c.bytes << "\"}";
}

// Keeps every call of `record` made with it as the user pointer.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;

  std::vector<Call> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::vector<std::string> values() {
    std::vector<std::string> v;
    for (const Call &c : taken()) v.push_back(c.bytes);
    return v;
  }
};

int record(kivipc_handle ep, const char *state, const void *bytes, size_t len,
           void *user) {
  auto *r = static_cast<Recorder *>(user);
  std::lock_guard<std::mutex> lock(r->mu);
  r->calls.push_back(
      {ep, state, std::string(static_cast<const char *>(bytes), len)});
  return 0;
}

int set(kivipc_handle h, const std::string &state, const std::string &value) {
  return kivipc_state_set(h, state.c_str(), value.data(), value.size());
}

class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest_reset();
    ep = kivipc_create("test endpoint");
    ASSERT_NE(ep, nullptr);
  }
  void TearDown() override {
    kivipc_destroy(ep);
    kivipc_flush();
    kivtest_reset();
  }
  // Values are retained process-wide, so every test has states of its own.
  std::string state(const std::string &suffix = "") const {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string s = std::string("T.") + test->name() + suffix;
    std::replace(s.begin(), s.end(), '/', '.');  // parameterised names
    return s;
  }
  int listen(const std::string &s, Recorder &r, kivipc_handle h = nullptr) {
    return kivipc_state_register_notifier(h ? h : ep, s.c_str(), record, &r);
  }

  kivipc_handle ep = nullptr;
};

// --- endpoints -------------------------------------------------------------

TEST(IpcEndpoint, CreateCopiesTheName) {
  char name[] = "caller's buffer";
  kivipc_handle h = kivipc_create(name);
  ASSERT_NE(h, nullptr);
  std::memset(name, 'x', sizeof name - 1);
  EXPECT_STREQ(kivipc_get_name(h), "caller's buffer");
  kivipc_destroy(h);
  EXPECT_EQ(kivipc_create(nullptr), nullptr);
}

TEST_F(Ipc, DeadNullAndUnknownHandlesAreRefused) {
  Recorder r;
  ASSERT_EQ(listen(state(), r), 0);
  kivipc_handle dead = kivipc_create("dead");
  ASSERT_NE(dead, nullptr);
  kivipc_destroy(dead);
  // A new endpoint may take the dead one's memory; the old handle stays dead.
  kivipc_handle fresh = kivipc_create("fresh");
  ASSERT_NE(fresh, nullptr);

  void (*fail_release)(void *) = [](void *) {
    ADD_FAILURE() << "a refused pointer was released";
  };
  kivipc_userdata_key key = {"key", 0, fail_release};
  int value = 0;
  const kivipc_handle refused[] = {
      dead, nullptr, reinterpret_cast<kivipc_handle>(~uintptr_t{0})};
  for (kivipc_handle h : refused) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    EXPECT_STREQ(kivipc_get_name(h), "(no endpoint)");
    EXPECT_EQ(kivipc_set_userdata(h, &key, &value), -EINVAL);
    EXPECT_EQ(kivipc_get_userdata(h, &key), nullptr);
    EXPECT_EQ(set(h, state(), "lost"), -EINVAL);
    EXPECT_EQ(kivipc_state_register_notifier(h, state().c_str(), record, &r),
              -EINVAL);
    EXPECT_EQ(kivipc_state_register_notifier_with_wrapper(
                  h, state().c_str(),
                  [](kivipc_handle, const char *, const void *, size_t,
                     const kivipc_pair *) { return 0; },
                  nullptr, nullptr),
              -EINVAL);
    EXPECT_EQ(kivipc_state_unregister_notifier(h, state().c_str()), -EINVAL);
    kivipc_destroy(h);
  }
  EXPECT_STREQ(kivipc_get_name(fresh), "fresh");
  kivipc_destroy(fresh);
  kivipc_flush();
  EXPECT_TRUE(r.taken().empty()) << "a refused handle published";
}

// --- arguments of the state functions --------------------------------------

TEST_F(Ipc, StateNamesAreValidatedByEveryStateFunction) {
  struct Case {
    const char *why;
    std::string name;
    int rc;
  };
  const Case cases[] = {
      {"empty", "", -EINVAL},
      {"one character", "A", 0},
      {"longest", std::string(KIVIPC_STATE_NAME_MAX, 'n'), 0},
      {"one too long", std::string(KIVIPC_STATE_NAME_MAX + 1, 'n'), -EINVAL},
      {"printable edges", "!~_.-:@", 0},
      {"blank", "A B", -EINVAL},
      {"tab", "A\tB", -EINVAL},
      {"plus", "A+B", -EINVAL},
      {"hash", "A#B", -EINVAL},
      {"slash", "A/B", -EINVAL},
      {"DEL", "A\x7f", -EINVAL},
      {"control", "\x01", -EINVAL},
      {"non-ASCII", "caf\xc3\xa9", -EINVAL},
  };
  Recorder r;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(set(ep, c.name, "v"), c.rc);
    EXPECT_EQ(listen(c.name, r), c.rc);
    EXPECT_EQ(kivipc_state_unregister_notifier(ep, c.name.c_str()), c.rc);
  }
  EXPECT_EQ(kivipc_state_set(ep, nullptr, "v", 1), -EINVAL);
  EXPECT_EQ(kivipc_state_register_notifier(ep, nullptr, record, &r), -EINVAL);
  EXPECT_EQ(kivipc_state_unregister_notifier(ep, nullptr), -EINVAL);
}

TEST_F(Ipc, BytesMayBeNullOnlyWhenEmpty) {
  Recorder r;
  ASSERT_EQ(listen(state(), r), 0);
  EXPECT_EQ(kivipc_state_set(ep, state().c_str(), nullptr, 1), -EINVAL);
  EXPECT_EQ(kivipc_state_set(ep, state().c_str(), nullptr, 0), 0);
  EXPECT_EQ(kivipc_state_register_notifier(ep, state().c_str(), nullptr, &r),
            -EINVAL);
  kivipc_flush();
  EXPECT_EQ(r.values(), std::vector<std::string>{""});
}

// --- attachment table ------------------------------------------------------

// What the destructors of the keys below have released, in order.
std::vector<void *> &released() {
  static auto *v = new std::vector<void *>;
  return *v;
}
void release(void *p) { released().push_back(p); }

class Attach : public Ipc {
 protected:
  void SetUp() override {
    Ipc::SetUp();
    released().clear();
  }
  kivipc_userdata_key key1 = {"key", 0, release};
  kivipc_userdata_key key2 = {"key", 0, release};  // same name, other key
  int a = 0, b = 0, c = 0;
};

TEST_F(Attach, ReplaceDetachAndDestroyReleaseEachPointerOnce) {
  ASSERT_EQ(kivipc_set_userdata(ep, &key1, &a), 0);
  EXPECT_EQ(kivipc_get_userdata(ep, &key1), &a);
  EXPECT_EQ(kivipc_get_userdata(ep, &key2), nullptr);

  ASSERT_EQ(kivipc_set_userdata(ep, &key1, &b), 0);
  EXPECT_EQ(released(), std::vector<void *>{&a});
  ASSERT_EQ(kivipc_set_userdata(ep, &key1, &b), 0);  // already there: kept
  EXPECT_EQ(released(), std::vector<void *>{&a});

  ASSERT_EQ(kivipc_set_userdata(ep, &key1, nullptr), 0);
  EXPECT_EQ(kivipc_get_userdata(ep, &key1), nullptr);
  EXPECT_EQ(kivipc_set_userdata(ep, &key1, nullptr), 0);  // nothing attached
  EXPECT_EQ(released(), (std::vector<void *>{&a, &b}));

  ASSERT_EQ(kivipc_set_userdata(ep, &key1, &a), 0);
  ASSERT_EQ(kivipc_set_userdata(ep, &key2, &c), 0);
  kivipc_destroy(ep);
  ep = nullptr;
  ASSERT_EQ(released().size(), 4u);
  EXPECT_EQ(std::count(released().begin(), released().end(), &a), 2);
  EXPECT_EQ(std::count(released().begin(), released().end(), &c), 1);
}

TEST_F(Attach, KeysAreToldApartByAddressNotName) {
  char name[] = "rebuilt";
  kivipc_userdata_key named = {name, 0, nullptr};
  kivipc_userdata_key unnamed = {nullptr, 0, nullptr};
  ASSERT_EQ(kivipc_set_userdata(ep, &named, &a), 0);
  ASSERT_EQ(kivipc_set_userdata(ep, &unnamed, &b), 0);
  std::memset(name, 'z', sizeof name - 1);
  named.name = "other";
  EXPECT_EQ(kivipc_get_userdata(ep, &named), &a);
  EXPECT_EQ(kivipc_get_userdata(ep, &unnamed), &b);
  // No destructor: detaching just forgets the pointer.
  EXPECT_EQ(kivipc_set_userdata(ep, &named, nullptr), 0);
  EXPECT_EQ(kivipc_get_userdata(ep, &named), nullptr);
  EXPECT_EQ(kivipc_set_userdata(ep, nullptr, &a), -EINVAL);
  EXPECT_EQ(kivipc_get_userdata(ep, nullptr), nullptr);
  kivipc_destroy(ep);  // before the keys go out of scope
  ep = nullptr;
}

// Attached pointer whose destructor calls back in: it would hang if a lock
// were held around it.
struct Reentrant {
  kivipc_handle endpoint;
  std::string *seen;
};
void reentrant_release(void *p) {
  static kivipc_userdata_key probe = {"probe", 0, nullptr};
  auto *r = static_cast<Reentrant *>(p);
  *r->seen += kivipc_get_name(r->endpoint);
  *r->seen += kivipc_get_userdata(r->endpoint, &probe) ? "+;" : "-;";
}

TEST_F(Attach, DestructorsRunWithoutLocksHeld) {
  kivipc_userdata_key key = {"key", 0, reentrant_release};
  std::string seen;
  Reentrant first{ep, &seen}, second{ep, &seen};
  ASSERT_EQ(kivipc_set_userdata(ep, &key, &first), 0);
  ASSERT_EQ(kivipc_set_userdata(ep, &key, &second), 0);
  kivipc_destroy(ep);
  ep = nullptr;
  EXPECT_EQ(seen, "test endpoint-;(no endpoint)-;");
}

TEST_F(Attach, PlannedFailureAttachesNothingAndKeepsTheOldPointer) {
  ASSERT_EQ(kivipc_set_userdata(ep, &key1, &a), 0);
  kivtest_fail(KIVTEST_SET_USERDATA, 1, -ENOSPC, 0);
  EXPECT_EQ(kivipc_set_userdata(ep, &key1, &b), -ENOSPC);
  EXPECT_EQ(kivipc_get_userdata(ep, &key1), &a);
  EXPECT_EQ(kivipc_set_userdata(ep, &key2, &c), 0);  // only the first call

  // Detaching is not an attachment: neither counted nor failed.
  kivtest_fail(KIVTEST_SET_USERDATA, 1, -ENOSPC, 1);
  unsigned long before = kivtest_calls(KIVTEST_SET_USERDATA);
  EXPECT_EQ(kivipc_set_userdata(ep, &key1, nullptr), 0);
  EXPECT_EQ(kivtest_calls(KIVTEST_SET_USERDATA), before);
  EXPECT_EQ(released(), std::vector<void *>{&a});
}

// --- state service ---------------------------------------------------------

TEST_F(Ipc, RegisteringDeliversTheRetainedValueFirst) {
  ASSERT_EQ(set(ep, state(), "old"), 0);
  ASSERT_EQ(set(ep, state(), "current"), 0);
  Recorder r;
  ASSERT_EQ(listen(state(), r), 0);
  ASSERT_EQ(set(ep, state(), "next"), 0);
  kivipc_flush();
  EXPECT_EQ(r.taken(), (std::vector<Call>{{ep, state(), "current"},
                                           {ep, state(), "next"}}));

  Recorder none;
  ASSERT_EQ(listen(state("NeverSet"), none), 0);
  kivipc_flush();
  EXPECT_TRUE(none.taken().empty());
}

// Each state's values come in the order they were published; two states
// are two registrations, whose calls may pass each other.
TEST_F(Ipc, DeliveriesFollowPublicationOrderPerState) {
  Recorder r;
  ASSERT_EQ(listen(state("A"), r), 0);
  ASSERT_EQ(listen(state("B"), r), 0);
  std::map<std::string, std::vector<std::string>> expected;
  for (int i = 0; i < 100; ++i) {
    std::string s = state(i % 3 ? "A" : "B");
    ASSERT_EQ(set(ep, s, std::to_string(i)), 0);
    expected[s].push_back(std::to_string(i));
  }
  kivipc_flush();
  std::map<std::string, std::vector<std::string>> got;
  for (const Call &c : r.taken()) {
    EXPECT_EQ(c.endpoint, ep);
    got[c.state].push_back(c.bytes);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(Ipc, EachEndpointIsCalledWithItsOwnHandle) {
  kivipc_handle other = kivipc_create("other");
  ASSERT_NE(other, nullptr);
  Recorder r;
  ASSERT_EQ(listen(state(), r), 0);
  ASSERT_EQ(listen(state(), r, other), 0);
  ASSERT_EQ(set(other, state(), "v"), 0);
  kivipc_flush();
  auto calls = r.taken();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].endpoint, calls[1].endpoint);
  for (const Call &c : calls) {
    EXPECT_TRUE(c.endpoint == ep || c.endpoint == other);
    EXPECT_EQ(c.state, state());
  }
  kivipc_destroy(other);
}

TEST_F(Ipc, SetTakesACopyThatOutlivesThePublisher) {
  Recorder r;
  ASSERT_EQ(listen(state(), r), 0);
  kivipc_handle publisher = kivipc_create("publisher");
  ASSERT_NE(publisher, nullptr);
  char bytes[] = "payload";
  ASSERT_EQ(kivipc_state_set(publisher, state().c_str(), bytes, 7), 0);
  std::memset(bytes, 'x', sizeof bytes);
  kivipc_destroy(publisher);
  kivipc_handle other = kivipc_create("late listener");
  Recorder late;
  ASSERT_EQ(listen(state(), late, other), 0);
  kivipc_flush();
  EXPECT_EQ(r.values(), std::vector<std::string>{"payload"});
  EXPECT_EQ(late.values(), std::vector<std::string>{"payload"});
  kivipc_destroy(other);
}

struct Seen {
  std::mutex mu;
  std::vector<const kivipc_pair *> pairs;
  std::vector<std::string> values;
};

int wrapper(kivipc_handle, const char *, const void *bytes, size_t len,
            const kivipc_pair *pair) {
  auto *s = static_cast<Seen *>(pair->context);
  std::lock_guard<std::mutex> lock(s->mu);
  s->pairs.push_back(pair);
  s->values.emplace_back(static_cast<const char *>(bytes), len);
  return 0;
}

void marker() {}

TEST_F(Ipc, WrapperGetsItsPairAtOneAddress) {
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier_with_wrapper(
                ep, state().c_str(), wrapper, marker, &seen),
            0);
  ASSERT_EQ(set(ep, state(), "1"), 0);
  ASSERT_EQ(set(ep, state(), "2"), 0);
  kivipc_flush();
  ASSERT_EQ(seen.pairs.size(), 2u);
  EXPECT_EQ(seen.pairs[0], seen.pairs[1]);
  EXPECT_EQ(seen.pairs[0]->function, marker);
  EXPECT_EQ(seen.values, (std::vector<std::string>{"1", "2"}));
}

TEST_F(Ipc, SecondRegistrationReplacesTheFirstWhicheverKind) {
  Recorder first, second;
  Seen wrapped;
  ASSERT_EQ(listen(state(), first), 0);
  ASSERT_EQ(listen(state(), second), 0);
  ASSERT_EQ(set(ep, state(), "1"), 0);
  kivipc_flush();  // a replacement drops what is still pending
  ASSERT_EQ(kivipc_state_register_notifier_with_wrapper(
                ep, state().c_str(), wrapper, marker, &wrapped),
            0);
  ASSERT_EQ(set(ep, state(), "2"), 0);
  kivipc_flush();
  ASSERT_EQ(kivipc_state_unregister_notifier(ep, state().c_str()), 0);
  ASSERT_EQ(set(ep, state(), "3"), 0);
  EXPECT_EQ(kivipc_state_unregister_notifier(ep, state().c_str()), 0);
  kivipc_flush();
  EXPECT_TRUE(first.taken().empty());
  EXPECT_EQ(second.values(), std::vector<std::string>{"1"});
  // The retained "1" first, then the new value.
  EXPECT_EQ(wrapped.values, (std::vector<std::string>{"1", "2"}));
}

// A notifier that blocks on its first call until the test lets it go.
struct Blocker {
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
};

int block(kivipc_handle, const char *, const void *, size_t, void *user) {
  auto *b = static_cast<Blocker *>(user);
  if (b->calls.fetch_add(1) == 0) {
    b->entered.set_value();
    b->gate.wait();
    std::this_thread::sleep_for(20ms);  // a late return must still be awaited
    b->returned = true;
  }
  return 0;
}

struct Stopper {
  const char *name;
  std::function<void(kivipc_handle &, const std::string &)> stop;
};
void PrintTo(const Stopper &s, std::ostream *os) { *os << s.name; }

class StopWaits : public Ipc, public ::testing::WithParamInterface<Stopper> {};

TEST_P(StopWaits, ForTheRunningCallAndDropsPendingOnes) {
  Blocker b;
  ASSERT_EQ(kivipc_state_register_notifier(ep, state().c_str(), block, &b), 0);
  ASSERT_EQ(set(ep, state(), "running"), 0);
  b.entered.get_future().wait();
  ASSERT_EQ(set(ep, state(), "pending 1"), 0);
  ASSERT_EQ(set(ep, state(), "pending 2"), 0);

  auto stopped = std::async(std::launch::async,
                            [&] { GetParam().stop(ep, state()); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout)
      << "returned while the notifier was running";
  b.go.set_value();
  stopped.get();
  EXPECT_TRUE(b.returned);
  kivipc_flush();
  EXPECT_EQ(b.calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ipc, StopWaits,
    ::testing::Values(
        Stopper{"unregister",
                [](kivipc_handle &h, const std::string &s) {
                  EXPECT_EQ(kivipc_state_unregister_notifier(h, s.c_str()), 0);
                }},
        Stopper{"destroy",
                [](kivipc_handle &h, const std::string &) {
                  kivipc_destroy(h);
                  h = nullptr;
                }}),
    [](const auto &info) { return std::string(info.param.name); });

// A notifier that blocks on its first call until let go, or for 3 s.
struct LongCall {
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};
};

int block_long(kivipc_handle, const char *, const void *, size_t, void *user) {
  auto *b = static_cast<LongCall *>(user);
  if (b->calls.fetch_add(1) == 0) {
    b->entered.set_value();
    b->gate.wait_for(3s);
    b->returned = true;
  }
  return 0;
}

// What is attached to the endpoint whose notifier blocks: released only
// once that notifier has returned.
struct Held {
  LongCall *call;
  std::atomic<bool> released{false};
  std::atomic<bool> after_return{false};
};

void release_held(void *p) {
  auto *h = static_cast<Held *>(p);
  h->after_return = h->call->returned.load();
  h->released = true;
}

// A stop waits for a notifier that blocks only within the bound, so that a
// notifier waiting for the stopping thread cannot deadlock with it; what
// the notifier may still use stays until it returns.
TEST_F(Ipc, AStopWaitsForABlockedNotifierOnlyWithinTheBound) {
  static const kivipc_userdata_key key = {"held", 0, release_held};
  setenv("KIVIPC_BROKER_TIMEOUT_MS", "300", 1);
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "unregister");
    kivipc_handle h = kivipc_create("blocked");
    ASSERT_NE(h, nullptr);
    LongCall b;
    Held held{&b};
    ASSERT_EQ(kivipc_set_userdata(h, &key, &held), 0);
    const std::string s = state(destroy ? "d" : "u");
    ASSERT_EQ(kivipc_state_register_notifier(h, s.c_str(), block_long, &b), 0);
    ASSERT_EQ(set(h, s, "blocks"), 0);
    b.entered.get_future().wait();
    const auto began = std::chrono::steady_clock::now();
    if (destroy)
      kivipc_destroy(h);
    else
      EXPECT_EQ(kivipc_state_unregister_notifier(h, s.c_str()), -ETIMEDOUT);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(b.returned);
    EXPECT_FALSE(held.released);
    b.go.set_value();
    if (destroy) {
      // Released on the dispatch thread as the call returns.
      for (int i = 0; i < 200 && !held.released; ++i) std::this_thread::sleep_for(10ms);
    } else {
      // Asked again once the call has ended, it is done.
      for (int i = 0; i < 200 && !b.returned; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(kivipc_state_unregister_notifier(h, s.c_str()), 0);
      kivipc_destroy(h);
    }
    EXPECT_TRUE(held.released);
    EXPECT_TRUE(held.after_return);
    EXPECT_EQ(b.calls.load(), 1);
  }
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
}

// After fork() the child's deliveries run on a thread of its own, for the
// endpoints it inherited and for new ones, even when the parent's dispatch
// thread was busy in a notifier as it forked; over a broker, on a
// connection of the child's own.
TEST_F(Ipc, AForkedChildDeliversOnAThreadOfItsOwn) {
  SKIP_UNLESS_A_FORKED_CHILD_RUNS_THREADS();
  Recorder r;
  ASSERT_EQ(kivipc_state_register_notifier(ep, state().c_str(), record, &r), 0);
  ASSERT_EQ(set(ep, state(), "before"), 0);
  kivipc_flush();
  LongCall busy;
  ASSERT_EQ(kivipc_state_register_notifier(ep, state("busy").c_str(), block_long, &busy), 0);
  ASSERT_EQ(set(ep, state("busy"), "holds the thread"), 0);
  busy.entered.get_future().wait();

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: no test framework here, one exit bit per failure.
    int failed = 0;
    auto heard = [](Recorder &rec, const std::string &v) {
      for (int i = 0; i < 300; ++i) {
        for (const std::string &got : rec.values())
          if (got == v) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    // Over a broker the registrations made before the fork stay with the
    // parent's connection: the child registers again (kivipc.h).
    if (getenv("KIVIPC_BROKER") &&
        kivipc_state_register_notifier(ep, state().c_str(), record, &r) != 0)
      failed |= 4;
    if (set(ep, state(), "in the child") != 0 || !heard(r, "in the child")) failed |= 1;
    kivipc_handle own = kivipc_create("child");
    Recorder mine;
    if (!own ||
        kivipc_state_register_notifier(own, state("child").c_str(), record, &mine) != 0 ||
        set(own, state("child"), "new endpoint") != 0 || !heard(mine, "new endpoint"))
      failed |= 2;
    kivipc_destroy(own);
    _exit(failed);
  }
  busy.go.set_value();
  // 0, or the bits of what failed; 128 + a signal when it died of one.
  EXPECT_EQ(test::wait_exit(pid, 20s), 0);
  kivipc_flush();
  kivipc_state_unregister_notifier(ep, state().c_str());
  kivipc_state_unregister_notifier(ep, state("busy").c_str());
}

// A process that has used every descriptor it may still hears its values
// in process: its workers start without the descriptors they would like.
TEST_F(Ipc, AProcessWithNoDescriptorLeftStillDelivers) {
  SKIP_UNLESS_A_FORKED_CHILD_RUNS_THREADS();
  if (getenv("KIVIPC_BROKER")) GTEST_SKIP() << "a broker needs a descriptor";
#if defined(__SANITIZE_ADDRESS__)
  // UBSan, built in beside it, checks a vtable pointer through a pipe of its
  // own, and with no descriptor takes a sound object for a bad one.
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child, whose workers start anew on its first delivery.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(8);
    for (int i = 0; i < 256 && open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0; ++i) {
    }
    if (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0 || errno != EMFILE) _exit(4);
    Recorder r;
    if (kivipc_state_register_notifier(ep, state("full").c_str(), record, &r) != 0 ||
        set(ep, state("full"), "heard") != 0)
      _exit(2);
    for (int i = 0; i < 300; ++i) {
      for (const std::string &got : r.values())
        if (got == "heard") _exit(0);
      std::this_thread::sleep_for(10ms);
    }
    _exit(1);
  }
  // 0, or the bits of what failed; 128 + a signal when it died of one.
  EXPECT_EQ(test::wait_exit(pid, 20s), 0);
}

// Calls back into the service from the dispatch thread on its first call.
struct Busy {
  std::string self, other, later;
  Recorder *recorder;
  std::atomic<int> calls{0};
  int unregister_rc = 1;
};

int reenter(kivipc_handle ep, const char *state, const void *, size_t,
            void *user) {
  auto *r = static_cast<Busy *>(user);
  if (r->calls.fetch_add(1) > 0) return 0;
  kivipc_flush();  // must return at once here
  kivipc_state_set(ep, r->other.c_str(), "from notifier", 13);
  kivipc_state_register_notifier(ep, r->later.c_str(), record, r->recorder);
  r->unregister_rc = kivipc_state_unregister_notifier(ep, state);
  EXPECT_EQ(std::string(state), r->self);  // still valid after unregistering
  return 0;
}

TEST_F(Ipc, NotifiersMayCallEveryOperationIncludingUnregisterOfThemselves) {
  Recorder r;
  Busy re{state("self"), state("other"), state("later"), &r};
  ASSERT_EQ(listen(re.other, r), 0);
  ASSERT_EQ(kivipc_state_register_notifier(ep, re.self.c_str(), reenter, &re),
            0);
  ASSERT_EQ(set(ep, re.self, "1"), 0);
  kivipc_flush();
  ASSERT_EQ(set(ep, re.self, "2"), 0);
  ASSERT_EQ(set(ep, re.later, "3"), 0);
  kivipc_flush();
  EXPECT_EQ(re.calls.load(), 1);
  EXPECT_EQ(re.unregister_rc, 0);
  EXPECT_EQ(r.values(), (std::vector<std::string>{"from notifier", "3"}));
}

// Two notifiers that run at once, each stopping the other's registration.
struct Mutual {
  std::string theirs;
  std::atomic<int> *entered;
  int rc = 1;
  std::chrono::steady_clock::duration took{};
};

int stop_theirs(kivipc_handle h, const char *, const void *, size_t,
                void *user) {
  auto *m = static_cast<Mutual *>(user);
  ++*m->entered;
  for (int i = 0; i < 1000 && m->entered->load() < 2; ++i)
    std::this_thread::sleep_for(5ms);
  const auto began = std::chrono::steady_clock::now();
  m->rc = kivipc_state_unregister_notifier(h, m->theirs.c_str());
  m->took = std::chrono::steady_clock::now() - began;
  // Still running: a stop that waits for this call waits this long.
  std::this_thread::sleep_for(200ms);
  return 0;
}

// Calls of two registrations run at once on two threads; a stop from
// inside one waits for the other's call, and the second of two that wait
// for each other is told at once (-ETIMEDOUT: its call runs on) rather than
// both waiting out the bound.
TEST_F(Ipc, NotifiersThatStopEachOtherWaitOnlyForTheOther) {
  setenv("KIVIPC_BROKER_TIMEOUT_MS", "3000", 1);
  std::atomic<int> entered{0};
  Mutual a{state("b"), &entered}, b{state("a"), &entered};
  ASSERT_EQ(kivipc_state_register_notifier(ep, b.theirs.c_str(), stop_theirs, &a), 0);
  ASSERT_EQ(kivipc_state_register_notifier(ep, a.theirs.c_str(), stop_theirs, &b), 0);
  ASSERT_EQ(set(ep, b.theirs, "1"), 0);
  ASSERT_EQ(set(ep, a.theirs, "1"), 0);
  kivipc_flush();
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
  ASSERT_EQ(entered.load(), 2) << "the two calls did not run at once";
  Mutual &first = a.rc == 0 ? a : b, &second = a.rc == 0 ? b : a;
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(second.rc, -ETIMEDOUT);
  EXPECT_LT(second.took, 100ms) << "waited for a call that waits for it";
  EXPECT_GE(first.took, 150ms) << "did not wait for the other call";
  EXPECT_LT(first.took, 2s);
}

int destroy_own(kivipc_handle ep, const char *state, const void *, size_t,
                void *user) {
  kivipc_destroy(ep);
  *static_cast<std::string *>(user) = state;
  return 0;
}

TEST_F(Ipc, NotifierMayDestroyItsOwnEndpoint) {
  kivipc_handle own = kivipc_create("own");
  ASSERT_NE(own, nullptr);
  std::string seen;
  ASSERT_EQ(
      kivipc_state_register_notifier(own, state().c_str(), destroy_own, &seen),
      0);
  ASSERT_EQ(set(ep, state(), "1"), 0);
  kivipc_flush();
  EXPECT_EQ(seen, state());
  EXPECT_STREQ(kivipc_get_name(own), "(no endpoint)");
  seen.clear();
  ASSERT_EQ(set(ep, state(), "2"), 0);
  kivipc_flush();
  EXPECT_EQ(seen, "");
}

// --- fault plan ------------------------------------------------------------

TEST_F(Ipc, PlannedStateFailuresReturnTheResultAndChangeNothing) {
  Recorder r;
  ASSERT_EQ(set(ep, state(), "kept"), 0);

  kivtest_fail(KIVTEST_STATE_SET, 1, -EIO, 0);
  EXPECT_EQ(set(ep, state(), "lost"), -EIO);
  kivtest_fail(KIVTEST_REGISTER, 1, -EBUSY, 0);
  EXPECT_EQ(listen(state(), r), -EBUSY);
  kivipc_flush();
  EXPECT_TRUE(r.taken().empty()) << "a failed registration was kept";

  ASSERT_EQ(listen(state(), r), 0);
  kivtest_fail(KIVTEST_UNREGISTER, 1, -EAGAIN, 0);
  EXPECT_EQ(kivipc_state_unregister_notifier(ep, state().c_str()), -EAGAIN);
  ASSERT_EQ(set(ep, state(), "still registered"), 0);
  kivipc_flush();
  EXPECT_EQ(r.values(), (std::vector<std::string>{"kept", "still registered"}));
  EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 3u);
  EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 2u);
  EXPECT_EQ(kivtest_calls(KIVTEST_UNREGISTER), 1u);
}

TEST_F(Ipc, APublicationThatCannotBeDeliveredChangesNothing) {
  if (getenv("KIVIPC_BROKER"))
    GTEST_SKIP() << "in process: a broker takes the value whatever happens here";
  Recorder r;
  ASSERT_EQ(set(ep, state(), "kept"), 0);
  ASSERT_EQ(listen(state(), r), 0);
  kivipc_flush();
  // The step that can still fail after the value is made: the delivery,
  // which gives the reason the thread could not start.
  kivtest_fail(KIVTEST_DISPATCH, 1, 0, 0);
  EXPECT_EQ(set(ep, state(), "lost"), -EAGAIN);
  kivtest_fail(KIVTEST_DISPATCH, 1, -EPERM, 0);
  EXPECT_EQ(set(ep, state(), "lost"), -EPERM);
  kivipc_handle other = kivipc_create("late");
  ASSERT_NE(other, nullptr);
  Recorder late;
  ASSERT_EQ(listen(state(), late, other), 0);
  kivipc_flush();
  EXPECT_EQ(late.values(), std::vector<std::string>{"kept"});
  EXPECT_EQ(r.values(), std::vector<std::string>{"kept"});
  kivipc_destroy(other);
}

TEST_F(Ipc, PlannedCreateFailsOnceAndDestroyCountsNullHandles) {
  unsigned long created = kivtest_calls(KIVTEST_CREATE);
  kivtest_fail(KIVTEST_CREATE, 2, 0, 0);
  kivipc_handle first = kivipc_create("first");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(kivipc_create("second"), nullptr);
  kivipc_handle third = kivipc_create("third");
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), created + 3);

  unsigned long before = kivtest_calls(KIVTEST_DESTROY);
  kivipc_destroy(nullptr);
  kivipc_destroy(first);
  kivipc_destroy(third);
  EXPECT_EQ(kivtest_calls(KIVTEST_DESTROY), before + 3);
}

// --- threads ---------------------------------------------------------------

int touch_name(kivipc_handle ep, const char *, const void *, size_t, void *) {
  return kivipc_get_name(ep)[0] == '\0';
}

TEST_F(Ipc, ConcurrentEndpointsKeepTheirLastValue) {
  constexpr int kThreads = 4, kRounds = 200;
  const std::string shared = state("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, s = state(std::to_string(t))] {
      kivipc_handle own = kivipc_create("worker");
      for (int i = 0; i < kRounds; ++i) {
        kivipc_state_register_notifier(own, s.c_str(), touch_name, nullptr);
        kivipc_state_register_notifier(own, shared.c_str(), touch_name,
                                       nullptr);
        set(own, s, std::to_string(i));
        set(own, shared, std::to_string(i));
        if (i % 2) kivipc_state_unregister_notifier(own, s.c_str());
      }
      kivipc_destroy(own);
    });
  }
  for (auto &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    Recorder r;
    ASSERT_EQ(listen(state(std::to_string(t)), r), 0);
    kivipc_flush();
    EXPECT_EQ(r.values(),
              std::vector<std::string>{std::to_string(kRounds - 1)});
    kivipc_state_unregister_notifier(ep, state(std::to_string(t)).c_str());
  }
}

// One registration's calls, counted as they overlap.
struct OneAtATime {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
};

int count_overlap(kivipc_handle, const char *, const void *, size_t,
                  void *user) {
  auto *o = static_cast<OneAtATime *>(user);
  if (o->inside.fetch_add(1) != 0) ++o->overlaps;
  ++o->calls;
  std::this_thread::sleep_for(50us);
  --o->inside;
  return 0;
}

// Calls of different registrations run at once, but never two of one
// registration, also while it is being replaced by another for the same
// state and endpoint.
TEST_F(Ipc, ARegistrationsCallsNeverOverlap) {
  constexpr int kStates = 3, kPublishers = 3, kEach = 150;
  kivipc_handle other = kivipc_create("other listener");
  ASSERT_NE(other, nullptr);
  OneAtATime seen[2][kStates];
  for (int e = 0; e < 2; ++e)
    for (int k = 0; k < kStates; ++k)
      ASSERT_EQ(kivipc_state_register_notifier(
                    e ? other : ep, state(std::to_string(k)).c_str(),
                    count_overlap, &seen[e][k]),
                0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kPublishers; ++t)
    threads.emplace_back([&, t] {
      kivipc_handle own = kivipc_create("publisher");
      for (int i = 0; i < kEach; ++i) {
        const std::string s = state(std::to_string((i + t) % kStates));
        set(own, s, std::to_string(t) + ":" + std::to_string(i));
        // One publisher keeps replacing a registration as values flow.
        if (t == 0 && i % 10 == 0)
          kivipc_state_register_notifier(ep, s.c_str(), count_overlap,
                                         &seen[0][(i + t) % kStates]);
      }
      kivipc_destroy(own);
    });
  for (auto &t : threads) t.join();
  kivipc_flush();
  int calls = 0;
  for (auto &row : seen)
    for (OneAtATime &o : row) {
      EXPECT_EQ(o.overlaps.load(), 0);
      calls += o.calls.load();
    }
  EXPECT_GT(calls, kPublishers * kEach) << "hardly anything was delivered";
  kivipc_destroy(other);
}

}  // namespace
