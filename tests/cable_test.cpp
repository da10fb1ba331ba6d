// Cable channel's own rules: plain arguments and the initialisation state's
// copy, read back through a listener. What it shares with the other channels
// is tested in channel_contract_test.cpp.
//
// The host keeps the last value of a state and hands it to every new
// registration; CTest runs each case in a process of its own, so no case
// sees another's publications.
#include <string>
#include <vector>

#include "support.h"

namespace {

using test::error_messages;
using test::fresh;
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
    fresh();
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

    ASSERT_EQ(calls.take().size(), 1u);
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

}  // namespace
