// The DSL channel's own rules: publication from the 64-bit input record
// under the showtime rule, and the standard names. What it shares with the
// other channels is tested in channel_contract_test.cpp.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

using test::error_messages;
using test::fresh;
using test::ring_lines;
using Strings = std::vector<std::string>;

// The input record is public: one layout on every target.
static_assert(sizeof(ozsync_dsl_info) == 48);
static_assert(offsetof(ozsync_dsl_info, standard) == 4);
static_assert(offsetof(ozsync_dsl_info, phy_rate_us) == 16);
static_assert(offsetof(ozsync_dsl_info, phy_rate_ds) == 24);
static_assert(offsetof(ozsync_dsl_info, rate_us) == 32);
static_assert(offsetof(ozsync_dsl_info, rate_ds) == 40);

constexpr uint64_t k2to32 = uint64_t{1} << 32;

ozsync_dsl_info input(int32_t standard) {
  ozsync_dsl_info in{};
  in.standard = standard;
  in.rate_ds = 1;
  in.rate_us = 2;
  in.phy_rate_ds = 3;
  in.phy_rate_us = 4;
  return in;
}

// Named by the channel word, as its tests are selected by it.
class dsl : public test::ListenerFixture<dsl_sync, ozsync_listen_dsl, ozsync_listen_stop_dsl> {
 protected:
  dsl() : ListenerFixture("dsl") {}
};

TEST_F(dsl, PublishesTheInputWithRatesCutTo32Bits) {
  listen();
  ozsync_dsl_info in = input(2);
  // Neither the version nor the unnamed bytes are read.
  in.version = 77;
  memset(in.reserved, 0xff, sizeof in.reserved);
  in.rate_ds = k2to32 + 5;
  in.rate_us = 3 * k2to32 + 6;
  in.phy_rate_ds = k2to32 + 200;
  in.phy_rate_us = UINT64_MAX - UINT32_MAX + 100;
  EXPECT_EQ(ozsync_notify_dsl(tx, SYNC_SHOWTIME, &in), 0);
  kivipc_flush();

  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(buffer.common.sync_state, SYNC_SHOWTIME);
  EXPECT_EQ(buffer.common.sync_rate_ds, 5u);
  EXPECT_EQ(buffer.common.sync_rate_us, 6u);
  EXPECT_EQ(buffer.dsl_standard, 2);
  EXPECT_EQ(buffer.phy_rate_us, 100u);
  EXPECT_EQ(buffer.phy_rate_ds, 200u);
  EXPECT_EQ(ring_lines(), (Strings{"dsl sync notify! sender dsl-tx, state showtime, standard "
                                   "DSL_VDSL, ds 5, us 6, phy ds 200, phy us 100",
                                   "dsl sync event! receiver dsl-rx, state showtime"}));
  EXPECT_TRUE(error_messages().empty());
}

TEST_F(dsl, ShowtimeNeedsAStandardAndStatesOutside0To7AreNeverPublished) {
  struct Case {
    ozsync_state state;
    int32_t standard;
    const char *state_text, *standard_text;
    bool published;
  };
  const Case cases[] = {
      {SYNC_SHOWTIME, 0, "showtime", "DSL_UNKNOWN", false},
      {SYNC_SHOWTIME, 2, "showtime", "DSL_VDSL", true},
      {SYNC_SHOWTIME, 5, "showtime", "DSL_INVALID", true},  // a fiber standard
      {SYNC_SHOWTIME, -1, "showtime", "DSL_INVALID", true},
      {SYNC_UNKNOWN, 0, "unknown", "DSL_UNKNOWN", true},
      {SYNC_OFF, 0, "off", "DSL_UNKNOWN", true},
      {SYNC_TRAINING, 0, "training", "DSL_UNKNOWN", true},
      {SYNC_NO_SYNC, 0, "no_sync", "DSL_UNKNOWN", true},
      {SYNC_BAD_CABLE, 0, "bad_cable", "DSL_UNKNOWN", true},
      {8, 1, "", "DSL_ADSL", false},
      {-1, 1, "", "DSL_ADSL", false},
      {8, 0, "", "DSL_UNKNOWN", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << "/" << c.standard);
    fresh();
    ozsync_dsl_info in = input(c.standard);
    int r = ozsync_notify_dsl(tx, c.state, &in);
    std::string s = c.state_text, st = c.standard_text;
    if (c.published) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 1u);
      EXPECT_EQ(ring_lines(), Strings{"dsl sync notify! sender dsl-tx, state " + s + ", standard " +
                                      st + ", ds 1, us 2, phy ds 3, phy us 4"});
      EXPECT_TRUE(error_messages().empty());
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
      Strings line{"ozsync dsl ERROR: inconsistent sync_state: " + s + " and standard: " + st +
                   ", sender: dsl-tx"};
      EXPECT_EQ(error_messages(), line);
      EXPECT_EQ(ring_lines(), line);
    }
  }
}

TEST_F(dsl, StandardNames) {
  const std::pair<int32_t, const char *> cases[] = {
      {0, "DSL_UNKNOWN"}, {1, "DSL_ADSL"},    {2, "DSL_VDSL"},     {3, "DSL_GFAST"},
      {4, "DSL_INVALID"}, {6, "DSL_INVALID"}, {-1, "DSL_INVALID"}, {INT32_MIN, "DSL_INVALID"},
  };
  for (const auto &[value, text] : cases)
    EXPECT_STREQ(ozsync_dsl_standard2str(value), text) << value;
}
}  // namespace
