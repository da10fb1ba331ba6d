// Mesh WAN channel's own rule: the plain common record, published as given
// and read back through a listener. What it shares with the other channels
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

class meshwan : public test::LibraryTest {
 protected:
  void TearDown() override {
    ozsync_listen_stop_meshwan(lis);
    test::LibraryTest::TearDown();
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
    fresh();
    EXPECT_EQ(ozsync_notify_meshwan(pub, c.state, c.ds, c.us), 0);
    kivipc_flush();
    ASSERT_EQ(calls.take().size(), 1u);
    EXPECT_EQ(buffer.common.sync_state, c.state);
    EXPECT_EQ(buffer.common.sync_rate_ds, c.ds);
    EXPECT_EQ(buffer.common.sync_rate_us, c.us);
    EXPECT_EQ(ring_lines(),
              (Strings{c.line, std::string("meshwan sync event! receiver mesh-lis, state ") +
                                   ozsync_state2str(c.state)}));
    EXPECT_TRUE(error_messages().empty());
  }
}

}  // namespace
