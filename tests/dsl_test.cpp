// The DSL channel's own rules: publication from the 64-bit input record
// under the showtime rule, and the standard names. What it shares with the
// other channels is tested in channel_contract_test.cpp.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "records.h"
#include "showtime_rule.h"
#include "support.h"

namespace {

using test::error_messages;
using test::ring_lines;
using Strings = std::vector<std::string>;

// The input record's layout, the same on every target, is pinned in
// layout_test.cpp.
using test::k2to32;
using test::dsl_input;

// Named by the channel word, as its tests are selected by it.
class dsl : public test::ListenerFixture<dsl_sync, ozsync_listen_dsl, ozsync_listen_stop_dsl> {
 protected:
  dsl() : ListenerFixture("dsl") {}
};

TEST_F(dsl, PublishesTheInputWithRatesCutTo32Bits) {
  listen();
  ozsync_dsl_info in = dsl_input(2);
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
  test::check_showtime_rule(
      tx, {[](kivipc_handle h, ozsync_state state, int32_t standard) {
             const ozsync_dsl_info in = dsl_input(standard);
             return ozsync_notify_dsl(h, state, &in);
           },
           ozsync_dsl_standard2str, 2, 5,
           [](const std::string &s, const std::string &st) {
             return "dsl sync notify! sender dsl-tx, state " + s + ", standard " + st +
                    ", ds 1, us 2, phy ds 3, phy us 4";
           },
           [](const std::string &s, const std::string &st) {
             return "ozsync dsl ERROR: inconsistent sync_state: " + s + " and standard: " + st +
                    ", sender: dsl-tx";
           }});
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
