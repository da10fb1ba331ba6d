// The ozsync command's vocabulary: its lists of the values that have a name
// are copies, held here to the library's value-to-text functions, and every
// name reads back as its value.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "tools/format.h"
#include "tools/links.h"

namespace {

struct Table {
  const char *what;
  const ozcli::Names &names;
};

const Table kTables[] = {
    {"DSL standards", ozcli::kDslStandards},
    {"fiber standards", ozcli::kFiberStandards},
    {"operating modes", ozcli::kOpmodes},
    {"radio access technologies", ozcli::kRats},
};

bool listed(const ozcli::Names &names, int32_t value) {
  for (int32_t v : names.values)
    if (v == value) return true;
  return false;
}

// A value has a name of its own exactly when the library's function gives
// it another text than its fallback (what it gives the most negative
// value). The range covers every value the library names today with room
// beyond, and the ends of the type.
TEST(Format, EveryListHoldsExactlyTheValuesTheLibraryNames) {
  for (const Table &t : kTables) {
    SCOPED_TRACE(t.what);
    const std::string fallback = t.names.text(INT32_MIN);
    for (int32_t v = -300; v <= 1100; ++v)
      EXPECT_EQ(listed(t.names, v), fallback != t.names.text(v)) << v;
    EXPECT_FALSE(listed(t.names, INT32_MAX));
    EXPECT_EQ(t.names.text(INT32_MAX), fallback);
  }
}

// The sync state function reports any value without a name as a bug, so
// only its own range and the first value beyond it are asked.
TEST(Format, TheStatesAreTheHeadersEnumerators) {
  for (int32_t v = SYNC_UNKNOWN; v <= SYNC_BAD_CABLE; ++v) {
    EXPECT_TRUE(listed(ozcli::kStates, v)) << v;
    EXPECT_STRNE(ozsync_state2str(v), "") << v;
  }
  EXPECT_EQ(ozcli::kStates.values.size(), size_t{SYNC_BAD_CABLE - SYNC_UNKNOWN + 1});
  EXPECT_STREQ(ozsync_state2str(SYNC_BAD_CABLE + 1), "");
}

TEST(Format, EveryShortNameReadsBackAsItsValue) {
  std::vector<Table> all(std::begin(kTables), std::end(kTables));
  all.push_back({"sync states", ozcli::kStates});
  for (const Table &t : all) {
    SCOPED_TRACE(t.what);
    std::set<std::string> seen;
    for (int32_t v : t.names.values) {
      const std::string name = ozcli::short_name(t.names, v);
      EXPECT_TRUE(seen.insert(name).second) << "two values named " << name;
      EXPECT_EQ(ozcli::parse_value(t.names, name), v) << name;
      EXPECT_EQ(ozcli::parse_value(t.names, t.names.text(v)), v) << t.names.text(v);
    }
  }
}

}  // namespace

// The channels' state keys are the library's (ozsync/names.h): the command
// names each link's state by them and finds the link of a state by them.
namespace links {

TEST(StateKeys, EachLinksStateLeadsBackToIt) {
  for (const ozcli::Link &l : ozcli::links_of({})) {
    const std::string key = ozcli::state_key(l);
    SCOPED_TRACE(key);
    const std::optional<ozcli::Link> back = ozcli::link_of_state(key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->channel, l.channel);
    EXPECT_EQ(back->port, l.port);
  }
  // A port the library can publish but not listen for is still ATA's.
  const std::optional<ozcli::Link> far = ozcli::link_of_state("STATE_ATA_SYNC_STATE12");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->port, 12u);
}

TEST(StateKeys, WhatNoChannelPublishesIsNoLink) {
  for (const char *state : {"", "STATE_", "STATE_ATA_SYNC_STATE", "STATE_ATA_SYNC_STATE01",
                            "STATE_ATA_SYNC_STATE4294967296", "STATE_ATA_SYNC_STATE-1",
                            "STATE_DSL_SYNC_STATE0", "STATE_dsl_SYNC_STATE",
                            "STATE_DSL_SYNC_STATE ", "T.other"})
    EXPECT_FALSE(ozcli::link_of_state(state)) << state;
}

// The device's roles table gives each channel's role exactly the states the
// library publishes (ATA: the ports it can listen for), so that the boot
// step and the broker's guard name what the channels write.
TEST(StateKeys, TheRolesTableGivesEachChannelItsStates) {
  std::ifstream table(OZSYNC_SOURCE_DIR "/etc/kivipc-roles");
  ASSERT_TRUE(table);
  std::map<std::string, std::set<std::string>> roles;
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::string role;
    if (!(words >> role) || role[0] == '#') continue;
    for (std::string state; words >> state;) roles[role].insert(state);
  }
  for (const ozcli::Channel &c : ozcli::kChannels) {
    SCOPED_TRACE(c.word);
    std::set<std::string> want;
    for (const ozcli::Link &l : ozcli::links_of({c.word})) want.insert(ozcli::state_key(l));
    EXPECT_EQ(roles[c.word], want);
  }
}

}  // namespace links

// The command's one JSON writer, which `ozsync fleet` shares: whatever bytes
// a device or a publisher sent, each line is valid JSON.
namespace json {

TEST(Json, StringsAreEscapedAndBadUtf8Replaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("nl\n\x01\x7f", 5), "\"nl\\u000a\\u0001\\u007f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},            // é stays
      {"\xc3", "\"\\ufffd\""},                 // cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},      // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto &[in, want] : cases) {
    std::string out;
    ozcli::append_json_string(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(Json, ObjectsTakeMembersInOrderAndNullsForWhatIsNotKnown) {
  ozcli::JsonObject o;
  o.text("a", "x").number("n", std::nullopt).boolean("b", true).raw("r", "[1]");
  EXPECT_EQ(o.line(), "{\"a\":\"x\",\"n\":null,\"b\":true,\"r\":[1]}\n");
  ozcli::JsonObject m;
  m.merge("{\"k\":1}").text("t", std::nullopt).merge("{}").merge("not an object");
  EXPECT_EQ(m.str(), "{\"k\":1,\"t\":null}");
}

}  // namespace json
