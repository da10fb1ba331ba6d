// The fiber channel's own rules: publication from the versioned 64-bit
// input record under the showtime rule, and the standard names. What it
// shares with the other channels is tested in channel_contract_test.cpp.
#include <cstddef>
#include <cstdlib>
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
// layout_test.cpp. What a publisher of a record older than version 2 hands over.
constexpr size_t kVersion1Size = 24;

using test::k2to32;
using test::fiber_input;

// Named by the channel word, as its tests are selected by it.
class fiber : public test::ListenerFixture<fiber_sync, ozsync_listen_fiber, ozsync_listen_stop_fiber> {
 protected:
  fiber() : ListenerFixture("fiber") {}
};

TEST_F(fiber, PublishesTheInputWithRatesCutTo32Bits) {
  listen();
  ozsync_fiber_info in = fiber_input(5);
  in.rate_ds = k2to32 + 5;
  in.rate_us = UINT64_MAX - UINT32_MAX + 6;
  in.max_frame_size = 9000;
  EXPECT_EQ(ozsync_notify_fiber(tx, SYNC_SHOWTIME, &in), 0);
  kivipc_flush();

  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(buffer.common.sync_state, SYNC_SHOWTIME);
  EXPECT_EQ(buffer.common.sync_rate_ds, 5u);
  EXPECT_EQ(buffer.common.sync_rate_us, 6u);
  EXPECT_EQ(buffer.fiber_standard, 5);
  EXPECT_EQ(buffer.max_frame_size, 9000u);
  EXPECT_EQ(ring_lines(), (Strings{"fiber sync notify! sender fiber-tx, state showtime, standard "
                                   "FIBER_GPON, ds 5, us 6",
                                   "fiber sync event! receiver fiber-rx, state showtime"}));
  EXPECT_TRUE(error_messages().empty());
}

// Below version 2 the record carries no frame size and the default stands.
TEST_F(fiber, TheFrameSizeIsReadFromVersion2On) {
  listen();
  struct Case {
    int32_t version;
    uint32_t given, published;
  };
  const Case cases[] = {
      {1, 600, 1514}, {0, 600, 1514}, {-1, 600, 1514}, {INT32_MIN, 600, 1514},
      {2, 600, 600},  {2, 0, 0},      {3, 9000, 9000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    ozsync_fiber_info in = fiber_input(4, c.version);
    in.max_frame_size = c.given;
    ASSERT_EQ(ozsync_notify_fiber(tx, SYNC_SHOWTIME, &in), 0);
    kivipc_flush();
    EXPECT_EQ(calls.take().size(), 1u);
    EXPECT_EQ(buffer.max_frame_size, c.published);
  }
}

// An old publisher's record ends at byte 23; reading past it is caught by
// the address sanitizer.
TEST_F(fiber, AVersion1RecordIsNotReadPastItsEnd) {
  listen();
  ozsync_fiber_info full = fiber_input(4, 1);
  void *old = std::malloc(kVersion1Size);
  ASSERT_NE(old, nullptr);
  memcpy(old, &full, kVersion1Size);
  EXPECT_EQ(ozsync_notify_fiber(tx, SYNC_SHOWTIME, static_cast<const ozsync_fiber_info *>(old)), 0);
  std::free(old);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(buffer.max_frame_size, 1514u);
  EXPECT_EQ(buffer.common.sync_rate_ds, 1u);
}

TEST_F(fiber, ShowtimeNeedsAStandardAndStatesOutside0To7AreNeverPublished) {
  test::check_showtime_rule(
      tx, {[](kivipc_handle h, ozsync_state state, int32_t standard) {
             const ozsync_fiber_info in = fiber_input(standard);
             return ozsync_notify_fiber(h, state, &in);
           },
           ozsync_fiber_standard2str, 6, 1,
           [](const std::string &s, const std::string &st) {
             return "fiber sync notify! sender fiber-tx, state " + s + ", standard " + st +
                    ", ds 1, us 2";
           },
           [](const std::string &s, const std::string &st) {
             return "ozsync fiber ERROR: inconsistent sync_state " + s + " and standard " + st +
                    ", sender fiber-tx";
           }});
}

TEST_F(fiber, StandardNames) {
  const std::pair<int32_t, const char *> cases[] = {
      {0, "FIBER_UNKNOWN"}, {1, "FIBER_INVALID"},  {3, "FIBER_INVALID"},
      {4, "FIBER_AON"},     {5, "FIBER_GPON"},     {6, "FIBER_XGSPON"},
      {7, "FIBER_INVALID"}, {-1, "FIBER_INVALID"}, {INT32_MIN, "FIBER_INVALID"},
  };
  for (const auto &[value, text] : cases)
    EXPECT_STREQ(ozsync_fiber_standard2str(value), text) << value;
}

}  // namespace
