// A notifier that blocks or falls behind: what waits for it stays bounded,
// its newest value still arrives, what it misses is counted, and the other
// registrations keep being served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivipc.h"
#include "kivtest.h"
#include "waiting.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr size_t kMax = KIVIPC_PENDING_MAX;

// Closed until opened; every wait() blocks until then.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The delivery order of every sink of a test, as "<sink>=<value>".
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
};

// A listener's view: the values it got, in order. With a gate, its first
// call waits there; with a pause, every later call takes that long. With a
// watched sink, it notes that sink's call count at each of its own calls.
struct Sink {
  std::string name;
  Log *log;
  Gate *gate = nullptr;
  std::chrono::microseconds pause{0};
  const Sink *watched = nullptr;

  std::atomic<unsigned long> calls{0};
  std::atomic<bool> entered{false};
  std::mutex mu{};
  std::condition_variable got{};
  std::vector<std::string> values{};
  std::vector<unsigned long> watched_calls{};

  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return values;
  }
  // Waits until n values have arrived; false after the time-out.
  bool wait_for(size_t n, Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return got.wait_for(lock, timeout, [&] { return values.size() >= n; });
  }
};

int notify(kivipc_handle, const char *, const void *bytes, size_t len,
           void *user) {
  auto *s = static_cast<Sink *>(user);
  const bool first = s->calls.fetch_add(1) == 0;
  std::string value(static_cast<const char *>(bytes), len);
  {
    std::lock_guard<std::mutex> lock(s->log->mu);
    s->log->lines.push_back(s->name + "=" + value);
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->values.push_back(value);
    if (s->watched) s->watched_calls.push_back(s->watched->calls.load());
    s->got.notify_all();
  }
  if (first && s->gate) {
    s->entered = true;
    s->gate->wait();
  } else if (s->pause.count()) {
    std::this_thread::sleep_for(s->pause);
  }
  return 0;
}

// The fixture owns what the notifiers touch and the publishing threads, so
// that a test that fails part way still stops them before they go away.
class SlowListener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KIVIPC_BROKER"))
      GTEST_SKIP() << "the bound and its counters are the in-process service's";
    kivipc_flush();
    ASSERT_EQ(kivipc_pending(), 0u);
    coalesced_before = kivipc_coalesced();
    slow = kivipc_create("slow listener");
    fast = kivipc_create("fast listener");
    pub = kivipc_create("publisher");
    ASSERT_TRUE(slow && fast && pub);
  }
  void TearDown() override {
    done = true;
    for (auto &t : threads) t.join();
    gate.open();
    other_gate.open();
    // Destroying drops whatever still waits, so that a test that failed
    // with a long backlog does not wait for all of it here.
    kivipc_destroy(slow);
    kivipc_destroy(fast);
    kivipc_destroy(pub);
    kivipc_flush();
  }

  // Retained values are process-wide, so every test has states of its own.
  static std::string state(const char *suffix) {
    return std::string("SLOW.") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "." + suffix;
  }
  Sink &sink(const char *name) { return sinks.emplace_back(name, &log); }
  static int listen(kivipc_handle h, const std::string &s, Sink &to) {
    return kivipc_state_register_notifier(h, s.c_str(), notify, &to);
  }
  static int set(kivipc_handle h, const std::string &s, const std::string &v) {
    return kivipc_state_set(h, s.c_str(), v.data(), v.size());
  }
  unsigned long coalesced() const {
    return kivipc_coalesced() - coalesced_before;
  }
  // Publishes "first" and returns once the sink's first call waits at the
  // gate, so that everything published next waits for it.
  void block(Sink &s, const std::string &st, Gate *at = nullptr) {
    s.gate = at ? at : &gate;
    ASSERT_EQ(set(pub, st, "first"), 0);
    ASSERT_TRUE(test::eventually([&] { return s.entered.load(); }));
  }

  unsigned long coalesced_before = 0;
  kivipc_handle slow = nullptr, fast = nullptr, pub = nullptr;
  Gate gate;
  Gate other_gate;
  Log log;
  std::deque<Sink> sinks;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
};

// The rule itself, step by step, with the slow notifier held in its first
// call: values wait up to the bound, for each registration on its own; one
// more replaces them all and takes the place of the oldest. Another
// registration's values pass the held one meanwhile.
TEST_F(SlowListener, PastTheBoundTheNewestReplacesWhatWaits) {
  Sink &s = sink("slow");
  Sink &f = sink("fast");
  const std::string x = state("x"), y = state("y");
  ASSERT_EQ(listen(slow, x, s), 0);
  ASSERT_EQ(listen(fast, y, f), 0);
  block(s, x);

  for (size_t i = 1; i <= kMax; ++i)
    ASSERT_EQ(set(pub, x, std::to_string(i)), 0);
  EXPECT_EQ(kivipc_pending(), kMax);
  EXPECT_EQ(coalesced(), 0u) << "coalesced below the bound";

  // Not held behind the slow one, nor against its bound.
  for (const char *v : {"y1", "y2", "y3"}) ASSERT_EQ(set(pub, y, v), 0);
  ASSERT_TRUE(f.wait_for(3, 10s)) << "held up behind the blocked notifier";
  EXPECT_EQ(f.taken(), (std::vector<std::string>{"y1", "y2", "y3"}));
  EXPECT_EQ(kivipc_pending(), kMax);
  EXPECT_EQ(coalesced(), 0u);

  ASSERT_EQ(set(pub, x, "newest"), 0);
  EXPECT_EQ(kivipc_pending(), 1u);
  EXPECT_EQ(coalesced(), kMax);

  gate.open();
  kivipc_flush();
  EXPECT_EQ(s.taken(), (std::vector<std::string>{"first", "newest"}));
  EXPECT_EQ(f.taken(), (std::vector<std::string>{"y1", "y2", "y3"}));
}

// With every worker held, the newest value of a registration past its
// bound is made before values of others queued after the oldest it
// replaced: one that keeps falling behind is not pushed back for ever.
TEST_F(SlowListener, WithEveryWorkerHeldTheNewestKeepsTheOldestPlace) {
  Sink &s = sink("slow");
  Sink &held = sink("held");
  Sink &f = sink("fast");
  s.watched = &f;
  const std::string x = state("x"), w = state("w"), y = state("y");
  ASSERT_EQ(listen(slow, x, s), 0);
  ASSERT_EQ(listen(slow, w, held), 0);
  ASSERT_EQ(listen(fast, y, f), 0);
  block(s, x);
  block(held, w, &other_gate);

  for (size_t i = 1; i <= kMax; ++i)
    ASSERT_EQ(set(pub, x, std::to_string(i)), 0);
  for (const char *v : {"y1", "y2", "y3"}) ASSERT_EQ(set(pub, y, v), 0);
  ASSERT_EQ(set(pub, x, "newest"), 0);
  EXPECT_EQ(kivipc_pending(), 4u);
  EXPECT_EQ(coalesced(), kMax);

  gate.open();
  ASSERT_TRUE(f.wait_for(3, 10s));
  ASSERT_TRUE(s.wait_for(2, 10s));
  EXPECT_EQ(s.taken(), (std::vector<std::string>{"first", "newest"}));
  std::lock_guard<std::mutex> lock(s.mu);
  EXPECT_EQ(s.watched_calls.back(), 0u) << "a later value went first";
}

// Values dropped because their registration went away were not superseded:
// they are not counted, and nothing of them stays queued.
TEST_F(SlowListener, ReplacedRegistrationsDropWhatWaitsUncounted) {
  Sink &old = sink("old");
  Sink &replacement = sink("new");
  const std::string x = state("x");
  ASSERT_EQ(listen(slow, x, old), 0);
  block(old, x);
  for (size_t i = 1; i <= kMax + 1; ++i)
    ASSERT_EQ(set(pub, x, std::to_string(i)), 0);
  ASSERT_EQ(coalesced(), kMax);

  ASSERT_EQ(listen(slow, x, replacement), 0);
  EXPECT_EQ(kivipc_pending(), 1u) << "only the retained value, for the new one";
  EXPECT_EQ(coalesced(), kMax);
  // A worker is free, but the state's call on that endpoint still runs.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(replacement.taken().empty())
      << "called while the call it replaced runs";
  gate.open();
  kivipc_flush();
  EXPECT_EQ(old.taken(), std::vector<std::string>{"first"});
  EXPECT_EQ(replacement.taken(),
            std::vector<std::string>{std::to_string(kMax + 1)});
}

// Several publishers pour values into a listener that first blocks, then
// keeps up only slowly. Every count is checked against what was published.
TEST_F(SlowListener, PouringPublishersKeepMemoryBoundedAndTheNewestValue) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 3 * static_cast<int>(kMax);
  constexpr int kTotal = kPublishers * kEach;
  Sink &s = sink("slow");
  s.pause = 20us;
  const std::string x = state("x");
  ASSERT_EQ(listen(slow, x, s), 0);
  block(s, x);

  std::atomic<int> published{0};
  std::atomic<size_t> most_pending{0};
  for (int t = 0; t < kPublishers; ++t) {
    threads.emplace_back([&, t] {
      kivipc_handle own = kivipc_create("pouring publisher");
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(set(own, x, std::to_string(t) + ":" + std::to_string(i)), 0);
        ++published;
        size_t now = kivipc_pending();
        size_t seen = most_pending.load();
        while (now > seen && !most_pending.compare_exchange_weak(seen, now)) {
        }
      }
      kivipc_destroy(own);
    });
  }
  // Held for the first half, then served while the rest pours in.
  ASSERT_TRUE(test::eventually([&] { return published.load() >= kTotal / 2; }));
  gate.open();
  for (auto &t : threads) t.join();
  threads.clear();
  ASSERT_EQ(set(pub, x, "last"), 0);
  kivipc_flush();

  const std::vector<std::string> got = s.taken();
  const unsigned long sent = 1 + kTotal + 1;  // "first", the pour, "last"
  EXPECT_LE(most_pending.load(), kMax);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "first");
  EXPECT_EQ(got.back(), "last");
  EXPECT_EQ(coalesced(), sent - got.size());
  EXPECT_GT(coalesced(), 0u) << "the listener was never behind";

  // Per publisher, what arrived is in the order it was published.
  std::map<int, int> last_of;
  for (size_t k = 1; k + 1 < got.size(); ++k) {
    size_t colon = got[k].find(':');
    ASSERT_NE(colon, std::string::npos) << got[k];
    int t = std::stoi(got[k].substr(0, colon));
    int i = std::stoi(got[k].substr(colon + 1));
    ASSERT_TRUE(t >= 0 && t < kPublishers && i >= 0 && i < kEach) << got[k];
    auto seen = last_of.find(t);
    if (seen != last_of.end()) {
      EXPECT_LT(seen->second, i) << got[k];
    }
    last_of[t] = i;
  }
}

// While a slow listener is kept past its bound, a value for another
// registration is delivered after at most the bound's worth of slow calls.
TEST_F(SlowListener, OtherRegistrationsKeepReceiving) {
  Sink &s = sink("slow");
  s.pause = 1ms;
  Sink &f = sink("fast");
  f.watched = &s;
  const std::string x = state("x"), y = state("y");
  ASSERT_EQ(listen(slow, x, s), 0);
  ASSERT_EQ(listen(fast, y, f), 0);

  for (int t = 0; t < 3; ++t) {
    // By value: the thread is joined in the tear-down, after this body's
    // locals are gone when an assertion ends it early.
    threads.emplace_back([this, x] {
      kivipc_handle own = kivipc_create("pouring publisher");
      for (unsigned long i = 0; !done; ++i) {
        set(own, x, std::to_string(i));
        // Still far faster than the slow notifier.
        std::this_thread::sleep_for(test::kPublishPace);
      }
      kivipc_destroy(own);
    });
  }
  ASSERT_TRUE(test::eventually([&] { return coalesced() > 0; }))
      << "the slow listener never fell past its bound";

  constexpr size_t kRounds = 3;
  for (size_t r = 0; r < kRounds; ++r) {
    const std::string v = "y" + std::to_string(r);
    ASSERT_EQ(set(pub, y, v), 0);
    const unsigned long slow_before = s.calls.load();
    ASSERT_TRUE(f.wait_for(r + 1, 1min)) << "the fast listener starved";
    std::lock_guard<std::mutex> lock(f.mu);
    EXPECT_EQ(f.values.back(), v);
    // Signed: the value may have arrived before slow_before was read.
    const long slow_calls_between = static_cast<long>(f.watched_calls.back()) -
                                    static_cast<long>(slow_before);
    EXPECT_LE(slow_calls_between, static_cast<long>(kMax))
        << "waited for more of the slow listener's calls than it may have "
           "waiting";
  }
  done = true;
  for (auto &t : threads) t.join();
  threads.clear();
  EXPECT_LE(kivipc_pending(), kMax);
}

}  // namespace
