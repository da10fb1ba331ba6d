// The fiber channel's own rules: publication from the versioned 64-bit
// input record under the showtime rule, and the standard names. What it
// shares with the other channels is tested in channel_contract_test.cpp.
#include <cstddef>
#include <cstdlib>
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
static_assert(offsetof(ozsync_fiber_info, standard) == 4);
static_assert(offsetof(ozsync_fiber_info, rate_us) == 8);
static_assert(offsetof(ozsync_fiber_info, rate_ds) == 16);
static_assert(offsetof(ozsync_fiber_info, max_frame_size) == 24);
// What a publisher of a record older than version 2 hands over.
constexpr size_t kVersion1Size = 24;

constexpr uint64_t k2to32 = uint64_t{1} << 32;

ozsync_fiber_info input(int32_t standard, int32_t version = 2) {
  ozsync_fiber_info in{};
  in.version = version;
  in.standard = standard;
  in.rate_ds = 1;
  in.rate_us = 2;
  in.max_frame_size = 600;
  return in;
}

// Named by the channel word, as its tests are selected by it.
class fiber : public test::ListenerFixture<fiber_sync, ozsync_listen_fiber, ozsync_listen_stop_fiber> {
 protected:
  fiber() : ListenerFixture("fiber") {}
};

TEST_F(fiber, PublishesTheInputWithRatesCutTo32Bits) {
  listen();
  ozsync_fiber_info in = input(5);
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
    ozsync_fiber_info in = input(4, c.version);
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
  ozsync_fiber_info full = input(4, 1);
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
  struct Case {
    ozsync_state state;
    int32_t standard;
    const char *state_text, *standard_text;
    bool published;
  };
  const Case cases[] = {
      {SYNC_SHOWTIME, 0, "showtime", "FIBER_UNKNOWN", false},
      {SYNC_SHOWTIME, 6, "showtime", "FIBER_XGSPON", true},
      {SYNC_SHOWTIME, 1, "showtime", "FIBER_INVALID", true},  // a DSL standard
      {SYNC_SHOWTIME, -1, "showtime", "FIBER_INVALID", true},
      {SYNC_UNKNOWN, 0, "unknown", "FIBER_UNKNOWN", true},
      {SYNC_OFF, 0, "off", "FIBER_UNKNOWN", true},
      {SYNC_PROVISIONING, 0, "provisioning", "FIBER_UNKNOWN", true},
      {SYNC_NO_SYNC, 0, "no_sync", "FIBER_UNKNOWN", true},
      {SYNC_BAD_CABLE, 0, "bad_cable", "FIBER_UNKNOWN", true},
      {8, 4, "", "FIBER_AON", false},
      {-1, 4, "", "FIBER_AON", false},
      {INT32_MIN, 0, "", "FIBER_UNKNOWN", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << "/" << c.standard);
    fresh();
    ozsync_fiber_info in = input(c.standard);
    int r = ozsync_notify_fiber(tx, c.state, &in);
    std::string s = c.state_text, st = c.standard_text;
    if (c.published) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 1u);
      EXPECT_EQ(ring_lines(), Strings{"fiber sync notify! sender fiber-tx, state " + s +
                                      ", standard " + st + ", ds 1, us 2"});
      EXPECT_TRUE(error_messages().empty());
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
      Strings line{"ozsync fiber ERROR: inconsistent sync_state " + s + " and standard " + st +
                   ", sender fiber-tx"};
      EXPECT_EQ(error_messages(), line);
      EXPECT_EQ(ring_lines(), line);
    }
  }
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
