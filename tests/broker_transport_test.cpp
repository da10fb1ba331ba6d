// What the broker transport adds to the state service's contract: reaching
// the broker, clients that do not collide, outages and a broker that hangs.
// Each test runs its own broker.
#include <gtest/gtest.h>

#include <kivipc.h>
#include <kivmeta.h>
#include <kivtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_support.h"
#include "foreign_client.h"
#include "forking.h"
#include "support.h"
#include "threads.h"
#include "waiting.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Broker;
using test::Heard;
using test::UseBroker;

using test::heard;

using test::set;

// Retries f until it gives 0 or `limit` runs out; its last result.
template <typename F>
int eventually(F f, std::chrono::milliseconds limit = 10s) {
  int rc = f();
  for (auto end = Clock::now() + limit; rc != 0 && Clock::now() < end;
       std::this_thread::sleep_for(20ms))
    rc = f();
  return rc;
}

// The address of a Unix socket, for the cases that connect or bind by hand.
sockaddr_un unix_address(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

// Connects to a Unix socket; the descriptor, or -1 with errno.
int connect_unix(const std::string &path, int flags = 0) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  const sockaddr_un addr = unix_address(path);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Most cases run against a private broker of their own, which the
// endpoints they make use.
class OnABroker : public test::OnItsBroker {};

TEST(BrokerTransport, WhatWaitingMendsGivesAnEndpointTheRestNone) {
  Broker broker;
  ASSERT_TRUE(broker.started());
  // A socket file that nobody listens on any more.
  const std::string dead = broker.dir() + "/dead.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = unix_address(dead);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  close(fd);
  std::ofstream(broker.dir() + "/plain") << "not a socket";
  // One that hangs up on every connection before it answers, as a broker
  // that is being killed does.
  const std::string closing = broker.dir() + "/closing.sock";
  const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un caddr = unix_address(closing);
  ASSERT_EQ(bind(lfd, reinterpret_cast<const sockaddr *>(&caddr), sizeof caddr), 0);
  ASSERT_EQ(listen(lfd, 16), 0);
  std::atomic<bool> done{false};
  std::thread hangs_up([&] {
    for (int round = 0; !done && round < 1000; ++round) {
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) close(accept(lfd, nullptr, nullptr));
    }
  });

  struct Case {
    const char *why;
    std::string path;
    bool made;         // a broker that starts there mends it
    const char *told;  // kivipc_broker_error()
  };
  const Case cases[] = {
      {"no socket yet", broker.dir() + "/missing.sock", true,
       "no broker socket at"},
      {"nobody listens", dead, true, "nothing accepts connections on"},
      {"no such directory", broker.dir() + "/none/kivipc.sock", false,
       "no directory"},
      {"hung up on before an answer", closing, true,
       "closed the connection before accepting"},
      {"a plain file", broker.dir() + "/plain", false, "is not a socket"},
      {"a directory", broker.dir(), false, "is not a socket"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    UseBroker use(c.path);
    auto began = Clock::now();
    kivipc_handle h = kivipc_create("unreachable");
    EXPECT_LT(Clock::now() - began, 2s) << "no broker should not be waited for";
    EXPECT_EQ(h != nullptr, c.made);
    char why[256] = "";
    EXPECT_GT(kivipc_broker_error(why, sizeof why), 0);
    EXPECT_NE(std::string(why).find(c.told), std::string::npos) << why;
    kivipc_destroy(h);
  }
  done = true;
  hangs_up.join();
  close(lfd);
  UseBroker use(broker.socket());
  EXPECT_EQ(kivipc_create(nullptr), nullptr);
  kivipc_handle h = kivipc_create("reachable");
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(kivipc_broker_error(nullptr, 0), 0) << "connected: nothing to tell";
  kivipc_destroy(h);
}

TEST_F(OnABroker, EndpointsOfOneNameEachHearEverything) {
  // Names are for people: endpoints that share one are told apart all the
  // same, on the process's one connection.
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

TEST_F(OnABroker, CrashFailsCallsThenEndpointsComeBackWithTheStates) {
  kivipc_handle h = kivipc_create("outage");
  ASSERT_NE(h, nullptr);
  Heard ear;
  ASSERT_EQ(set(h, "T.kept", "before"), 0);
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.live", heard, &ear), 0);

  // Killed outright: what it retained must have been written already.
  broker.crash();
  auto began = Clock::now();
  EXPECT_LT(set(h, "T.live", "lost"), 0);
  // A registration stands while the broker is gone, and is served once it
  // is back; so does an endpoint made meanwhile.
  Heard other;
  EXPECT_EQ(kivipc_state_register_notifier(h, "T.other", heard, &other), 0);
  kivipc_handle down = kivipc_create("while down");
  EXPECT_NE(down, nullptr);
  EXPECT_LT(Clock::now() - began, 2s) << "a broker that is gone is not waited for";

  ASSERT_TRUE(broker.start());
  EXPECT_EQ(eventually([&] { return set(h, "T.live", "after"); }), 0);
  // The registration made before the outage hears the new value; a new one
  // learns the value retained before it. The value that was not confirmed
  // may have been sent again on the reconnect, but never after a newer one.
  EXPECT_TRUE(ear.wait_for_line("after"));
  kivipc_flush();
  const std::vector<std::string> lines = ear.lines();
  EXPECT_EQ(lines.back(), "after");
  Heard late;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.kept", heard, &late), 0);
  EXPECT_TRUE(late.wait_for_line("before"));
  EXPECT_EQ(set(down, "T.other", "heard"), 0);
  EXPECT_TRUE(other.wait_for_line("heard"));
  kivipc_destroy(down);
  kivipc_destroy(h);
}

TEST_F(OnABroker, HungBrokerTimesCallsOut) {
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
  // The process's connection stands, so a new endpoint needs no answer; a
  // fresh process waits for one within the bound, then gets an endpoint
  // that connects once the broker answers, and its publication is not
  // confirmed (below).
  began = Clock::now();
  kivipc_handle more = kivipc_create("while it hangs");
  EXPECT_NE(more, nullptr);
  EXPECT_LT(Clock::now() - began, 100ms);
  // Destroying does not wait for the broker.
  auto destroyed = std::async(std::launch::async, [&] {
    kivipc_destroy(h);
    kivipc_destroy(more);
  });
  EXPECT_EQ(destroyed.wait_for(3s), std::future_status::ready);

  began = Clock::now();
  EXPECT_EQ(test::run(test::peer_command({"notify", "dsl", "1"}),
                      {{"KIVIPC_BROKER_TIMEOUT_MS", "300"}}),
            1);
  EXPECT_LT(Clock::now() - began, 3s);
  broker.resume();
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
}

// A publisher that keeps publishing to a hung broker is held up for at most
// 15 s in all, not one call's bound after another without end: then the
// connection is given up and calls fail at once.
TEST_F(OnABroker, AHungBrokerHoldsAPublisherUpForAtMost15Seconds) {
  setenv("KIVIPC_BROKER_TIMEOUT_MS", "1000", 1);
  kivipc_handle h = kivipc_create("insistent");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(set(h, "T.insist", "before"), 0);
  broker.pause();
  const auto began = Clock::now();
  auto failed_fast = Clock::time_point{};
  while (Clock::now() - began < 30s) {
    const auto call = Clock::now();
    const int rc = set(h, "T.insist", "while hung");
    EXPECT_TRUE(rc == -ETIMEDOUT || rc == -ECONNRESET || rc == -ENOTCONN) << rc;
    if (rc == -ENOTCONN && Clock::now() - call < 100ms) {
      failed_fast = call;
      break;
    }
  }
  ASSERT_NE(failed_fast, Clock::time_point{}) << "no call failed fast in 30 s";
  EXPECT_LE(failed_fast - began, 15500ms);
  broker.resume();
  kivipc_destroy(h);
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
}

TEST(BrokerTransport, OverlappingCallsToAHungBrokerHoldUpNothingElse) {
  Broker broker;
  ASSERT_TRUE(broker.started());
  // An in-process endpoint beside the broker's, made before the hang.
  kivipc_handle local = kivipc_create("in process");
  ASSERT_NE(local, nullptr);
  UseBroker use(broker.socket());
  setenv("KIVIPC_BROKER_TIMEOUT_MS", "500", 1);
  constexpr int kCallers = 4;
  std::vector<kivipc_handle> remote;
  for (int i = 0; i < kCallers; ++i) {
    remote.push_back(kivipc_create(("remote " + std::to_string(i)).c_str()));
    ASSERT_NE(remote.back(), nullptr);
  }
  Heard local_ear;
  ASSERT_EQ(kivipc_state_register_notifier(local, "T.local", heard, &local_ear),
            0);

  broker.pause();
  const auto began = Clock::now();
  std::vector<std::future<int>> calls;
  for (int i = 0; i < kCallers; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      Heard none;
      return i % 2 ? set(remote[i], "T.hung", "x")
                   : kivipc_state_register_notifier(remote[i], "T.hung2",
                                                    heard, &none);
    }));
  std::this_thread::sleep_for(50ms);
  // While they wait: names, new in-process endpoints and in-process
  // deliveries go on at once.
  auto quick = Clock::now();
  EXPECT_STREQ(kivipc_get_name(remote[0]), "remote 0");
  ASSERT_EQ(set(local, "T.local", "prompt"), 0);
  EXPECT_TRUE(local_ear.wait_for_line("prompt", 200ms));
  EXPECT_LT(Clock::now() - quick, 200ms);
  for (auto &c : calls) EXPECT_EQ(c.get(), -ETIMEDOUT);
  // Each had its own bound; they did not wait one after another.
  EXPECT_LT(Clock::now() - began, 1500ms);
  broker.resume();
  for (kivipc_handle h : remote) kivipc_destroy(h);
  kivipc_destroy(local);
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
}

// A notifier that destroys an endpoint whose publication waits for a hung
// broker must not hold up the process's other deliveries for that wait.
TEST(BrokerTransport, ADestroyDuringAStalledPublicationDelaysNoDelivery) {
  Broker broker;
  ASSERT_TRUE(broker.started());
  kivipc_handle local = kivipc_create("in process");
  ASSERT_NE(local, nullptr);
  UseBroker use(broker.socket());
  setenv("KIVIPC_BROKER_TIMEOUT_MS", "2000", 1);
  kivipc_handle stalled = kivipc_create("stalled");
  ASSERT_NE(stalled, nullptr);
  struct Trigger {
    kivipc_handle victim;
    std::atomic<bool> destroyed{false};
  } trigger{stalled};
  ASSERT_EQ(kivipc_state_register_notifier(
                local, "T.destroy",
                [](kivipc_handle, const char *, const void *, size_t, void *user) {
                  auto *t = static_cast<Trigger *>(user);
                  kivipc_destroy(t->victim);
                  t->destroyed = true;
                  return 0;
                },
                &trigger),
            0);
  Heard after;
  ASSERT_EQ(kivipc_state_register_notifier(local, "T.after", heard, &after), 0);

  broker.pause();
  auto publication = std::async(std::launch::async,
                                [&] { return set(stalled, "T.stalled", "waits"); });
  std::this_thread::sleep_for(100ms);
  const auto began = Clock::now();
  ASSERT_EQ(set(local, "T.destroy", "go"), 0);
  ASSERT_EQ(set(local, "T.after", "prompt"), 0);
  EXPECT_TRUE(after.wait_for_line("prompt", 500ms));
  // The two notifiers may run on the pool's two threads at once, so the
  // destroy's end is waited for, within the same bound.
  EXPECT_TRUE(test::eventually([&] { return trigger.destroyed.load(); }));
  EXPECT_LT(Clock::now() - began, 500ms);
  // The publication keeps its own bound.
  EXPECT_EQ(publication.get(), -ETIMEDOUT);
  broker.resume();
  kivipc_destroy(local);
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
}

// A registration under way when its endpoint is destroyed does not hold the
// destroy up, and does not stand once the broker answers it.
TEST(BrokerTransport, AnEndpointDestroyedWhileItRegistersHearsNothing) {
  Broker broker;
  ASSERT_TRUE(broker.started());
  UseBroker use(broker.socket());
  setenv("KIVIPC_BROKER_TIMEOUT_MS", "3000", 1);
  kivipc_handle going = kivipc_create("going");
  kivipc_handle writer = kivipc_create("writer");
  ASSERT_NE(going, nullptr);
  ASSERT_NE(writer, nullptr);
  Heard ear;
  broker.pause();
  auto registration = std::async(std::launch::async, [&] {
    return kivipc_state_register_notifier(going, "T.late", heard, &ear);
  });
  std::this_thread::sleep_for(200ms);
  const auto began = Clock::now();
  kivipc_destroy(going);
  EXPECT_LT(Clock::now() - began, 300ms);
  // The broker answers the registration after the destroy.
  broker.resume();
  EXPECT_EQ(registration.get(), -EINVAL);
  ASSERT_EQ(set(writer, "T.late", "for nobody"), 0);
  // Another registration of the state is heard; the undone one is not.
  Heard other;
  ASSERT_EQ(kivipc_state_register_notifier(writer, "T.late", heard, &other), 0);
  EXPECT_TRUE(other.wait_for_line("for nobody", 2s));
  kivipc_flush();
  EXPECT_TRUE(ear.lines().empty());
  kivipc_destroy(writer);
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
}

// A daemon that forks after it has started: the child publishes and
// listens through a connection of its own, on endpoints made before the
// fork and after it, and the parent's connection stays the parent's.
TEST(BrokerTransport, AForkedChildHasAConnectionOfItsOwn) {
  SKIP_UNLESS_A_FORKED_CHILD_RUNS_THREADS();
  Broker broker;
  ASSERT_TRUE(broker.started());
  UseBroker use(broker.socket());
  setenv("KIVIPC_BROKER_TIMEOUT_MS", "2000", 1);
  kivipc_handle parent = kivipc_create("parent");
  ASSERT_NE(parent, nullptr);
  Heard ear;
  ASSERT_EQ(kivipc_state_register_notifier(parent, "T.fork", heard, &ear), 0);
  ASSERT_EQ(set(parent, "T.fork", "before"), 0);
  ASSERT_TRUE(ear.wait_for_line("before"));

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: no test framework here, one exit bit per failure.
    int failed = 0;
    const auto began = Clock::now();
    if (set(parent, "T.fork", "from the child") != 0) failed |= 1;
    if (Clock::now() - began > 1500ms) failed |= 2;
    kivipc_handle own = kivipc_create("child");
    Heard mine;
    if (!own || kivipc_state_register_notifier(own, "T.child", heard, &mine) != 0)
      failed |= 4;
    if (set(own, "T.child", "heard in the child") != 0 ||
        !mine.wait_for_line("heard in the child", 3s))
      failed |= 8;
    // The endpoint made before the fork registers in the child too.
    Heard old_ear;
    if (kivipc_state_register_notifier(parent, "T.child", heard, &old_ear) != 0 ||
        !old_ear.wait_for_line("heard in the child", 3s))
      failed |= 16;
    kivipc_destroy(own);
    _exit(failed);
  }
  EXPECT_EQ(test::wait_exit(pid, 20s), 0);
  // What the child published reached the parent's listener through the
  // broker; the parent's connection still carries its own.
  EXPECT_TRUE(ear.wait_for_line("from the child", 3s));
  ASSERT_EQ(set(parent, "T.fork", "after"), 0);
  EXPECT_TRUE(ear.wait_for_line("after", 3s));
  kivipc_destroy(parent);
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
}

// The retained value's database as the broker keeps it.
std::string database(const Broker &broker) {
  for (auto &e : std::filesystem::recursive_directory_iterator(broker.dir()))
    if (e.path().extension() == ".db") return e.path();
  return {};
}

TEST_F(OnABroker, TheNewestValueWinsAfterACrash) {
  kivipc_handle publisher = kivipc_create("crash publisher");
  kivipc_handle listener = kivipc_create("crash listener");
  ASSERT_NE(publisher, nullptr);
  ASSERT_NE(listener, nullptr);
  Heard ear;
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.newest", heard, &ear),
            0);
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    // After a crash the connection comes back by itself.
    ASSERT_EQ(eventually([&] { return set(publisher, "T.probe", "up"); }), 0);
    std::string last;
    for (int i = 0; i < 10; ++i) {
      last = std::to_string(trial * 100 + i);
      ASSERT_EQ(set(publisher, "T.newest", last), 0);
    }
    // Acknowledged, then killed before it may have saved.
    broker.crash();
    ASSERT_TRUE(broker.start());
    test::Foreign reader(broker.socket());
    ASSERT_TRUE(reader.ok());
    std::string held;
    for (auto end = Clock::now() + 10s;
         (held = reader.get("T.newest", 500ms)) != last && Clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(held, last);
  }
  kivipc_flush();
  const std::vector<std::string> lines = ear.lines();
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_LT(std::stoi(lines[i - 1]), std::stoi(lines[i]))
        << "older after newer, or a value twice";
  kivipc_destroy(publisher);
  kivipc_destroy(listener);
}

TEST_F(OnABroker, ARestartResendsNothingTheListenersHad) {
  kivipc_handle h = kivipc_create("restart");
  ASSERT_NE(h, nullptr);
  Heard ear;
  ASSERT_EQ(set(h, "T.once", "one"), 0);
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.once", heard, &ear), 0);
  kivipc_flush();
  ASSERT_TRUE(broker.stop());
  ASSERT_TRUE(broker.start());
  ASSERT_EQ(eventually([&] { return set(h, "T.probe", "up"); }), 0);
  kivipc_flush();
  EXPECT_EQ(ear.lines(), std::vector<std::string>{"one"});
  ASSERT_EQ(set(h, "T.once", "two"), 0);
  kivipc_flush();
  EXPECT_EQ(ear.lines(), (std::vector<std::string>{"one", "two"}));
  kivipc_destroy(h);
}

TEST(BrokerTransport, AnOlderDatabaseDoesNotTakeListenersBack) {
  // The publisher has exited, so nobody re-asserts: the broker comes back
  // with an older value, which the listener, having the newer, ignores.
  Broker broker;
  ASSERT_TRUE(broker.started());
  UseBroker use(broker.socket());
  ASSERT_EQ(test::run(test::peer_command({"notify", "dsl", "1"})), 0);
  ASSERT_TRUE(broker.stop());
  const std::string db = database(broker);
  ASSERT_FALSE(db.empty());
  std::filesystem::copy_file(db, broker.dir() + "/older.db");
  ASSERT_TRUE(broker.start());

  kivipc_handle h = kivipc_create("listener");
  ASSERT_NE(h, nullptr);
  Heard ear;
  ASSERT_EQ(kivipc_state_register_notifier(h, "STATE_DSL_SYNC_STATE", heard,
                                           &ear),
            0);
  ASSERT_TRUE(ear.wait([](auto &l) { return l.size() == 1; }));
  ASSERT_EQ(test::run(test::peer_command({"notify", "dsl", "2"})), 0);
  ASSERT_TRUE(ear.wait([](auto &l) { return l.size() == 2; }));
  const std::string newer = ear.lines()[1];

  broker.crash();
  std::filesystem::copy_file(broker.dir() + "/older.db", db,
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(broker.start());
  ASSERT_EQ(eventually([&] { return set(h, "T.probe", "up"); }), 0);
  kivipc_flush();
  const std::vector<std::string> lines = ear.lines();
  ASSERT_EQ(lines.size(), 2u) << "the older value came back";
  EXPECT_EQ(lines.back(), newer);
  kivipc_destroy(h);
}

TEST_F(OnABroker, AReplacementMadeDuringAnOutageStandsAndReplaces) {
  kivipc_handle h = kivipc_create("replacing");
  ASSERT_NE(h, nullptr);
  Heard first, second;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.kept", heard, &first), 0);
  broker.crash();
  // Until the process has seen the connection end, a replacement is made
  // at once on the subscription that stands; afterwards it stands without
  // one, as a registration made before the broker is up does.
  int down = 0;
  for (auto end = Clock::now() + 10s;
       (down = set(h, "T.probe", "x")) != -ENOTCONN && Clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(down, -ENOTCONN);
  EXPECT_EQ(kivipc_state_register_notifier(h, "T.kept", heard, &second), 0);
  ASSERT_TRUE(broker.start());
  test::Foreign writer(broker.socket());
  ASSERT_TRUE(writer.ok());
  // Restored after the reconnect: it hears what is published afterwards,
  // and the one it replaced hears nothing more.
  for (int i = 0; i < 400 && second.lines().empty(); ++i) {
    ASSERT_TRUE(writer.put("T.kept", "after " + std::to_string(i)));
    second.wait([](auto &l) { return !l.empty(); }, 50ms);
  }
  EXPECT_FALSE(second.lines().empty())
      << "publishing now gives " << set(h, "T.probe", "y");
  kivipc_flush();
  EXPECT_TRUE(first.lines().empty());
  kivipc_destroy(h);
}

TEST(BrokerTransport, AFullAcceptQueueIsWaitedOut) {
  Broker broker;
  ASSERT_TRUE(broker.started());
  broker.pause();
  // Connections that the stopped broker cannot take fill its queue.
  std::vector<int> queued;
  for (int i = 0; i < 4096; ++i) {
    const int fd = connect_unix(broker.socket(), SOCK_NONBLOCK);
    if (fd < 0) {
      EXPECT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(fd);
  }
  UseBroker use(broker.socket());
  auto created = std::async(std::launch::async,
                            [] { return kivipc_create("patient creator"); });
  std::this_thread::sleep_for(300ms);
  for (int fd : queued) close(fd);
  broker.resume();
  kivipc_handle h = created.get();
  EXPECT_NE(h, nullptr) << "a busy broker is not an unreachable one";
  kivipc_destroy(h);
}

// Threads and descriptors of this process now: the fewest of a few looks,
// since clients of brokers that earlier cases stopped open a socket for a
// moment whenever they try to reconnect.
std::pair<size_t, size_t> threads_and_descriptors() {
  auto count = [](const char *dir) {
    size_t n = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir))
      ++n;
    return n;
  };
  std::pair<size_t, size_t> fewest{SIZE_MAX, SIZE_MAX};
  for (int i = 0; i < 5; ++i) {
    fewest.first = std::min(fewest.first, count("/proc/self/task"));
    fewest.second = std::min(fewest.second, count("/proc/self/fd"));
    std::this_thread::sleep_for(10ms);
  }
  return fewest;
}

TEST_F(OnABroker, EndpointsShareTheProcessConnection) {
  std::vector<kivipc_handle> endpoints;
  std::vector<std::unique_ptr<Heard>> ears;
  auto add = [&](int i) {
    endpoints.push_back(kivipc_create(("many " + std::to_string(i)).c_str()));
    ASSERT_NE(endpoints.back(), nullptr);
    ears.push_back(std::make_unique<Heard>());
    ASSERT_EQ(kivipc_state_register_notifier(
                  endpoints.back(), ("T.many" + std::to_string(i % 10)).c_str(),
                  heard, ears.back().get()),
              0);
  };
  add(0);
  ASSERT_EQ(set(endpoints[0], "T.many0", "first"), 0);
  kivipc_flush();
  const auto one = threads_and_descriptors();
  for (int i = 1; i < 1000; ++i) add(i);
  ASSERT_EQ(set(endpoints[0], "T.many0", "to all"), 0);
  kivipc_flush();
  EXPECT_EQ(threads_and_descriptors(), one);
  EXPECT_EQ(ears[990]->lines(), (std::vector<std::string>{"first", "to all"}));
  for (kivipc_handle h : endpoints) kivipc_destroy(h);
}

TEST(BrokerTransport, DescriptorNumbersAbove1024Work) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 1200) GTEST_SKIP() << "the hard limit allows no more";
  rlimit raised = lim;
  raised.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 1200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 &&
               fd < 1100;)
    filler.push_back(fd);
  Broker broker;
  ASSERT_TRUE(broker.started());
  UseBroker use(broker.socket());
  kivipc_handle h = kivipc_create("high descriptors");
  ASSERT_NE(h, nullptr);
  Heard ear;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.high", heard, &ear), 0);
  ASSERT_EQ(set(h, "T.high", "heard"), 0);
  EXPECT_TRUE(ear.wait_for_line("heard"));
  kivipc_destroy(h);
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Connects to a broker's socket as MQTT 5 and sends one retained QoS 0
// publication, without waiting for any answer.
void raw_publish(const std::string &path, const std::string &topic,
                 const std::string &value) {
  const int fd = connect_unix(path);
  ASSERT_GE(fd, 0) << strerror(errno);
  auto varint = [](size_t n) {
    std::string out;
    do {
      unsigned char b = n % 128;
      n /= 128;
      out.push_back(static_cast<char>(n ? b | 0x80 : b));
    } while (n);
    return out;
  };
  // CONNECT: "MQTT", level 5, clean start, 10 s keepalive, no properties,
  // an empty client id.
  std::string packets("\x10\x0d\x00\x04MQTT\x05\x02\x00\x0a\x00\x00\x00", 15);
  std::string body;
  body.push_back(static_cast<char>(topic.size() >> 8));
  body.push_back(static_cast<char>(topic.size() & 0xff));
  body += topic;
  body.push_back('\0');  // no properties
  body += value;
  packets += "\x31" + varint(body.size()) + body;
  // The broker may close the connection part way: that is the point.
  for (size_t at = 0; at < packets.size();) {
    const ssize_t n = send(fd, packets.data() + at, packets.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  close(fd);
}

TEST_F(OnABroker, ValuesLongerThanARecordAreRefused) {
  kivipc_handle h = kivipc_create("sizes");
  ASSERT_NE(h, nullptr);
  Heard ear;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.size", heard, &ear), 0);
  EXPECT_EQ(set(h, "T.size", std::string(KIVIPC_VALUE_MAX, 'x')), 0);
  EXPECT_EQ(set(h, "T.size", std::string(KIVIPC_VALUE_MAX + 1, 'x')),
            -EMSGSIZE);
  // A foreign client's huge value reaches no listener (the broker throws
  // out the client that sends it). Written by hand: libmosquitto itself
  // aborts on a publication larger than the broker's bound.
  raw_publish(broker.socket(), "kivipc/state/T.size", std::string(1 << 20, 'y'));
  test::Foreign writer(broker.socket());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer.put("T.size", "small"));
  EXPECT_TRUE(ear.wait_for_line("small"));
  for (const std::string &line : ear.lines())
    EXPECT_LE(line.size(), size_t{KIVIPC_VALUE_MAX});
  kivipc_destroy(h);
}

// A stand-in for a broker: accepts on a socket and answers every
// connection with fixed bytes (or nothing), then keeps it open.
class FakeBroker {
 public:
  FakeBroker(const std::string &path, std::string answer)
      : answer_(std::move(answer)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unix_address(path);
    unlink(path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBroker() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : clients_) close(c);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      clients_.push_back(c);
      char buf[512];
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 1000) > 0 && read(c, buf, sizeof buf) > 0 &&
          !answer_.empty() && write(c, answer_.data(), answer_.size()) < 0)
        ADD_FAILURE() << "cannot answer";
    }
  }

  std::string answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

TEST(BrokerTransport, AFailedConnectionSaysWhy) {
  char tmpl[] = "/tmp/kivipc-fake.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  setenv("KIVIPC_BROKER_TIMEOUT_MS", "300", 1);
  struct Case {
    const char *name;
    std::string answer;  // from a fake broker; none when null
    bool serve;
    const char *why;
    bool made = false;  // an endpoint that connects once the broker answers
  };
  const Case cases[] = {
      {"missing", "", false, "no broker socket at", true},
      {"v311", std::string("\x20\x02\x00\x01", 4), true, "protocol refused"},
      {"denied", std::string("\x20\x03\x00\x87\x00", 5), true,
       "not authorized"},
      // A broker that hangs may answer later: waited for within the bound.
      {"silent", "", true, "no answer from the broker in time", true},

      // Accepted, but the marker topic's subscription (packet 1) refused:
      // no flush could end.
      {"no marker", std::string("\x20\x03\x00\x00\x00\x90\x04\x00\x01\x00\x87", 11),
       true, "marker topic"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".sock";
    std::unique_ptr<FakeBroker> fake;
    if (c.serve) fake = std::make_unique<FakeBroker>(path, c.answer);
    UseBroker use(path);
    const auto began = Clock::now();
    kivipc_handle h = kivipc_create("refused");
    EXPECT_EQ(h != nullptr, c.made);
    EXPECT_LT(Clock::now() - began, 2s);
    char why[256];
    ASSERT_GT(kivipc_broker_error(why, sizeof why), 0);
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    kivipc_destroy(h);
  }
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
  std::filesystem::remove_all(dir);
}

// The session of the newest value a listener had, and the value.
struct Sessions {
  std::mutex mu;
  std::string session, value;
  int64_t published_ns = 0;
};

int note_session(kivipc_handle, const char *, const void *bytes, size_t len,
                 void *user) {
  auto *s = static_cast<Sessions *>(user);
  kivmeta_value meta;
  if (kivmeta_delivering(&meta) != 0) return 0;
  std::lock_guard<std::mutex> lock(s->mu);
  s->session = meta.session;
  s->value.assign(static_cast<const char *>(bytes), len);
  s->published_ns = meta.published_ns;
  return 0;
}

// Waits until the session's word is `want`; the last word seen.
int alive_becomes(kivipc_handle h, const std::string &session, int want) {
  int got = kivmeta_session_alive(h, session.c_str());
  for (auto end = Clock::now() + 10s; got != want && Clock::now() < end;
       std::this_thread::sleep_for(20ms))
    got = kivmeta_session_alive(h, session.c_str());
  return got;
}

TEST_F(OnABroker, APublisherThatEndsIsMarkedGoneItsSuccessorAlive) {
  kivipc_handle h = kivipc_create("watcher");
  ASSERT_NE(h, nullptr);
  Sessions seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.alive", note_session, &seen),
            0);
  struct Case {
    const char *how;
    bool killed;
  };
  std::string before;
  for (const Case c : {Case{"killed", true}, Case{"exited", false},
                       Case{"restarted and killed", true}}) {
    SCOPED_TRACE(c.how);
    test::Peer peer({"state", "T.alive", "1", c.killed ? "stay" : "exit"});
    ASSERT_EQ(peer.line(), "published");
    kivipc_flush();
    std::string session;
    for (auto end = Clock::now() + 10s; Clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      std::lock_guard<std::mutex> lock(seen.mu);
      if (seen.session != before) {
        session = seen.session;
        break;
      }
    }
    ASSERT_FALSE(session.empty());
    if (c.killed) {
      EXPECT_EQ(kivmeta_session_alive(h, session.c_str()), 1);
      peer.kill_now();
    } else {
      EXPECT_EQ(peer.wait(), 0);
    }
    EXPECT_EQ(alive_becomes(h, session, 0), 0) << "not marked gone";
    // The predecessor's will never speaks for its successor.
    if (!before.empty()) {
      EXPECT_EQ(kivmeta_session_alive(h, before.c_str()), 0);
    }
    before = session;
  }
  kivipc_destroy(h);
}

// What a foreign value carries, and forged properties: broker_trust_test.

TEST_F(OnABroker, AnUnfitPasswordFileIsRefusedAndBlocksNothing) {
  const std::string file = broker.dir() + "/password";
  setenv("KIVIPC_BROKER_USER", "daemon", 1);
  setenv("KIVIPC_BROKER_PASSWORD_FILE", file.c_str(), 1);
  struct Row {
    const char *what;
    std::function<void()> make;
    const char *why;
  };
  const Row rows[] = {
      {"readable by others",
       [&] {
         std::ofstream(file) << "not for everyone\n";
         ASSERT_EQ(chmod(file.c_str(), 0644), 0);
       },
       "is open to others"},
      // Read, a FIFO would hold the loop thread until a writer came.
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       "is not a regular file"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    unlink(file.c_str());
    row.make();
    const auto start = Clock::now();
    EXPECT_EQ(kivipc_create("careless"), nullptr);
    EXPECT_LT(Clock::now() - start, 2s);
    char why[256];
    ASSERT_GT(kivipc_broker_error(why, sizeof why), 0);
    EXPECT_NE(std::string(why).find(row.why), std::string::npos) << why;
  }
  // Its owner's alone: the broker takes the connection, on the loop that
  // looked at the FIFO.
  unlink(file.c_str());
  std::ofstream(file) << "for the daemon\n";
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  kivipc_handle h = kivipc_create("careful");
  EXPECT_NE(h, nullptr);
  kivipc_destroy(h);
  unsetenv("KIVIPC_BROKER_USER");
  unsetenv("KIVIPC_BROKER_PASSWORD_FILE");
}

// A bound that is not a number is said, not silently replaced.
TEST_F(OnABroker, ATimeOutThatIsNotANumberIsSaidOnce) {
  kivipc_handle h = kivipc_create("bounded");
  ASSERT_NE(h, nullptr);
  struct Row {
    const char *value;
    bool refused;
  };
  const Row rows[] = {
      {"abc", true},  {"12abc", true}, {"-5", true},       {" 300", true},
      {"0", true},    {"+300", true},  {"300", false},     {"99999999999999999999", false},
  };
  auto history = [&] {
    return kivmeta_history(
        h, "T.bound", [](const kivmeta_value *, const void *, size_t, void *) { return 0; },
        nullptr);
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.value);
    setenv("KIVIPC_BROKER_TIMEOUT_MS", row.value, 1);
    kivtest_reset();
    kivtest_capture(1);
    // Each call reads the bound; the second says nothing new.
    EXPECT_GE(history(), 0);
    EXPECT_GE(history(), 0);
    const std::string said = std::string("kivipc: KIVIPC_BROKER_TIMEOUT_MS=") + row.value +
                             " is not a number of milliseconds from 1 up; waiting 5000 ms";
    int lines = 0;
    for (const std::string &line : test::captured_lines())
      if (line.find("KIVIPC_BROKER_TIMEOUT_MS") != std::string::npos) {
        ++lines;
        EXPECT_NE(line.find(said), std::string::npos) << line;
      }
    EXPECT_EQ(lines, row.refused ? 1 : 0);
  }
  kivtest_capture(0);
  unsetenv("KIVIPC_BROKER_TIMEOUT_MS");
  kivipc_destroy(h);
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

TEST_F(OnABroker, SlowNotifierGetsTheNewestValueInBoundedCalls) {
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

// A notifier blocked for longer than the broker lets a silent client stay
// (one and a half keepalives) holds up neither the connection's reading nor
// its keepalive nor another registration: publications keep being answered
// while it blocks, the other registration's values keep arriving, the
// connection is never lost, and once it returns the newest value comes,
// what it missed counted.
TEST_F(OnABroker, ANotifierBlockedForSecondsHoldsUpNeitherReadingNorKeepalive) {
  kivipc_handle listener = kivipc_create("blocked listener");
  kivipc_handle publisher = kivipc_create("publisher");
  ASSERT_NE(listener, nullptr);
  ASSERT_NE(publisher, nullptr);
  static std::atomic<int> ended{0};
  ended = 0;
  ASSERT_EQ(kivmeta_watch_broker(
                listener, [](kivipc_handle, int up, void *) { ended += !up; },
                nullptr),
            0);
  Slow s;
  Heard other;
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.blocked", slow, &s), 0);
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.other", heard, &other),
            0);
  const unsigned long coalesced_before = kivipc_coalesced();
  ASSERT_EQ(set(publisher, "T.blocked", "0"), 0);
  ASSERT_EQ(s.entered.get_future().wait_for(10s), std::future_status::ready);
  // 12 s: past 10.5 s, after which the broker drops a client that sent
  // nothing, had the loop stopped with the notifier. Enough values to pass
  // the blocked registration's bound.
  const auto until = std::chrono::steady_clock::now() + 12s;
  int i = 0, tick = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int k = 0; k < 12; ++k)
      ASSERT_EQ(set(publisher, "T.blocked", std::to_string(++i)), 0)
          << "a publication was not answered while the notifier blocked";
    const std::string mine = "tick " + std::to_string(++tick);
    ASSERT_EQ(set(publisher, "T.other", mine), 0);
    EXPECT_TRUE(other.wait_for_line(mine, 2s))
        << "another registration was held up behind the blocked notifier";
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GT(i, KIVIPC_PENDING_MAX);
  EXPECT_EQ(s.calls.load(), 1) << "the blocked notifier was called again";
  s.go.set_value();
  kivipc_flush();
  const std::vector<std::string> got = s.heard.lines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::to_string(i));
  // "0" and the i values: each one either called back or counted.
  EXPECT_EQ(kivipc_coalesced() - coalesced_before + got.size(),
            static_cast<unsigned long>(i) + 1);
  EXPECT_EQ(ended.load(), 0) << "the connection ended while the notifier blocked";
  kivipc_destroy(listener);
  kivipc_destroy(publisher);
}

// The name of the calling thread.
std::string thread_name() {
  std::string name;
  std::getline(std::ifstream("/proc/thread-self/comm"), name);
  return name;
}

// Holds every call while `hold`, noting the thread it holds; records values.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int held = 0;  // calls that were held
  std::string held_on;
  std::vector<std::string> values;

  void release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  bool wait_held(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return held >= n; });
  }
};

int hold_call(kivipc_handle, const char *, const void *bytes, size_t len,
              void *user) {
  auto *h = static_cast<Holder *>(user);
  std::unique_lock<std::mutex> lock(h->mu);
  h->values.emplace_back(static_cast<const char *>(bytes), len);
  if (h->hold) {
    ++h->held;
    h->held_on = thread_name();
    h->cv.notify_all();
    h->cv.wait_for(lock, 20s, [&] { return !h->hold; });
  }
  return 0;
}

// Notes the thread of each call; slow enough for the worker to take the
// connection over while it runs.
struct Turns {
  std::mutex mu;
  std::vector<std::string> threads;
};

int note_turn(kivipc_handle, const char *, const void *, size_t, void *user) {
  std::this_thread::sleep_for(30ms);
  auto *t = static_cast<Turns *>(user);
  std::lock_guard<std::mutex> lock(t->mu);
  t->threads.push_back(thread_name());
  return 0;
}

// A notifier blocked for seconds holds up no other registration whichever
// library thread it blocks: the connection's thread that read its value
// (a worker reads the connection meanwhile) or a worker (the connection's
// thread reads). Values one at a time take turns between them, so a value
// of a registration of its own steers the next one to the thread wanted.
TEST_F(OnABroker, ABlockedNotifierHoldsUpNoOtherRegistrationOnEitherThread) {
  kivipc_handle listener = kivipc_create("listener");
  kivipc_handle publisher = kivipc_create("publisher");
  ASSERT_NE(listener, nullptr);
  ASSERT_NE(publisher, nullptr);
  Turns turns;
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.turn", note_turn,
                                           &turns), 0);
  int turn = 0;
  for (const std::string where : {"kivipc-link", "kivipc-dispatch"}) {
    SCOPED_TRACE(where);
    const std::string a = "T.a." + where, b = "T.b." + where;
    Holder held;
    Heard other;
    ASSERT_EQ(kivipc_state_register_notifier(listener, a.c_str(), hold_call,
                                             &held), 0);
    ASSERT_EQ(kivipc_state_register_notifier(listener, b.c_str(), heard,
                                             &other), 0);
    // Steered: the turn's value ran on the other thread, so the next value
    // is read and called back where wanted. Tried again when it was not.
    for (int attempt = 0; attempt < 5 && held.held_on != where; ++attempt) {
      std::string last;
      for (int k = 0; k < 20 && (last.empty() || last == where); ++k) {
        ASSERT_EQ(set(publisher, "T.turn", std::to_string(++turn)), 0);
        ASSERT_TRUE(test::eventually([&] {
          std::lock_guard<std::mutex> lock(turns.mu);
          return turns.threads.size() == size_t(turn);
        }));
        std::lock_guard<std::mutex> lock(turns.mu);
        last = turns.threads.back();
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_NE(last, where);
      ASSERT_EQ(set(publisher, a.c_str(), "first " + std::to_string(attempt)), 0);
      ASSERT_TRUE(held.wait_held(attempt + 1));
      if (held.held_on != where) {
        held.release();
        kivipc_flush();
        std::lock_guard<std::mutex> lock(held.mu);
        held.hold = true;
      }
    }
    ASSERT_EQ(held.held_on, where) << "never blocked on that thread";
    size_t before;  // the calls up to the one held
    {
      std::lock_guard<std::mutex> lock(held.mu);
      before = held.values.size();
    }
    const unsigned long coalesced_before = kivipc_coalesced();
    const int values = KIVIPC_PENDING_MAX + 20;
    for (int i = 1; i <= values; ++i)
      ASSERT_EQ(set(publisher, a.c_str(), std::to_string(i)), 0);
    // Held for 2 s; the other registration is served all along.
    const auto until = Clock::now() + 2s;
    for (int k = 0; Clock::now() < until; ++k) {
      const std::string v = std::to_string(k);
      ASSERT_EQ(set(publisher, b.c_str(), v), 0);
      EXPECT_TRUE(other.wait_for_line(v, 1s)) << "held up behind the blocked one";
      std::this_thread::sleep_for(200ms);
    }
    held.release();
    kivipc_flush();
    std::lock_guard<std::mutex> lock(held.mu);
    ASSERT_FALSE(held.values.empty());
    EXPECT_EQ(held.values.back(), std::to_string(values));
    // The values published while it was held: called back or counted.
    EXPECT_GT(kivipc_coalesced() - coalesced_before, 0u);
    EXPECT_EQ(kivipc_coalesced() - coalesced_before + held.values.size() - before,
              static_cast<unsigned long>(values));
  }
  kivipc_destroy(listener);
  kivipc_destroy(publisher);
}

// The thread each call ran on.
struct Threads {
  std::mutex mu;
  std::vector<pid_t> tids;
  std::condition_variable cv;
};

int note_thread(kivipc_handle, const char *, const void *, size_t,
                void *user) {
  auto *t = static_cast<Threads *>(user);
  std::lock_guard<std::mutex> lock(t->mu);
  t->tids.push_back(gettid());
  t->cv.notify_all();
  return 0;
}

// A value read from the broker reaches its notifier on the thread that read
// it when nothing else waits. The two library threads take turns at reading
// (the one that calls back lends the connection to the other), so values
// one at a time are called back on both, not all on the dispatch thread
// that makes the in-process calls, as every call was before.
TEST_F(OnABroker, AValueReachesItsNotifierOnTheThreadThatReadIt) {
  // An in-process endpoint's call shows which thread the dispatch thread is.
  unsetenv("KIVIPC_BROKER");
  kivipc_handle local = kivipc_create("in process");
  setenv("KIVIPC_BROKER", broker.socket().c_str(), 1);
  kivipc_handle remote = kivipc_create("over the broker");
  ASSERT_NE(local, nullptr);
  ASSERT_NE(remote, nullptr);
  Threads in_process, over_broker;
  ASSERT_EQ(kivipc_state_register_notifier(local, "T.here", note_thread,
                                           &in_process), 0);
  ASSERT_EQ(kivipc_state_register_notifier(remote, "T.there", note_thread,
                                           &over_broker), 0);
  ASSERT_EQ(set(local, "T.here", "1"), 0);
  kivipc_flush();
  constexpr size_t kValues = 5;
  for (size_t i = 0; i < kValues; ++i) {
    // The dispatch thread is idle by then.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(set(remote, "T.there", std::to_string(i)), 0);
    std::unique_lock<std::mutex> lock(over_broker.mu);
    ASSERT_TRUE(over_broker.cv.wait_for(
        lock, 5s, [&] { return over_broker.tids.size() > i; }));
  }
  ASSERT_EQ(in_process.tids.size(), 1u);
  const pid_t dispatch = in_process.tids[0];
  size_t elsewhere = 0;
  for (pid_t tid : over_broker.tids) {
    EXPECT_NE(tid, gettid());
    elsewhere += tid != dispatch;
  }
  EXPECT_GE(elsewhere, 1u) << "every value was handed to the dispatch thread";
  kivipc_destroy(remote);
  kivipc_destroy(local);
}

// A notifier that returns at once costs no other thread a wake: the loop's
// thread calls back itself, and the worker that would read meanwhile is
// woken only once a call outlasts its grace.
TEST_F(OnABroker, AQuickNotifierWakesNoWorker) {
#if OZSYNC_UNDER_EMULATOR
  // The grace is real time: an emulated CPU makes a call of a few
  // microseconds last it out now and then, and the spare then reads.
  GTEST_SKIP() << "an emulated CPU outlasts the millisecond's grace";
#endif
  kivipc_handle h = kivipc_create("quick");
  ASSERT_NE(h, nullptr);
  Threads heard_on;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.quick", note_thread, &heard_on),
            0);
  auto one = [&](size_t i) {
    ASSERT_EQ(set(h, "T.quick", std::to_string(i)), 0);
    std::unique_lock<std::mutex> lock(heard_on.mu);
    ASSERT_TRUE(heard_on.cv.wait_for(
        lock, 5s, [&] { return heard_on.tids.size() > i; }));
  };
  // The workers are started by the first delivery.
  one(0);
  const auto workers = test::tasks_named("kivipc-dispatch");
  ASSERT_FALSE(workers.empty());
  std::this_thread::sleep_for(20ms);
  const unsigned long before = test::switches(workers);
  constexpr size_t kValues = 30;
  for (size_t i = 1; i <= kValues; ++i) one(i);
  // A woken worker sleeps again: one switch for each value it was woken for.
  EXPECT_LT(test::switches(workers) - before, kValues / 3);
  kivipc_destroy(h);
}

// Two brokers, two connections in one process: while the dispatch thread
// reads one connection for its idle loop thread, a value read from the
// other is called back at once, not when the first one next has something
// to read (its keepalive, seconds later).
TEST(BrokerTransport, AValueFromASecondBrokerIsNotHeldBehindTheFirst) {
  Broker first, second;
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  setenv("KIVIPC_BROKER", first.socket().c_str(), 1);
  kivipc_handle a = kivipc_create("first");
  setenv("KIVIPC_BROKER", second.socket().c_str(), 1);
  kivipc_handle b = kivipc_create("second");
  unsetenv("KIVIPC_BROKER");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Heard on_a, on_b;
  // Long enough for the dispatch thread to wake and take the first
  // connection over while it runs.
  auto slowly = [](kivipc_handle h, const char *s, const void *bytes,
                   size_t len, void *user) {
    std::this_thread::sleep_for(30ms);
    return heard(h, s, bytes, len, user);
  };
  ASSERT_EQ(kivipc_state_register_notifier(a, "T.first", slowly, &on_a), 0);
  ASSERT_EQ(kivipc_state_register_notifier(b, "T.second", heard, &on_b), 0);
  for (int round = 0; round < 3; ++round) {
    // A value through the first connection lends it to the dispatch thread.
    ASSERT_EQ(set(a, "T.first", std::to_string(round)), 0);
    ASSERT_TRUE(test::eventually([&] { return on_a.lines().size() > size_t(round); }));
    std::this_thread::sleep_for(50ms);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(set(b, "T.second", std::to_string(round)), 0);
    while (on_b.lines().size() <= size_t(round) &&
           std::chrono::steady_clock::now() - sent < 10s)
      std::this_thread::sleep_for(1ms);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s)
        << "the second broker's value waited for the first connection";
  }
  kivipc_destroy(a);
  kivipc_destroy(b);
}

}  // namespace
