// Mesh WAN channel: the plain common record, published as given, and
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

class meshwan : public test::LibraryTest {
 protected:
  void TearDown() override {
    ozsync_listen_stop_meshwan(lis);
    test::LibraryTest::TearDown();
  }
  static void restart() {
    kivipc_flush();
    kivtest_reset();
    kivtest_capture(1);
    shringbuf_clear("ozsync");
  }

  test::Endpoint pub{"mesh-pub"}, lis{"mesh-lis"};
  meshwan_sync buffer{};
  test::Calls calls;
};

TEST_F(meshwan, PublishesTheArgumentsAsTheyAre) {
  struct Case {
    ozsync_state state;
    uint32_t ds, us;
    const char *line;
  };
  const Case cases[] = {
      {SYNC_SHOWTIME, 1000, 200,
       "meshwan sync notify! sender mesh-pub, state showtime, ds 1000, us 200"},
      // No state is refused; one without a name is logged with an empty one.
      {8, 4294967295, 4294967295,
       "meshwan sync notify! sender mesh-pub, state , ds 4294967295, us 4294967295"},
      {-1, 0, 0, "meshwan sync notify! sender mesh-pub, state , ds 0, us 0"},
  };
  ASSERT_EQ(ozsync_listen_meshwan(lis, &buffer, test::Calls::callback, &calls), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    restart();
    EXPECT_EQ(ozsync_notify_meshwan(pub, c.state, c.ds, c.us), 0);
    kivipc_flush();
    auto got = calls.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, sync_type_meshwan);
    EXPECT_EQ(got[0].record, &buffer);
    EXPECT_EQ(buffer.common.sync_state, c.state);
    EXPECT_EQ(buffer.common.sync_rate_ds, c.ds);
    EXPECT_EQ(buffer.common.sync_rate_us, c.us);
    EXPECT_EQ(ring_lines(),
              (Strings{c.line, std::string("meshwan sync event! receiver mesh-lis, state ") +
                                   ozsync_state2str(c.state)}));
    EXPECT_TRUE(error_messages().empty());
  }
}

TEST_F(meshwan, PublishFailures) {
  enum Fault { kRecord, kEncode, kStateSet };
  struct Case {
    const char *what;
    Fault fault;
    int result;
    unsigned long sets;
    Strings lines, errors;
  };
  const std::string sent =
      "meshwan sync notify! sender mesh-pub, state no_sync, ds 1, us 2";
  const Case cases[] = {
      {"no record", kRecord, -1, 0,
       {"meshwan sync notify failed: no record"},
       {"meshwan sync notify failed: no record"}},
      {"cannot be encoded", kEncode, -1, 0, {sent}, {}},
      {"the host refuses", kStateSet, -EIO, 1, {sent}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    switch (c.fault) {
      case kRecord: kivtest_fail(KIVTEST_ALLOC, 1, 0, 0); break;
      case kEncode: kivtest_fail(KIVTEST_ENCODE, 1, -ENOSPC, 0); break;
      case kStateSet: kivtest_fail(KIVTEST_STATE_SET, 1, -EIO, 0); break;
    }
    EXPECT_EQ(ozsync_notify_meshwan(pub, SYNC_NO_SYNC, 1, 2), c.result);
    EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), c.sets);
    EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), 0u) << "no transient endpoint";
    EXPECT_EQ(ring_lines(), c.lines);
    EXPECT_EQ(error_messages(), c.errors);
  }
}

TEST_F(meshwan, ListenerLifecycle) {
  memset(&buffer, 0xab, sizeof buffer);
  ASSERT_EQ(ozsync_listen_meshwan(lis, &buffer, test::Calls::callback, &calls), 0);
  meshwan_sync zero = {};
  EXPECT_EQ(memcmp(&buffer, &zero, sizeof buffer), 0) << "cleared by listen";

  // A second listener on the endpoint is refused, its buffer cleared too.
  meshwan_sync second;
  memset(&second, 0xab, sizeof second);
  test::Calls other;
  EXPECT_EQ(ozsync_listen_meshwan(lis, &second, test::Calls::callback, &other), -1);
  EXPECT_EQ(memcmp(&second, &zero, sizeof second), 0);

  ASSERT_EQ(ozsync_notify_meshwan(pub, SYNC_SHOWTIME, 10, 20), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_TRUE(other.take().empty());
  EXPECT_EQ(buffer.common.sync_rate_us, 20u);

  EXPECT_EQ(ozsync_listen_stop_meshwan(lis), 0);
  ASSERT_EQ(ozsync_notify_meshwan(pub, SYNC_OFF, 0, 0), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
  EXPECT_EQ(ozsync_listen_stop_meshwan(lis), 0) << "nothing to stop";

  EXPECT_EQ(ring_lines(),
            (Strings{"meshwan start listen for endpoint mesh-lis",
                     "only one ozsync_listen_meshwan per endpoint (old mesh-lis, "
                     "new mesh-lis)",
                     "meshwan listen failed for endpoint mesh-lis",
                     "meshwan sync notify! sender mesh-pub, state showtime, ds 10, us 20",
                     "meshwan sync event! receiver mesh-lis, state showtime",
                     "meshwan stop listen for endpoint mesh-lis",
                     "meshwan sync notify! sender mesh-pub, state off, ds 0, us 0",
                     "meshwan stop listen for endpoint mesh-lis"}));
  EXPECT_EQ(error_messages(),
            (Strings{"only one ozsync_listen_meshwan per endpoint (old mesh-lis, "
                     "new mesh-lis)",
                     "meshwan listen failed for endpoint mesh-lis"}));
}

TEST_F(meshwan, WithoutABufferTheCallbackGetsTheListenersStorage) {
  ASSERT_EQ(ozsync_listen_meshwan(lis, nullptr, test::Calls::callback, &calls), 0);
  ASSERT_EQ(ozsync_notify_meshwan(pub, SYNC_BAD_CABLE, 3, 4), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, sync_type_meshwan);
  EXPECT_NE(got[0].record, nullptr);
  EXPECT_EQ(got[0].common.sync_state, SYNC_BAD_CABLE);
  EXPECT_EQ(got[0].common.sync_rate_ds, 3u);
  EXPECT_EQ(got[0].common.sync_rate_us, 4u);
  EXPECT_EQ(ozsync_listen_stop_meshwan(lis), 0);
}

}  // namespace
