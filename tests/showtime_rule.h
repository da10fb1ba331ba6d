// The showtime rule of the channels with a line standard (DSL and fiber):
// showtime needs a known standard, states outside 0 to 7 are never
// published, and every other state goes out whatever the standard. One
// table for both channels; each says how its records and lines look.
#pragma once

#include <string>
#include <vector>

#include "support.h"

namespace test {

struct LineChannel {
  // Publishes the channel's input (ds 1, us 2) with that standard.
  int (*notify)(kivipc_handle, ozsync_state, int32_t standard);
  const char *(*standard2str)(int32_t);
  int32_t known;    // one of the channel's standards
  int32_t foreign;  // one of the other channel's
  // The trace line of a publication, and the error line of a refusal.
  std::string (*notify_line)(const std::string &state, const std::string &standard);
  std::string (*refusal_line)(const std::string &state, const std::string &standard);
};

enum class Standard { kUnknown, kKnown, kForeign, kNegative };

struct RuleCase {
  ozsync_state state;
  Standard standard;
  bool published;
};

inline constexpr RuleCase kRuleCases[] = {
    {SYNC_SHOWTIME, Standard::kUnknown, false},
    {SYNC_SHOWTIME, Standard::kKnown, true},
    {SYNC_SHOWTIME, Standard::kForeign, true},  // not the channel's, but known
    {SYNC_SHOWTIME, Standard::kNegative, true},
    {SYNC_UNKNOWN, Standard::kUnknown, true},
    {SYNC_OFF, Standard::kUnknown, true},
    {SYNC_TRAINING, Standard::kUnknown, true},
    {SYNC_PROVISIONING, Standard::kUnknown, true},
    {SYNC_NO_SYNC, Standard::kUnknown, true},
    {SYNC_BAD_CABLE, Standard::kUnknown, true},
    {8, Standard::kKnown, false},
    {-1, Standard::kKnown, false},
    {8, Standard::kUnknown, false},
    {INT32_MIN, Standard::kUnknown, false},
};

// tx is the publisher the lines name.
inline void check_showtime_rule(kivipc_handle tx, const LineChannel &ch) {
  for (const RuleCase &c : kRuleCases) {
    const int32_t standard = c.standard == Standard::kKnown     ? ch.known
                             : c.standard == Standard::kForeign ? ch.foreign
                             : c.standard == Standard::kNegative ? -1
                                                                 : 0;
    SCOPED_TRACE(testing::Message() << c.state << "/" << standard);
    fresh();
    const int r = ch.notify(tx, c.state, standard);
    // Out of range states are named by nobody: the lines leave them blank.
    const std::string s = c.state >= SYNC_UNKNOWN && c.state <= SYNC_BAD_CABLE
                              ? ozsync_state2str(c.state)
                              : "";
    const std::string st = ch.standard2str(standard);
    if (c.published) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 1u);
      EXPECT_EQ(ring_lines(), std::vector<std::string>{ch.notify_line(s, st)});
      EXPECT_TRUE(error_messages().empty());
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
      const std::vector<std::string> line{ch.refusal_line(s, st)};
      EXPECT_EQ(error_messages(), line);
      EXPECT_EQ(ring_lines(), line);
    }
  }
}

}  // namespace test
