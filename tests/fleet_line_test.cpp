// The lines `ozsync fleet` prints: whatever bytes a device name, a state
// name or a record holds, a JSON line is valid JSON (bytes that are not
// UTF-8 become U+FFFD) and a text line cannot be misread.
#include <gtest/gtest.h>

#include <string>

#include <ozsync/ozsync.h>

#include "tools/fleet_line.h"

namespace {

// Whether `s` is UTF-8 with no control byte: what a JSON line may hold raw.
bool clean_utf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (len == 0 || (len == 1 && c < 0x20) || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

TEST(FleetLine, EveryJsonLineIsCleanWhateverTheNamesHold) {
  struct Case {
    std::string device, state, payload;
    std::string want;  // in the line
  };
  const Case cases[] = {
      {"dev\xff\xfe", "STATE_DSL_SYNC_STATE", "", "\"device\":\"dev\\ufffd\\ufffd\""},
      {"caf\xc3\xa9", "STATE_DSL_SYNC_STATE", "", "\"device\":\"caf\xc3\xa9\""},
      {"a\"b\\c", "STATE_DSL_SYNC_STATE", "", "\"device\":\"a\\\"b\\\\c\""},
      {"d\x01", "STATE_DSL_SYNC_STATE", "", "\"device\":\"d\\u0001\""},
      // An overlong '/' and a lone continuation byte.
      {"d", "STATE_\xc0\xaf\x80", "x", "\"state\":\"STATE_\\ufffd\\ufffd\\ufffd\""},
      {"d", "STATE_\xc0\xaf\x80", "x", "\"problem\":\"not a channel's record\""},
      {"d", "STATE_DSL_SYNC_STATE", "\xff\xff", "\"problem\":\"undecodable\",\"bytes\":2"},
      {"d", "STATE_DSL_SYNC_STATE", "", "\"problem\":\"no value\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    const std::string line = ozcli::format_value(c.device, c.state, c.payload.data(),
                                                 c.payload.size(), true, true, true);
    EXPECT_TRUE(clean_utf8(line)) << line;
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }
}

TEST(FleetLine, ARecordIsDecodedAndNamesAreQuotedOnlyWhenNeeded) {
  mobile_sync record{};
  record.common.sync_state = SYNC_SHOWTIME;
  record.rat = 7;
  char bytes[256];
  const int len = config_struct2buf(&record, bytes, sizeof bytes, OZSYNC_STATES_struct,
                                    OZSYNC_STATES_mobile_sync_struct);
  ASSERT_GT(len, 0);
  const size_t n = static_cast<size_t>(len);
  const std::string json =
      ozcli::format_value("device-0001", "STATE_MOBILE_SYNC_STATE", bytes, n, false, true, true);
  EXPECT_TRUE(clean_utf8(json)) << json;
  EXPECT_NE(json.find("\"retained\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"arrived\":\"20"), std::string::npos) << json;
  EXPECT_NE(json.find("\"sync_state\""), std::string::npos) << json;

  const std::string plain =
      ozcli::format_value("device-0001", "STATE_MOBILE_SYNC_STATE", bytes, n, true, false, false);
  EXPECT_EQ(plain.rfind("device-0001 STATE_MOBILE_SYNC_STATE ", 0), 0u) << plain;
  const std::string quoted =
      ozcli::format_value("two words\xff", "STATE_MOBILE_SYNC_STATE", bytes, n, true, false, true);
  EXPECT_EQ(quoted.rfind("retained \"two words\\ufffd\" STATE_MOBILE_SYNC_STATE ", 0), 0u)
      << quoted;
}

}  // namespace
