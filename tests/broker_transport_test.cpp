// What the broker transport adds to the state service's contract: reaching
// the broker, clients that do not collide, outages and a broker that hangs.
// Each test runs its own broker.
#include <gtest/gtest.h>

#include <kivipc.h>
#include <kivtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "broker_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Broker;
using test::Heard;
using test::UseBroker;

int heard(kivipc_handle, const char *, const void *bytes, size_t len,
          void *user) {
  static_cast<Heard *>(user)->add(
      std::string(static_cast<const char *>(bytes), len));
  return 0;
}

int set(kivipc_handle h, const char *state, const std::string &value) {
  return kivipc_state_set(h, state, value.data(), value.size());
}

// Retries f until it gives 0 or `limit` runs out; its last result.
template <typename F>
int eventually(F f, std::chrono::milliseconds limit = 10s) {
  int rc = f();
  for (auto end = Clock::now() + limit; rc != 0 && Clock::now() < end;
       std::this_thread::sleep_for(20ms))
    rc = f();
  return rc;
}

TEST(BrokerTransport, UnreachableBrokerGivesNoEndpoint) {
  Broker broker;
  ASSERT_TRUE(broker.started());
  // A socket file that nobody listens on any more.
  const std::string dead = broker.dir() + "/dead.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(fd);
  std::ofstream(broker.dir() + "/plain") << "not a socket";

  struct Case {
    const char *why;
    std::string path;
  };
  const Case cases[] = {
      {"no such file", broker.dir() + "/missing.sock"},
      {"nobody listens", dead},
      {"a plain file", broker.dir() + "/plain"},
      {"a directory", broker.dir()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    UseBroker use(c.path);
    auto began = Clock::now();
    EXPECT_EQ(kivipc_create("unreachable"), nullptr);
    EXPECT_LT(Clock::now() - began, 2s) << "no broker should not be waited for";
  }
  UseBroker use(broker.socket());
  EXPECT_EQ(kivipc_create(nullptr), nullptr);
  kivipc_handle h = kivipc_create("reachable");
  EXPECT_NE(h, nullptr);
  kivipc_destroy(h);
}

TEST(BrokerTransport, EndpointsOfOneNameAreClientsOfTheirOwn) {
  // Were their client ids the same, the broker would drop the older client
  // when the younger connects, and the older would hear nothing more.
  Broker broker;
  ASSERT_TRUE(broker.started());
  UseBroker use(broker.socket());
  std::vector<kivipc_handle> same;
  std::vector<std::unique_ptr<Heard>> ears;
  for (int i = 0; i < 3; ++i) {
    same.push_back(kivipc_create("same name"));
    ASSERT_NE(same.back(), nullptr);
    ears.push_back(std::make_unique<Heard>());
    ASSERT_EQ(kivipc_state_register_notifier(same.back(), "T.same", heard,
                                             ears.back().get()),
              0);
  }
  for (size_t i = 0; i < same.size(); ++i)
    EXPECT_EQ(set(same[i], "T.same", "from " + std::to_string(i)), 0) << i;
  kivipc_flush();
  for (size_t i = 0; i < ears.size(); ++i)
    EXPECT_EQ(ears[i]->lines(),
              (std::vector<std::string>{"from 0", "from 1", "from 2"}))
        << "endpoint " << i;
  for (kivipc_handle h : same) kivipc_destroy(h);
}

TEST(BrokerTransport, CrashFailsCallsThenEndpointsComeBackWithTheStates) {
  Broker broker;
  ASSERT_TRUE(broker.started());
  UseBroker use(broker.socket());
  kivipc_handle h = kivipc_create("outage");
  ASSERT_NE(h, nullptr);
  Heard ear;
  ASSERT_EQ(set(h, "T.kept", "before"), 0);
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.live", heard, &ear), 0);

  // Killed outright: what it retained must have been written already.
  broker.crash();
  auto began = Clock::now();
  EXPECT_LT(set(h, "T.live", "lost"), 0);
  Heard none;
  EXPECT_LT(kivipc_state_register_notifier(h, "T.other", heard, &none), 0);
  EXPECT_LT(Clock::now() - began, 2s) << "a broker that is gone is not waited for";
  EXPECT_EQ(kivipc_create("while down"), nullptr);

  ASSERT_TRUE(broker.start());
  EXPECT_EQ(eventually([&] { return set(h, "T.live", "after"); }), 0);
  // The registration made before the outage hears the new value; a new one
  // learns the value retained before it.
  EXPECT_TRUE(ear.wait_for_line("after"));
  const std::vector<std::string> lines = ear.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lost"), 0);
  Heard late;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.kept", heard, &late), 0);
  EXPECT_TRUE(late.wait_for_line("before"));
  kivipc_destroy(h);
}

TEST(BrokerTransport, HungBrokerTimesCallsOut) {
  Broker broker;
  ASSERT_TRUE(broker.started());
  UseBroker use(broker.socket());
  setenv("KIVIPC_BROKER_TIMEOUT_MS", "300", 1);
  kivipc_handle h = kivipc_create("patient");
  ASSERT_NE(h, nullptr);
  Heard ear;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.hung", heard, &ear), 0);

  broker.pause();
  auto began = Clock::now();
  EXPECT_EQ(set(h, "T.hung", "unanswered"), -ETIMEDOUT);
  EXPECT_EQ(kivipc_state_register_notifier(h, "T.more", heard, &ear),
            -ETIMEDOUT);
  auto took = Clock::now() - began;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(kivipc_create("to a hung broker"), nullptr);
  // Destroying does not wait for the broker.
  auto destroyed = std::async(std::launch::async, [&] { kivipc_destroy(h); });
  EXPECT_EQ(destroyed.wait_for(3s), std::future_status::ready);
  broker.resume();
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
}

TEST(BrokerTransport, EmptyValueReachesListenersButClearsTheState) {
  // The broker keeps no empty retained message: it means "no value".
  Broker broker;
  ASSERT_TRUE(broker.started());
  UseBroker use(broker.socket());
  kivipc_handle h = kivipc_create("empty");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(set(h, "T.empty", "full"), 0);
  Heard ear;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.empty", heard, &ear), 0);
  ASSERT_EQ(kivipc_state_set(h, "T.empty", nullptr, 0), 0);
  kivipc_flush();
  EXPECT_EQ(ear.lines(), (std::vector<std::string>{"full", ""}));
  Heard late;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.empty", heard, &late), 0);
  kivipc_flush();
  EXPECT_TRUE(late.lines().empty());
  kivipc_destroy(h);
}

// Blocks its first call until released; records every value.
struct Slow {
  std::promise<void> entered, go;
  std::shared_future<void> gate = go.get_future().share();
  Heard heard;
  std::atomic<int> calls{0};
};

int slow(kivipc_handle, const char *, const void *bytes, size_t len,
         void *user) {
  auto *s = static_cast<Slow *>(user);
  if (s->calls.fetch_add(1) == 0) {
    s->entered.set_value();
    s->gate.wait();
  }
  s->heard.add(std::string(static_cast<const char *>(bytes), len));
  return 0;
}

TEST(BrokerTransport, SlowNotifierGetsTheNewestValueInBoundedCalls) {
  Broker broker;
  ASSERT_TRUE(broker.started());
  UseBroker use(broker.socket());
  kivipc_handle listener = kivipc_create("slow listener");
  kivipc_handle publisher = kivipc_create("fast publisher");
  ASSERT_NE(listener, nullptr);
  ASSERT_NE(publisher, nullptr);
  Slow s;
  Heard other;
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.slow", slow, &s), 0);
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.other", heard, &other),
            0);
  ASSERT_EQ(set(publisher, "T.slow", "0"), 0);
  s.entered.get_future().wait();
  const int values = KIVIPC_PENDING_MAX + 100;
  for (int i = 1; i <= values; ++i)
    ASSERT_EQ(set(publisher, "T.slow", std::to_string(i)), 0);
  ASSERT_EQ(set(publisher, "T.other", "behind the slow one"), 0);
  s.go.set_value();
  kivipc_flush();

  const std::vector<std::string> got = s.heard.lines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::to_string(values));
  EXPECT_LE(got.size(), size_t{KIVIPC_PENDING_MAX} + 1);
  for (size_t i = 1; i < got.size(); ++i)
    EXPECT_LT(std::stoi(got[i - 1]), std::stoi(got[i])) << "older after newer";
  EXPECT_EQ(other.lines(), std::vector<std::string>{"behind the slow one"});
  kivipc_destroy(listener);
  kivipc_destroy(publisher);
}

}  // namespace
