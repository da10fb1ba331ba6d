// The exported schema: descriptor list, member tables, enumeration, slots.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <ozsync/ozsync.h>

namespace {

// Holds the exported descriptor tables against what the compiler itself says through sizeof and
// offsetof, and against each other. An index into kStructs is also an index into
// OZSYNC_STATES_struct: 0 is the common record, 1 to 7 are the channels, and for those the index
// equals the sync type. The tests lean on this numbering to tie the list, the pointer variables,
// the enumeration and the config slots together. Lists and member tables are walked until an entry
// with a null name. The tests only read the tables, so they can run in any order.
struct Expected {
  const char *name;
  int32_t kind;
  int members;  // before the end entry, common included
  size_t size;
  size_t config_offset;
};

// Row order is part of the check, since row n is compared with list entry n. The count for
// wifi_sync is 5: common, two averages, quality and ifname; meshwan_sync has common alone. Offset
// 0 stands for both common_sync, which has no slot, and ata_sync, whose slot is first, so kind
// tells them apart.
const Expected kStructs[] = {
    {"common_sync", CONFIG_KIND_PLAIN, 3, sizeof(common_sync), 0},
    {"ata_sync", CONFIG_KIND_STATE, 3, sizeof(ata_sync),
     offsetof(ozsync_states_config, ata_sync)},
    {"cable_sync", CONFIG_KIND_STATE, 3, sizeof(cable_sync),
     offsetof(ozsync_states_config, cable_sync)},
    {"wifi_sync", CONFIG_KIND_STATE, 5, sizeof(wifi_sync),
     offsetof(ozsync_states_config, wifi_sync)},
    {"dsl_sync", CONFIG_KIND_STATE, 4, sizeof(dsl_sync),
     offsetof(ozsync_states_config, dsl_sync)},
    {"fiber_sync", CONFIG_KIND_STATE, 3, sizeof(fiber_sync),
     offsetof(ozsync_states_config, fiber_sync)},
    {"mobile_sync", CONFIG_KIND_STATE, 4, sizeof(mobile_sync),
     offsetof(ozsync_states_config, mobile_sync)},
    {"meshwan_sync", CONFIG_KIND_STATE, 1, sizeof(meshwan_sync),
     offsetof(ozsync_states_config, meshwan_sync)},
};

// Looks at raw bytes, so for a whole struct any padding has to be zero as well. A length of 0
// gives true.
bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(Schema, ListHoldsEightStructuresThenTheEnd) {
  int n = 0;
  const config_struct_desc *d = OZSYNC_STATES_struct;
  for (; d->name; ++d, ++n) {
    // An ASSERT, because n indexes the eight rows of kStructs: a ninth named entry must end the
    // test before it is read past the end.
    ASSERT_LT(n, 8);
    const Expected &e = kStructs[n];
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(d->name, e.name);
    EXPECT_EQ(d->kind, e.kind);
    EXPECT_EQ(d->size, e.size);
    EXPECT_EQ(d->config_offset, e.config_offset);
    EXPECT_TRUE(all_zero(d->reserved3, sizeof d->reserved3));
    EXPECT_TRUE(all_zero(d->reserved7, sizeof d->reserved7));
    EXPECT_TRUE(all_zero(d->reserved10, sizeof d->reserved10));
    int members = 0;
    while (d->members[members].name) ++members;
    EXPECT_EQ(members, e.members);
  }
  EXPECT_EQ(n, 8);
  // The loop stopped on the end entry, which is why d is declared outside it.
  EXPECT_EQ(d->kind, CONFIG_KIND_END);
  EXPECT_EQ(d->members, nullptr);
  // Apart from kind, the end entry is all zero.
  config_struct_desc end = *d;
  // kind was checked above; clearing it in a copy lets one byte scan cover the rest and leaves the
  // exported table alone.
  end.kind = 0;
  EXPECT_TRUE(all_zero(&end, sizeof end));
}

TEST(Schema, PointerVariablesNameTheirEntries) {
  const config_struct_desc *const vars[] = {
      OZSYNC_STATES_common_sync_struct, OZSYNC_STATES_ata_sync_struct,
      OZSYNC_STATES_cable_sync_struct,  OZSYNC_STATES_wifi_sync_struct,
      OZSYNC_STATES_dsl_sync_struct,    OZSYNC_STATES_fiber_sync_struct,
      OZSYNC_STATES_mobile_sync_struct, OZSYNC_STATES_meshwan_sync_struct,
  };
  for (int i = 0; i < 8; ++i) {
    // Compares addresses: a variable that points to an equal copy outside the list fails.
    EXPECT_EQ(vars[i], &OZSYNC_STATES_struct[i]);
    EXPECT_STREQ(vars[i]->name, kStructs[i].name);
  }
}

TEST(Schema, ChannelEntriesMatchTheirSyncTypeAndSlot) {
  for (int t = sync_type_ata; t <= sync_type_meshwan; ++t) {
    const config_struct_desc &d = OZSYNC_STATES_struct[t];
    SCOPED_TRACE(d.name);
    // The expected name is built from the record's: "ata_sync" without its five-letter suffix is
    // "ata", which gives "sync_type_ata".
    EXPECT_STREQ(OZSYNC_STATES_sync_types_enumdef[t].name,
                 (std::string("sync_type_") +
                  std::string(d.name, strlen(d.name) - strlen("_sync")))
                     .c_str());
    EXPECT_EQ(OZSYNC_STATES_sync_types_enumdef[t].value, t);
    // One pointer per channel, without gaps: type 1 sits at 0 and type 7 at six pointers, 48 bytes
    // in when a pointer has 8.
    EXPECT_EQ(d.config_offset, sizeof(void *) * static_cast<size_t>(t - 1));
  }
  // The last slot must end the object, so a member added behind it shows up here.
  EXPECT_EQ(OZSYNC_STATES_struct[sync_type_meshwan].config_offset +
                sizeof(void *),
            sizeof(ozsync_states_config));
}

TEST(Schema, MemberTablesDescribeTheRecordsAsCompiled) {
  for (int i = 0; i < 8; ++i) {
    const config_struct_desc &d = OZSYNC_STATES_struct[i];
    SCOPED_TRACE(d.name);
    const config_member_desc *m = d.members;
    if (i > 0) {
      EXPECT_STREQ(m[0].name, "common");
      EXPECT_EQ(m[0].type, CONFIG_TYPE_STRUCT);
      // EXPECT_EQ on two char pointers compares addresses, so the member must share the name
      // string of entry 0, not just spell it alike.
      EXPECT_EQ(m[0].struct_name, OZSYNC_STATES_struct[0].name);
      // Offset 0 is what allows a pointer to any channel record to be read as a common_sync.
      EXPECT_EQ(m[0].offset, 0u);
      EXPECT_EQ(m[0].size, sizeof(common_sync));
    }
    uint32_t end = 0;
    for (; m->name; ++m) {
      SCOPED_TRACE(m->name);
      EXPECT_EQ(m->flags, 2u);
      // Gaps are allowed for alignment: with an 8-byte unsigned long, sync_state ends at 4 and
      // sync_rate_ds starts at 8.
      EXPECT_EQ(m->offset >= end, true) << "ascending, no overlap";
      end = m->offset + m->size;
      EXPECT_TRUE(all_zero(m->reserved3, sizeof m->reserved3));
      EXPECT_TRUE(all_zero(m->reserved8, sizeof m->reserved8));
      switch (m->type) {
        case CONFIG_TYPE_STRUCT: break;
        case CONFIG_TYPE_INT:
        case CONFIG_TYPE_UINT:
          EXPECT_EQ(m->size, 4u);
          EXPECT_EQ(m->struct_name, nullptr);
          break;
        case CONFIG_TYPE_ULONG:
          EXPECT_EQ(m->size, sizeof(unsigned long));
          EXPECT_EQ(m->struct_name, nullptr);
          break;
        case CONFIG_TYPE_STRING:
          EXPECT_EQ(m->size, sizeof(char *));
          EXPECT_EQ(m->struct_name, nullptr);
          break;
        // A type without a case fails here instead of passing with its size unchecked.
        default: ADD_FAILURE() << "type " << m->type;
      }
    }
    EXPECT_TRUE(all_zero(m, sizeof *m)) << "all-zero end entry";
    // Only pointer-sized members can leave tail padding.
    EXPECT_LE(d.size - end, sizeof(void *) - 4);
  }
}

// Spot checks of members whose place in the record matters to peers.
TEST(Schema, NamedMembersSitWhereTheCompilerPutThem) {
  struct Row {
    int entry;
    int index;
    const char *name;
    int32_t type;
    size_t offset;
  };
  // The walk above would accept two members of one type in swapped places; these rows pin each
  // name to its position. In dsl_sync, phy_rate_us comes before phy_rate_ds. Channel rows start at
  // index 1, because 0 is common.
  const Row rows[] = {
      {0, 0, "sync_state", CONFIG_TYPE_INT, offsetof(common_sync, sync_state)},
      {0, 1, "sync_rate_ds", CONFIG_TYPE_ULONG,
       offsetof(common_sync, sync_rate_ds)},
      {0, 2, "sync_rate_us", CONFIG_TYPE_ULONG,
       offsetof(common_sync, sync_rate_us)},
      {1, 1, "nr", CONFIG_TYPE_UINT, offsetof(ata_sync, nr)},
      {1, 2, "ifname", CONFIG_TYPE_STRING, offsetof(ata_sync, ifname)},
      {2, 1, "initstate", CONFIG_TYPE_STRING, offsetof(cable_sync, initstate)},
      {2, 2, "extended_packet_length", CONFIG_TYPE_ULONG,
       offsetof(cable_sync, extended_packet_length)},
      {3, 1, "rate_ds_avg", CONFIG_TYPE_ULONG, offsetof(wifi_sync, rate_ds_avg)},
      {3, 2, "rate_us_avg", CONFIG_TYPE_ULONG, offsetof(wifi_sync, rate_us_avg)},
      {3, 3, "quality", CONFIG_TYPE_INT, offsetof(wifi_sync, quality)},
      {3, 4, "ifname", CONFIG_TYPE_STRING, offsetof(wifi_sync, ifname)},
      {4, 1, "dsl_standard", CONFIG_TYPE_INT, offsetof(dsl_sync, dsl_standard)},
      {4, 2, "phy_rate_us", CONFIG_TYPE_ULONG, offsetof(dsl_sync, phy_rate_us)},
      {4, 3, "phy_rate_ds", CONFIG_TYPE_ULONG, offsetof(dsl_sync, phy_rate_ds)},
      {5, 1, "fiber_standard", CONFIG_TYPE_INT,
       offsetof(fiber_sync, fiber_standard)},
      {5, 2, "max_frame_size", CONFIG_TYPE_UINT,
       offsetof(fiber_sync, max_frame_size)},
      {6, 1, "opmode", CONFIG_TYPE_INT, offsetof(mobile_sync, opmode)},
      {6, 2, "rat", CONFIG_TYPE_INT, offsetof(mobile_sync, rat)},
      {6, 3, "dp_count", CONFIG_TYPE_INT, offsetof(mobile_sync, dp_count)},
  };
  for (const Row &r : rows) {
    const config_member_desc &m = OZSYNC_STATES_struct[r.entry].members[r.index];
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(m.name, r.name);
    EXPECT_EQ(m.type, r.type);
    EXPECT_EQ(m.offset, r.offset);
  }
}

TEST(Schema, SyncTypeEnumeration) {
  const config_enum_entry *e = OZSYNC_STATES_sync_types_enum;
  ASSERT_EQ(e, OZSYNC_STATES_sync_types_enumdef);
  auto lookup = [e](int32_t v) -> const char * {
    for (const config_enum_entry *p = e; p->name; ++p)
      if (p->value == v) return p->name;
    return nullptr;
  };
  EXPECT_STREQ(lookup(0), "sync_type_invalid");
  EXPECT_STREQ(lookup(7), "sync_type_meshwan");
  EXPECT_EQ(lookup(8), nullptr);
  EXPECT_EQ(e[8].name, nullptr);
  // The end entry has the same value as sync_type_invalid, so a walk has to stop on the null name
  // and not on the value.
  EXPECT_EQ(e[8].value, 0);
}

TEST(Schema, ConfigObjectIsZeroAndUntouched) {
  EXPECT_EQ(sizeof(OZSYNC_STATES_config), 7 * sizeof(void *));
  EXPECT_TRUE(all_zero(&OZSYNC_STATES_config, sizeof OZSYNC_STATES_config));
}

}  // namespace
