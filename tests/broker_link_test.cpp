// The broker link's own contract, against a private broker: the events it
// hands its owner run with no lock of the link held, so that an owner may
// do there what a caller does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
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

// The threads of this process, by id.
std::set<std::string> tasks() {
  std::set<std::string> ids;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(task.path().filename());
  return ids;
}

// Voluntary switches of the given threads: each is a thread going to sleep,
// so each wakeup counts one.
unsigned long switches(const std::set<std::string> &threads) {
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
  const auto links = [] {
    std::set<std::string> found;
    for (const std::string &tid : tasks()) {
      std::string name;
      std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), name);
      if (name == "kivipc-link") found.insert(tid);
    }
    return found;
  };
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
  const unsigned long before = switches(loop);
  std::this_thread::sleep_for(4s);
  // Before this change the loop looked every second: 4 here.
  EXPECT_LE(switches(loop) - before, 1u)
      << "the loop woke with nothing due";
  // Past one and a half keepalives: still the same connection (the broker
  // drops a client silent that long), and the loop woke to ping (the
  // answer may come before it sleeps again).
  std::this_thread::sleep_for(7s);
  EXPECT_GE(switches(loop) - before, 1u) << "no keepalive was sent";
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
