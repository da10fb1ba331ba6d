// The ozsync command's vocabulary: its lists of the values that have a name
// are copies, held here to the library's value-to-text functions, and every
// name reads back as its value.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <set>
#include <string>

#include "tools/format.h"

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
