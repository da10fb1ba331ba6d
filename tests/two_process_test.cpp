// The state service across processes: records published by one process
// reach listeners in another through a private broker started per test.
#include <gtest/gtest.h>

#include <ozsync/ozsync.h>
#include <kivipc.h>
#include <kivtest.h>

#include <memory>
#include <string>

#include "broker_support.h"
#include "peer.h"

namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::Heard;
using test::Peer;
using test::UseBroker;

void heard(sync_types type, void *record, void *context) {
  static_cast<Heard *>(context)->add(peer::describe(type, record));
}

// An endpoint of this process listening to one channel into its own buffer.
class Listener {
 public:
  Listener(std::string_view channel, Heard &heard_into)
      : channel_(channel), h_(kivipc_create("two-process listener")) {
    EXPECT_NE(h_, nullptr);
    EXPECT_EQ(peer::listen(channel_, h_, buf_, heard, &heard_into), 0)
        << channel_;
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  // Stopping releases the strings of the buffer; destroying alone would not.
  ~Listener() {
    peer::stop(channel_, h_);
    kivipc_destroy(h_);
  }

 private:
  std::string channel_;
  kivipc_handle h_;
  peer::Buffer buf_{};
};

int notify_from_peer(std::string_view channel, unsigned seed) {
  return test::run(
      test::peer_command({"notify", std::string(channel), std::to_string(seed)}));
}

class TwoProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker.started()); }
  void TearDown() override { kivipc_flush(); }

  Broker broker;
  UseBroker use{broker.socket()};
};

TEST_F(TwoProcess, EveryChannelsRecordCrosses) {
  for (std::string_view channel : peer::kChannels) {
    SCOPED_TRACE(std::string(channel));
    Heard h;
    Listener listener(channel, h);
    ASSERT_EQ(notify_from_peer(channel, 11), 0);
    EXPECT_TRUE(h.wait_for_line(peer::expected(channel, 11)));
    EXPECT_EQ(h.lines(), std::vector<std::string>{peer::expected(channel, 11)});
  }
}

TEST_F(TwoProcess, PublisherThatLeavesAtOnceIsHeardAndLaterListenersGetIt) {
  Heard early;
  Listener listener("dsl", early);
  // The peer exits without destroying its endpoint right after publishing.
  ASSERT_EQ(notify_from_peer("dsl", 7), 0);
  EXPECT_TRUE(early.wait_for_line(peer::expected("dsl", 7)));

  // Started after the publisher is gone, in this process and in another.
  Heard late;
  Listener late_listener("dsl", late);
  EXPECT_TRUE(late.wait_for_line(peer::expected("dsl", 7)));
  Peer other({"listen", "dsl", "1", "10000"});
  EXPECT_EQ(other.line(), "ready");
  EXPECT_EQ(other.line(), peer::expected("dsl", 7));
  EXPECT_EQ(other.wait(), 0);
}

TEST_F(TwoProcess, BrokerRestartKeepsStatesAndRestoresSubscriptions) {
  Heard h;
  Listener listener("dsl", h);
  kivipc_handle publisher = kivipc_create("restart publisher");
  ASSERT_NE(publisher, nullptr);
  ASSERT_EQ(notify_from_peer("fiber", 3), 0);
  ASSERT_EQ(peer::notify("dsl", publisher, 1), 0);
  ASSERT_TRUE(h.wait_for_line(peer::expected("dsl", 1)));

  ASSERT_TRUE(broker.stop());
  EXPECT_LT(peer::notify("dsl", publisher, 2), 0) << "published to no broker";
  ASSERT_TRUE(broker.start());

  // Another process publishes at once; this one's publisher is back once
  // its endpoint has reconnected.
  ASSERT_EQ(notify_from_peer("dsl", 4), 0);
  EXPECT_TRUE(h.wait_for_line(peer::expected("dsl", 4)))
      << "the subscription was not restored";
  int rc = -1;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       rc != 0 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    rc = peer::notify("dsl", publisher, 5);
  EXPECT_EQ(rc, 0) << "the publisher did not reconnect";
  EXPECT_TRUE(h.wait_for_line(peer::expected("dsl", 5)));
  kivipc_destroy(publisher);

  // Published before the restart, still there after it.
  Peer late({"listen", "fiber", "1", "10000"});
  EXPECT_EQ(late.line(), "ready");
  EXPECT_EQ(late.line(), peer::expected("fiber", 3));
}

TEST_F(TwoProcess, KilledListenerDoesNotDisturbThePublisher) {
  Peer doomed({"listen", "wifi", "1000", "60000"});
  ASSERT_EQ(doomed.line(), "ready");
  kivipc_handle publisher = kivipc_create("steady publisher");
  ASSERT_NE(publisher, nullptr);
  for (unsigned seed = 0; seed < 5; ++seed)
    ASSERT_EQ(peer::notify("wifi", publisher, seed), 0);
  doomed.kill_now();

  Heard h;
  Listener listener("wifi", h);
  for (unsigned seed = 5; seed < 50; ++seed)
    ASSERT_EQ(peer::notify("wifi", publisher, seed), 0) << seed;
  EXPECT_TRUE(h.wait_for_line(peer::expected("wifi", 49)));
  kivipc_destroy(publisher);
}

TEST_F(TwoProcess, RegistrationRacingAPublicationEndsWithTheLatestValue) {
  for (unsigned round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = test::spawn(
        test::peer_command({"notify", "mobile", std::to_string(round)}));
    ASSERT_GT(pid, 0);
    Heard h;
    Listener listener("mobile", h);
    ASSERT_EQ(test::wait_exit(pid), 0);
    // Whichever came first at the broker, the registration learns the
    // publication, live or retained; the last thing heard is the latest.
    EXPECT_TRUE(h.wait([&](const std::vector<std::string> &ls) {
      return !ls.empty() && ls.back() == peer::expected("mobile", round);
    })) << (h.lines().empty() ? "nothing" : h.lines().back());
  }
}

}  // namespace
