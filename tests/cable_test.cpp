// Cable channel: plain arguments, the initialisation state's copy, and
// listeners fed by the channel's own publications.
//
// The host keeps the last value of a state and hands it to every new
// registration; CTest runs each case in a process of its own, so no case
// sees another's publications.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

using test::error_messages;
using test::ring_lines;
using Strings = std::vector<std::string>;

class cable : public test::LibraryTest {
 protected:
  void TearDown() override {
    ozsync_listen_stop_cable(lis);
    test::LibraryTest::TearDown();
  }
  // Listens on lis into buffer, then starts the logs afresh.
  void listen() {
    ASSERT_EQ(ozsync_listen_cable(lis, &buffer, test::Calls::callback, &calls), 0);
    restart();
  }
  static void restart() {
    kivipc_flush();
    kivtest_reset();
    kivtest_capture(1);
    shringbuf_clear("ozsync");
  }

  test::Endpoint pub{"cable-pub"}, lis{"cable-lis"};
  cable_sync buffer{};
  test::Calls calls;
};

TEST_F(cable, PublishesTheArgumentsAsTheyAre) {
  struct Case {
    ozsync_state state;
    unsigned long ds, us, pktlen;
    const char *initstate;
    const char *line;
  };
  const Case cases[] = {
      {SYNC_SHOWTIME, 800, 200, 150, "operational",
       "cable sync notify! sender cable-pub, state showtime, ds 800, us 200, "
       "pktlen 150, initstate operational"},
      // An empty state is published and printed empty.
      {SYNC_SENSING, 0, 0, 0, "",
       "cable sync notify! sender cable-pub, state sensing, ds 0, us 0, "
       "pktlen 0, initstate "},
      // No state is refused; one without a name is logged with an empty one.
      {8, 4294967295, 4294967295, 4294967295, "ranging",
       "cable sync notify! sender cable-pub, state , ds 4294967295, "
       "us 4294967295, pktlen 4294967295, initstate ranging"},
      {-1, 1, 2, 3, "x",
       "cable sync notify! sender cable-pub, state , ds 1, us 2, pktlen 3, "
       "initstate x"},
  };
  listen();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // The record owns a copy: freeing the caller's string is an ASan error.
    std::string caller = c.initstate;
    EXPECT_EQ(ozsync_notify_cable(pub, c.state, c.ds, c.us, c.pktlen, caller.c_str()), 0);
    caller.assign("changed by the caller");
    kivipc_flush();

    auto got = calls.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, sync_type_cable);
    EXPECT_EQ(got[0].record, &buffer);
    EXPECT_EQ(buffer.common.sync_state, c.state);
    EXPECT_EQ(buffer.common.sync_rate_ds, c.ds);
    EXPECT_EQ(buffer.common.sync_rate_us, c.us);
    EXPECT_EQ(buffer.extended_packet_length, c.pktlen);
    ASSERT_NE(buffer.initstate, nullptr);
    EXPECT_STREQ(buffer.initstate, c.initstate);
    EXPECT_EQ(ring_lines(),
              (Strings{c.line, std::string("cable sync event! receiver cable-lis, state ") +
                                   ozsync_state2str(c.state)}));
    EXPECT_TRUE(error_messages().empty());
    shringbuf_clear("ozsync");
  }
}

TEST_F(cable, PublishFailures) {
  enum Fault { kNone, kRecord, kEncode, kStateSet };
  struct Case {
    const char *what;
    Fault fault;
    const char *initstate;
    int result;
    unsigned long sets;
    Strings lines, errors;
  };
  const std::string sent =
      "cable sync notify! sender cable-pub, state off, ds 1, us 2, pktlen 3, "
      "initstate up";
  const Case cases[] = {
      {"no initialisation state", kNone, nullptr, -1, 0,
       {"cable sync notify failed: no initialisation state"},
       {"cable sync notify failed: no initialisation state"}},
      {"no record", kRecord, "up", -1, 0,
       {"cable sync notify failed: no record"},
       {"cable sync notify failed: no record"}},
      {"cannot be encoded", kEncode, "up", -1, 0, {sent}, {}},
      {"the host refuses", kStateSet, "up", -EIO, 1, {sent}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    switch (c.fault) {
      case kNone: break;
      case kRecord: kivtest_fail(KIVTEST_ALLOC, 1, 0, 0); break;
      case kEncode: kivtest_fail(KIVTEST_ENCODE, 1, -ENOSPC, 0); break;
      case kStateSet: kivtest_fail(KIVTEST_STATE_SET, 1, -EIO, 0); break;
    }
    EXPECT_EQ(ozsync_notify_cable(pub, SYNC_OFF, 1, 2, 3, c.initstate), c.result);
    EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), c.sets);
    EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), 0u) << "no transient endpoint";
    EXPECT_EQ(ring_lines(), c.lines);
    EXPECT_EQ(error_messages(), c.errors);
  }
}

// A state that cannot be copied is published as null, and the line shows
// what was published.
TEST_F(cable, AStateThatCannotBeCopiedIsPublishedAsNull) {
  listen();
  unsigned long before = kivtest_calls(KIVTEST_ALLOC);
  cable_sync_free(cable_sync_getcfg());
  kivtest_fail(KIVTEST_ALLOC, kivtest_calls(KIVTEST_ALLOC) - before + 1, 0, 0);
  EXPECT_EQ(ozsync_notify_cable(pub, SYNC_SHOWTIME, 1, 2, 3, "up"), 0);
  kivipc_flush();
  ASSERT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(buffer.initstate, nullptr);
  EXPECT_EQ(buffer.extended_packet_length, 3u);
  EXPECT_EQ(ring_lines().front(),
            "cable sync notify! sender cable-pub, state showtime, ds 1, us 2, "
            "pktlen 3, initstate (null)");
}

TEST_F(cable, ListenerLifecycle) {
  memset(&buffer, 0xab, sizeof buffer);
  ASSERT_EQ(ozsync_listen_cable(lis, &buffer, test::Calls::callback, &calls), 0);
  cable_sync zero = {};
  EXPECT_EQ(memcmp(&buffer, &zero, sizeof buffer), 0) << "cleared by listen";

  // A second listener on the endpoint is refused, its buffer cleared too.
  cable_sync second;
  memset(&second, 0xab, sizeof second);
  test::Calls other;
  EXPECT_EQ(ozsync_listen_cable(lis, &second, test::Calls::callback, &other), -1);
  EXPECT_EQ(memcmp(&second, &zero, sizeof second), 0);

  ASSERT_EQ(ozsync_notify_cable(pub, SYNC_SHOWTIME, 800, 200, 150, "up"), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_TRUE(other.take().empty());
  EXPECT_STREQ(buffer.initstate, "up");

  // The stop releases the state the buffer holds; nothing arrives afterwards.
  EXPECT_EQ(ozsync_listen_stop_cable(lis), 0);
  EXPECT_EQ(buffer.initstate, nullptr);
  ASSERT_EQ(ozsync_notify_cable(pub, SYNC_OFF, 0, 0, 0, "down"), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
  EXPECT_EQ(ozsync_listen_stop_cable(lis), 0) << "nothing to stop";

  EXPECT_EQ(ring_lines(),
            (Strings{"cable start listen for endpoint cable-lis",
                     "only one ozsync_listen_cable per endpoint (old cable-lis, "
                     "new cable-lis)",
                     "cable listen failed for endpoint cable-lis",
                     "cable sync notify! sender cable-pub, state showtime, ds 800, "
                     "us 200, pktlen 150, initstate up",
                     "cable sync event! receiver cable-lis, state showtime",
                     "cable stop listen for endpoint cable-lis",
                     "cable sync notify! sender cable-pub, state off, ds 0, us 0, "
                     "pktlen 0, initstate down",
                     "cable stop listen for endpoint cable-lis"}));
  EXPECT_EQ(error_messages(),
            (Strings{"only one ozsync_listen_cable per endpoint (old cable-lis, "
                     "new cable-lis)",
                     "cable listen failed for endpoint cable-lis"}));
}

// Without a buffer the record lands in the listener's own storage; its
// string is released by the stop (LSan).
TEST_F(cable, WithoutABufferTheCallbackGetsTheListenersStorage) {
  ASSERT_EQ(ozsync_listen_cable(lis, nullptr, test::Calls::callback, &calls), 0);
  ASSERT_EQ(ozsync_notify_cable(pub, SYNC_TRAINING, 5, 6, 7, "ranging"), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, sync_type_cable);
  EXPECT_NE(got[0].record, nullptr);
  EXPECT_EQ(got[0].common.sync_state, SYNC_TRAINING);
  auto *r = static_cast<cable_sync *>(got[0].record);
  EXPECT_STREQ(r->initstate, "ranging");
  EXPECT_EQ(r->extended_packet_length, 7u);
  EXPECT_EQ(ozsync_listen_stop_cable(lis), 0);
}

}  // namespace
