// The broker link's own contract, against a private broker: the events it
// hands its owner run with no lock of the link held, so that an owner may
// do there what a caller does.
#include <gtest/gtest.h>

#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker_support.h"
#include "foreign_client.h"
#include "raw_mqtt.h"
#include "threads.h"
#include "waiting.h"
#include "state/broker/link.h"

namespace {

using namespace std::chrono_literals;
using kiv::broker::Clock;
using kiv::broker::Link;
using kiv::broker::LinkEvents;
using kiv::broker::Message;

// On the first message, a thread of the owner's publishes on the link and
// the event waits for the publication to be handed over: that must not
// need the event to return first.
struct Owner final : LinkEvents {
  Link *link = nullptr;
  std::promise<bool> handed_while_in_event;
  std::atomic<bool> first{true};
  std::future<int> publication;

  void connected() override {}
  void lost() override {}
  void message(Message &&) override {
    if (!first.exchange(false)) return;
    auto handed = std::make_shared<std::promise<void>>();
    auto seen = handed->get_future();
    publication = std::async(std::launch::async, [this, handed] {
      auto v = std::make_shared<kiv::Value>();
      v->bytes = "from a thread of the owner";
      return link->publish("kivipc/state/T.owner", v, Clock::now() + 3s,
                           [handed] { handed->set_value(); });
    });
    handed_while_in_event.set_value(seen.wait_for(1s) == std::future_status::ready);
  }
};

TEST(BrokerLink, EventsRunWithNoLockOfTheLinkHeld) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  // A link lives as long as the process (its detached loop thread uses it),
  // and so does its owner.
  Owner &owner = *new Owner;
  Link &link = *new Link(broker.socket(), "kivipc-link-test", owner);
  owner.link = &link;
  link.start();
  ASSERT_EQ(link.wait_connected(Clock::now() + 5s), 0) << link.why();
  std::promise<int> subscribed;
  ASSERT_EQ(link.subscribe("kivipc/state/T.event",
                           [&](int rc) { subscribed.set_value(rc); }),
            0);
  auto answer = subscribed.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(answer.get(), 0);
  auto v = std::make_shared<kiv::Value>();
  v->bytes = "wakes the owner";
  ASSERT_EQ(link.publish("kivipc/state/T.event", v, Clock::now() + 5s), 0);
  auto in_event = owner.handed_while_in_event.get_future();
  ASSERT_EQ(in_event.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(in_event.get()) << "a caller's publication waited for the event to return";
  EXPECT_EQ(owner.publication.get(), 0);
}

// An owner whose first message holds the loop until the test lets it go.
struct Holder final : LinkEvents {
  std::promise<void> entered;
  std::promise<void> go;
  std::atomic<bool> first{true};
  void connected() override {}
  void lost() override {}
  void message(Message &&) override {
    if (!first.exchange(false)) return;
    entered.set_value();
    go.get_future().wait_for(10s);
  }
};

// A publication written on a socket whose broker has died is told as a
// connection that dropped during the call, never as the socket's EPIPE.
TEST(BrokerLink, APublicationOnADeadSocketIsAConnectionReset) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  Holder &owner = *new Holder;
  Link &link = *new Link(broker.socket(), "kivipc-link-epipe", owner);
  link.start();
  ASSERT_EQ(link.wait_connected(Clock::now() + 5s), 0) << link.why();
  std::promise<int> subscribed;
  ASSERT_EQ(link.subscribe("kivipc/state/T.hold", [&](int rc) { subscribed.set_value(rc); }),
            0);
  ASSERT_EQ(subscribed.get_future().wait_for(5s), std::future_status::ready);
  auto v = std::make_shared<kiv::Value>();
  v->bytes = "holds the loop";
  // Its own answer may come after the copy that enters the event.
  ASSERT_EQ(link.publish_async("kivipc/state/T.hold", v), 0);
  // The loop is inside the owner's event, so it does not see the broker go:
  // the caller's own write meets the dead socket.
  ASSERT_EQ(owner.entered.get_future().wait_for(5s), std::future_status::ready);
  broker.crash();
  std::this_thread::sleep_for(200ms);
  const int rc = link.publish("kivipc/state/T.hold", v, Clock::now() + 2s);
  owner.go.set_value();
  EXPECT_EQ(rc, -ECONNRESET);
}

}  // namespace

// While the owner is told of a new connection, a thread of its own asks
// for a subscription and a publication: what it sets up then, the owner
// has looked at already, so the link must not refuse it for want of a
// connection; it goes out behind what the owner restores.
struct Restorer final : LinkEvents {
  Link *link = nullptr;
  std::atomic<bool> first{true};
  std::promise<int> subscribed, published;
  int subscribe_rc = 1, publish_rc = 1;

  void connected() override {
    if (!first.exchange(false)) return;
    std::thread([this] {
      subscribe_rc = link->subscribe(
          "kivipc/state/T.restore", [this](int rc) { subscribed.set_value(rc); });
      auto v = std::make_shared<kiv::Value>();
      v->bytes = "during the restore";
      publish_rc = link->publish_async("kivipc/state/T.restore", v,
                                       [this](int rc) { published.set_value(rc); });
    }).join();
  }
  void lost() override {}
  void message(Message &&) override {}
};

TEST(BrokerLink, CallsMadeWhileTheOwnerRestoresAreQueuedNotRefused) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  Restorer &owner = *new Restorer;
  Link &link = *new Link(broker.socket(), "kivipc-link-restore", owner);
  owner.link = &link;
  link.start();
  ASSERT_EQ(link.wait_connected(Clock::now() + 5s), 0) << link.why();
  EXPECT_EQ(owner.subscribe_rc, 0);
  EXPECT_EQ(owner.publish_rc, 0);
  auto subscribed = owner.subscribed.get_future();
  auto published = owner.published.get_future();
  ASSERT_EQ(subscribed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(subscribed.get(), 0);
  ASSERT_EQ(published.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(published.get(), 0);
}

namespace {

struct Counter final : LinkEvents {
  std::atomic<int> losses{0};
  void connected() override {}
  void lost() override { ++losses; }
  void message(Message &&) override {}
};

}  // namespace

// An idle connection sleeps until its keepalive is due (7 s after its last
// packet), then pings, and the broker keeps it past one and a half
// keepalives of silence from the process's side.
TEST(BrokerLink, AnIdleConnectionWakesOnlyForItsKeepalive) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  // The links' threads by their name: a sanitizer's threads wake on their
  // own, and earlier cases of this program (all in one run under valgrind)
  // leave links of their own.
  const auto links = [] { return test::tasks_named("kivipc-link"); };
  const std::set<std::string> earlier = links();
  Counter &owner = *new Counter;
  Link &link = *new Link(broker.socket(), "kivipc-link-idle", owner);
  link.start();
  ASSERT_EQ(link.wait_connected(Clock::now() + 5s), 0) << link.why();
  std::set<std::string> loop;
  for (const std::string &tid : links())
    if (!earlier.count(tid)) loop.insert(tid);
  ASSERT_EQ(loop.size(), 1u);
  std::promise<int> subscribed;
  ASSERT_EQ(link.subscribe("kivipc/state/T.idle",
                           [&](int rc) { subscribed.set_value(rc); }),
            0);
  auto answer = subscribed.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(answer.get(), 0);
  std::this_thread::sleep_for(200ms);
  const unsigned long before = test::switches(loop);
  std::this_thread::sleep_for(4s);
  // Before this change the loop looked every second: 4 here.
  EXPECT_LE(test::switches(loop) - before, 1u)
      << "the loop woke with nothing due";
  // Past one and a half keepalives: still the same connection (the broker
  // drops a client silent that long), and the loop woke to ping (the
  // answer may come before it sleeps again).
  std::this_thread::sleep_for(7s);
  EXPECT_GE(test::switches(loop) - before, 1u) << "no keepalive was sent";
  EXPECT_TRUE(link.connected());
  EXPECT_EQ(owner.losses.load(), 0);
}

// A process that publishes one value and ends costs the broker what its own
// command-line client does: the CONNECT with the marker subscription behind
// it, the value, and the farewell (not waited for) with the DISCONNECT.
// Before, the subscription waited for the CONNACK and the farewell for its
// acknowledgement: two round trips more.
TEST(BrokerLink, APublishAndCloseTakesTheBrokerClientsPackets) {
  test::Broker broker("log_type debug\n");
  ASSERT_TRUE(broker.started());
  Counter &owner = *new Counter;
  const std::string id = "kivipc-link-packets";
  Link &link = *new Link(broker.socket(), id, owner);
  link.start();
  ASSERT_EQ(link.wait_connected(Clock::now() + 5s), 0) << link.why();
  auto v = std::make_shared<kiv::Value>();
  v->bytes = "one value";
  ASSERT_EQ(link.publish("kivipc/state/T.packets", v, Clock::now() + 5s), 0);
  link.close(Clock::now() + 2s, true);
  // What the broker received from this client, in order, once it has seen
  // the DISCONNECT.
  std::vector<std::string> got;
  ASSERT_TRUE(test::eventually([&] {
    got.clear();
    std::ifstream log(broker.dir() + "/broker.log");
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find("Received ");
      if (at == std::string::npos || line.find(" from " + id) == std::string::npos)
        continue;
      std::string what = line.substr(at + 9, line.find(' ', at + 9) - at - 9);
      if (what == "PUBLISH")
        what += line.find("q0") != std::string::npos ? " q0" : " q1";
      got.push_back(what);
    }
    return !got.empty() && got.back() == "DISCONNECT";
  })) << "the broker never saw the DISCONNECT";
  const std::vector<std::string> want = {"SUBSCRIBE", "PUBLISH q1",
                                         "PUBLISH q0", "DISCONNECT"};
  EXPECT_EQ(got, want);
}

// A peer that keeps sending at QoS 0 (which this client does not
// acknowledge) gives the loop packets in but none out: the keepalive must
// still go out, or the broker drops the client after one and a half
// keepalives of its silence.
TEST(BrokerLink, ValuesThatNeedNoAnswerDoNotPutTheKeepaliveOff) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  Counter &owner = *new Counter;
  Link &link = *new Link(broker.listen_socket(), "kivipc-link-qos0", owner);
  link.start();
  ASSERT_EQ(link.wait_connected(Clock::now() + 5s), 0) << link.why();
  std::promise<int> subscribed;
  ASSERT_EQ(link.subscribe("kivipc/state/T.qos0",
                           [&](int rc) { subscribed.set_value(rc); }),
            0);
  auto answer = subscribed.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(answer.get(), 0);
  test::Foreign peer(broker.socket());
  ASSERT_TRUE(peer.ok());
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(peer.publish("kivipc/state/T.qos0", std::to_string(i), {},
                             true, 0));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(link.connected());
  EXPECT_EQ(owner.losses.load(), 0) << "the broker dropped a client that only heard";
}

namespace {

// Which thread told the owner of each connection and of each loss.
struct Witness final : LinkEvents {
  std::mutex mu;
  std::vector<std::thread::id> connected_on, lost_on;
  void connected() override {
    std::lock_guard<std::mutex> lock(mu);
    connected_on.push_back(std::this_thread::get_id());
  }
  void lost() override {
    std::lock_guard<std::mutex> lock(mu);
    lost_on.push_back(std::this_thread::get_id());
  }
  void message(Message &&) override {}
  size_t connections() {
    std::lock_guard<std::mutex> lock(mu);
    return connected_on.size();
  }
};

}  // namespace

// A command's link (connect, publish, close, in quick succession) is run by
// the caller that waits: the broker's answers are read on the caller's
// thread, and nothing crosses to the loop thread and back. Before, every
// step was the loop thread's, and each answer a hand-off.
TEST(BrokerLink, ACommandsExchangeRunsOnTheCallersThread) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  Witness &owner = *new Witness;
  Link &link = *new Link(broker.socket(), "kivipc-link-driven", owner);
  link.start();
  ASSERT_EQ(link.wait_connected(Clock::now() + 5s), 0) << link.why();
  auto v = std::make_shared<kiv::Value>();
  v->bytes = "one value";
  ASSERT_EQ(link.publish("kivipc/state/T.driven", v, Clock::now() + 5s), 0);
  link.close(Clock::now() + 2s, true);
  const std::vector<std::thread::id> here = {std::this_thread::get_id()};
  std::lock_guard<std::mutex> lock(owner.mu);
  EXPECT_EQ(owner.connected_on, here);
  EXPECT_EQ(owner.lost_on, here);
}

// Left alone past the grace, the connection is the loop thread's: it sees
// the broker go and connects again with nobody calling, as a process that
// published once and sleeps needs (its values are re-asserted then).
TEST(BrokerLink, ALinkLeftAloneIsTakenOverByItsThread) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  Witness &owner = *new Witness;
  Link &link = *new Link(broker.socket(), "kivipc-link-left", owner);
  link.start();
  ASSERT_EQ(link.wait_connected(Clock::now() + 5s), 0) << link.why();
  std::this_thread::sleep_for(500ms);
  broker.crash();
  ASSERT_TRUE(broker.start());
  EXPECT_TRUE(test::eventually([&] { return owner.connections() == 2; }))
      << "the link did not connect again by itself";
  std::lock_guard<std::mutex> lock(owner.mu);
  ASSERT_EQ(owner.lost_on.size(), 1u);
  EXPECT_NE(owner.lost_on[0], std::this_thread::get_id());
  EXPECT_NE(owner.connected_on.back(), std::this_thread::get_id());
}

// A caller whose write meets a broker that has gone, with nobody reading
// (the loop parked), gets a connection reset, not SIGPIPE's default end of
// the process; its signal mask is as it was afterwards. The broker here is
// a socket of the test's that accepts the connection and hangs up, so that
// the write certainly meets a closed peer.
TEST(BrokerLink, ACallersWriteToAGoneBrokerRaisesNoSigpipe) {
  char dir[] = "/tmp/kivipc-link-sigpipe.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/broker.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::promise<void> hung_up;
  std::thread broker([&] {
    pollfd p{listener, POLLIN, 0};
    const int fd = poll(&p, 1, 5000) == 1 ? accept(listener, nullptr, nullptr) : -1;
    // The CONNECT, then the SUBSCRIBE of the marker topic behind it, whose
    // packet id the acknowledgement repeats.
    std::string in;
    unsigned char mid[2] = {0, 1};
    for (auto end = Clock::now() + 5s; fd >= 0 && Clock::now() < end;) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 100) != 1) continue;
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      const size_t at = in.find('\x82');
      if (at != std::string::npos && in.size() >= at + 4) {
        mid[0] = static_cast<unsigned char>(in[at + 2]);
        mid[1] = static_cast<unsigned char>(in[at + 3]);
        break;
      }
    }
    const std::string answers = test::raw::packet(0x20, std::string("\0\0\0", 3)) +
                                test::raw::packet(0x90, std::string(reinterpret_cast<char *>(mid), 2) +
                                                            std::string("\0\x01", 2));
    if (fd >= 0) {
      test::raw::send_all(fd, answers);
      // Gone once the client has read the answers.
      std::this_thread::sleep_for(100ms);
      close(fd);
    }
    close(listener);
    unlink(path.c_str());
    hung_up.set_value();
  });
  Witness &owner = *new Witness;
  Link &link = *new Link(path, "kivipc-link-sigpipe", owner);
  link.start();
  const int connected = link.wait_connected(Clock::now() + 5s);
  hung_up.get_future().wait();
  broker.join();
  ASSERT_EQ(connected, 0) << link.why();
  // libmosquitto ignores SIGPIPE for the whole process as it makes a
  // client; a program may set it back afterwards, as this one does.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  sigset_t pipe, mask;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr), 0);
  auto v = std::make_shared<kiv::Value>();
  v->bytes = "to a broker that has gone";
  const int rc = link.publish("kivipc/state/T.sigpipe", v, Clock::now() + 2s);
  EXPECT_TRUE(rc == -ECONNRESET || rc == -ENOTCONN) << rc;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigaction(SIGPIPE, &old, nullptr);
  rmdir(dir);
}

namespace {

// The links' threads of this process, by their name.
std::set<std::string> link_threads() { return test::tasks_named("kivipc-link"); }

// KIVIPC_BROKER_BRIEF set while a link is made, as the command sets it.
struct Brief {
  Brief() { setenv("KIVIPC_BROKER_BRIEF", "1", 1); }
  ~Brief() { unsetenv("KIVIPC_BROKER_BRIEF"); }
};

// A brief process's link to `socket`, started and connected; like every
// link of these tests it outlives the test, as the process's own would.
Link &brief_link(const std::string &socket, const char *name, Witness &owner) {
  Link *made;
  {
    Brief brief;
    made = new Link(socket, name, owner);
  }
  made->start();
  EXPECT_EQ(made->wait_connected(Clock::now() + 5s), 0) << made->why();
  return *made;
}

}  // namespace

// A brief process's link makes no thread for a connect, a publication and
// a close: making one, and ending a process that has two, cost a command
// more than its hand-offs did.
TEST(BrokerLink, ABriefProcessPublishesWithNoThreadOfItsLink) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  const std::set<std::string> earlier = link_threads();
  Witness &owner = *new Witness;
  Link &link = brief_link(broker.socket(), "kivipc-link-brief", owner);
  ASSERT_TRUE(link.connected()) << link.why();
  auto v = std::make_shared<kiv::Value>();
  v->bytes = "one value";
  ASSERT_EQ(link.publish("kivipc/state/T.brief", v, Clock::now() + 5s), 0);
  // Left alone past the grace: still no thread.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(link_threads(), earlier);
  link.close(Clock::now() + 2s, true);
  EXPECT_EQ(link_threads(), earlier);
  std::lock_guard<std::mutex> lock(owner.mu);
  EXPECT_EQ(owner.lost_on.size(), 1u);
}

// What a brief process's link is wanted for makes its thread: a
// subscription is answered on it; and a connection lost while nobody read
// is found by the next call, whose failure hands the reconnect to it.
TEST(BrokerLink, ABriefProcessMakesItsThreadWhenWanted) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  const std::set<std::string> earlier = link_threads();
  Witness &owner = *new Witness;
  Link &link = brief_link(broker.socket(), "kivipc-link-brief-wanted", owner);
  ASSERT_TRUE(link.connected()) << link.why();
  broker.crash();
  ASSERT_TRUE(broker.start());
  auto v = std::make_shared<kiv::Value>();
  v->bytes = "after the broker's restart";
  EXPECT_NE(link.publish("kivipc/state/T.wanted", v, Clock::now() + 2s), 0);
  EXPECT_TRUE(test::eventually([&] { return owner.connections() == 2; }))
      << "the link did not connect again";
  EXPECT_EQ(link_threads().size(), earlier.size() + 1);
  EXPECT_EQ(link.publish("kivipc/state/T.wanted", v, Clock::now() + 5s), 0);
  std::promise<int> subscribed;
  ASSERT_EQ(link.subscribe("kivipc/state/T.wanted",
                           [&](int rc) { subscribed.set_value(rc); }),
            0);
  auto answer = subscribed.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 0);
}

// Two callers wait at once, one of them running the loop: the second asks
// for the thread, the first lets the loop go to it, and both get their
// answers, from a broker that answers only once both wait.
TEST(BrokerLink, ASecondCallerWaitingHandsTheLoopToTheThread) {
  test::Broker broker;
  ASSERT_TRUE(broker.started());
  Witness &owner = *new Witness;
  Link &link = *new Link(broker.socket(), "kivipc-link-second", owner);
  link.start();
  ASSERT_EQ(link.wait_connected(Clock::now() + 5s), 0) << link.why();
  broker.pause();
  auto v = std::make_shared<kiv::Value>();
  v->bytes = "two callers";
  auto first = std::async(std::launch::async, [&] {
    return link.publish("kivipc/state/T.first", v, Clock::now() + 10s);
  });
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] {
    return link.publish("kivipc/state/T.second", v, Clock::now() + 10s);
  });
  std::this_thread::sleep_for(50ms);
  broker.resume();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  // The loop is the thread's now: a subscription is answered.
  std::promise<int> subscribed;
  ASSERT_EQ(link.subscribe("kivipc/state/T.first",
                           [&](int rc) { subscribed.set_value(rc); }),
            0);
  auto answer = subscribed.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 0);
}
