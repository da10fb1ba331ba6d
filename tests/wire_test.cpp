// What <x>_sync_setcfg publishes is real CBOR: an independent decoder
// (Python's cbor2) reads every family's bytes back to the record's values.
// What the channels publish on this target, a 32-bit target reads.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records.h"
#include "support.h"

namespace {

// A nested map puts its key and a dot before its members, and a null reads as the word null: {'a':
// {'b': 5}, 'c': None} prints a.b=5 and c=null. Sorting makes the output independent of the order
// in which the encoder wrote the members.
constexpr const char kFlatten[] = R"(
import sys, cbor2
def flat(d, p=''):
    for k, v in d.items():
        if isinstance(v, dict):
            yield from flat(v, p + k + '.')
        else:
            yield p + k + '=' + ('null' if v is None else str(v))
with open(sys.argv[1], 'rb') as f:
    print('\n'.join(sorted(flat(cbor2.load(f)))))
)";

// True only when the interpreter runs and the import succeeds, so a missing Python skips the test
// just as a missing module does. The path is the one the decoding command uses, so the answer
// holds for the same interpreter.
bool have_cbor2() {
  return system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") == 0;
}

// The record's members as "path=value" lines, sorted, as kFlatten prints them.
void flatten(const config_struct_desc *d, const void *record,
             const std::string &prefix, std::vector<std::string> &out) {
  auto *base = static_cast<const unsigned char *>(record);
  // The member table ends at the entry whose name is null. Offsets count from the start of the
  // struct that d describes, so a nested struct is walked with its own address as the new base.
  for (const config_member_desc *m = d->members; m->name; ++m) {
    const void *f = base + m->offset;
    std::string key = prefix + m->name;
    // A member of a type without a case here adds no line; if the decoder prints one for it, the
    // comparison in the test fails.
    switch (m->type) {
      case CONFIG_TYPE_STRUCT:
        flatten(test::find_struct(m->struct_name), f, key + ".", out);
        break;
      case CONFIG_TYPE_INT:
        out.push_back(key + "=" + std::to_string(*static_cast<const int32_t *>(f)));
        break;
      case CONFIG_TYPE_UINT:
        out.push_back(key + "=" + std::to_string(*static_cast<const uint32_t *>(f)));
        break;
      case CONFIG_TYPE_ULONG:
        out.push_back(key + "=" +
                      std::to_string(*static_cast<const unsigned long *>(f)));
        break;
      case CONFIG_TYPE_STRING: {
        // The record holds a pointer to the text, so f points to a pointer. A null one is written
        // as kFlatten writes None.
        const char *s = *static_cast<char *const *>(f);
        out.push_back(key + "=" + (s ? s : "null"));
        break;
      }
    }
  }
}

// Keeps a copy of the bytes of the latest delivery, each one replacing the one before. The
// notifier writes under the lock, and the tests flush deliveries first and then read under the
// same lock.
struct Captured {
  std::mutex mu;
  std::string bytes;
  static int notifier(kivipc_handle, const char *, const void *b, size_t n,
                      void *user) {
    auto *self = static_cast<Captured *>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    self->bytes.assign(static_cast<const char *>(b), n);
    return 0;
  }
};

using Setcfg = int (*)(kivipc_handle, const char *, const void *);

class Wire : public test::LibraryTest {};

TEST_F(Wire, EveryFamilyPublishesCborThatAnotherDecoderReads) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 is not installed";
// The lambda captures nothing, so it converts to the plain function pointer Setcfg, and the
// families' differently typed functions fit in one table.
#define SETCFG(T)                                                    \
  [](kivipc_handle h, const char *state, const void *r) {            \
    return T##_setcfg(h, state, static_cast<const T *>(r));          \
  }
  // Indexed by sync type, as OZSYNC_STATES_struct is, so the order of the entries must follow the
  // enumeration. The null entry holds the place before sync_type_ata, where the loop starts.
  const Setcfg setcfg[] = {
      nullptr,           SETCFG(ata_sync),   SETCFG(cable_sync),
      SETCFG(wifi_sync), SETCFG(dsl_sync),   SETCFG(fiber_sync),
      SETCFG(mobile_sync), SETCFG(meshwan_sync),
  };
#undef SETCFG
  test::Endpoint ep("wire");
  Captured captured;
  std::string dir = testing::TempDir();
  for (int i = sync_type_ata; i <= sync_type_meshwan; ++i) {
    const config_struct_desc *d = &OZSYNC_STATES_struct[i];
    SCOPED_TRACE(d->name);
    // A state name for each family keeps a value retained from one family from reaching the
    // notifier of the next.
    std::string state = std::string("STATE_WIRE_") + d->name;
    ASSERT_EQ(kivipc_state_register_notifier(ep, state.c_str(),
                                             Captured::notifier, &captured),
              0);
    void *record = config_getstruct(OZSYNC_STATES_struct, d);
    ASSERT_NE(record, nullptr);
    test::fill(d, record, static_cast<unsigned>(i));
    ASSERT_EQ(setcfg[i](ep, state.c_str(), record), 0);
    // The delivery has to be over before the notifier is taken away, or the bytes might not have
    // arrived when they are read below.
    kivipc_flush();
    kivipc_state_unregister_notifier(ep, state.c_str());

    // The process id keeps test programs running side by side apart. The families take turns with
    // the one file, which is removed after each.
    std::string path = dir + "ozsync_wire_" + std::to_string(getpid()) + ".cbor";
    {
      std::lock_guard<std::mutex> lock(captured.mu);
      ASSERT_FALSE(captured.bytes.empty());
      FILE *f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(captured.bytes.data(), 1, captured.bytes.size(), f);
      fclose(f);
    }
    // The shell does not parse the result of a quoted expansion again, so the script's own quotes
    // and line breaks reach Python unchanged. The path becomes sys.argv[1].
    std::string cmd = "/usr/bin/python3 -c \"$OZSYNC_FLATTEN\" '" + path + "'";
    // Must be set before popen, whose child inherits the environment as it is at that moment.
    setenv("OZSYNC_FLATTEN", kFlatten, 1);
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    // Reads until the child closes its output, by which time it has loaded the file and the file
    // can be removed.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
    unlink(path.c_str());

    std::vector<std::string> want;
    // Members come in table order and are sorted to match the script. Its exit status is not
    // looked at: a decoder that fails prints no lines, and the comparison below shows it.
    flatten(d, record, "", want);
    std::sort(want.begin(), want.end());
    std::string expected;
    for (const auto &line : want) expected += line + "\n";
    EXPECT_EQ(out, expected);
    config_freestruct(d, &record);
  }
}

// The schema as a 32-bit target's decoder holds it: every unsigned long
// member is 32 bits wide there, so a value above 2^32 - 1 does not decode.
// This target's decoder reads a 32-bit unsigned member with the same rule,
// so the tables are the library's with each unsigned long member read as
// one. Offsets and sizes stay this target's.
class ReaderOf32Bits {
 public:
  ReaderOf32Bits() {
    for (const config_struct_desc *d = OZSYNC_STATES_struct;
         d->kind != CONFIG_KIND_END; ++d) {
      std::vector<config_member_desc> members;
      for (const config_member_desc *m = d->members; m->name; ++m) {
        members.push_back(*m);
        if (m->type == CONFIG_TYPE_ULONG) {
          // Type and size change together while the offset stays, so the narrowed member takes the
          // first four bytes of the place where the unsigned long was.
          members.back().type = CONFIG_TYPE_UINT;
          members.back().size = sizeof(uint32_t);
        }
      }
      // The copying loop stops before the terminator, so an empty entry with a null name is added
      // to end the list.
      members.push_back({});
      members_.push_back(std::move(members));
      list_.push_back(*d);
    }
    list_.push_back(OZSYNC_STATES_struct[list_.size()]);  // the end entry
    // Until here the copied descriptors still point to the library's wide members. The new
    // pointers lead into members_, so this object must outlive every use of its list.
    for (size_t i = 0; i < members_.size(); ++i) list_[i].members = members_[i].data();
  }
  const config_struct_desc *list() const { return list_.data(); }
  const config_struct_desc *desc(int index) const { return &list_[index]; }

 private:
  std::vector<std::vector<config_member_desc>> members_;
  std::vector<config_struct_desc> list_;
};

// The integer members of a record, nested ones by their own names, read
// with the widths the descriptors give.
void numbers(const config_struct_desc *list, const config_struct_desc *d,
             const void *record, std::map<std::string, uint64_t> &out) {
  auto *base = static_cast<const unsigned char *>(record);
  for (const config_member_desc *m = d->members; m->name; ++m) {
    const unsigned char *f = base + m->offset;
    if (m->type == CONFIG_TYPE_STRUCT) {
      // Nested structs are looked up in the list passed in, not in the library's, so that a record
      // decoded with the narrowed tables is read with narrowed nested members too.
      for (const config_struct_desc *s = list; s->name; ++s)
        if (strcmp(s->name, m->struct_name) == 0) numbers(list, s, f, out);
    } else if (m->type == CONFIG_TYPE_UINT) {
      uint32_t v;
      memcpy(&v, f, sizeof v);
      // The key is the bare member name, so of two members with the same name in different structs
      // the one read last stays. Signed integers and strings are passed over.
      out[m->name] = v;
    } else if (m->type == CONFIG_TYPE_ULONG) {
      unsigned long v;
      memcpy(&v, f, sizeof v);
      out[m->name] = v;
    }
  }
}

// Each channel is handed values above 2^32 wherever its input can carry
// them (on a 32-bit target they are cut already by the argument types); its
// bytes must decode with the 32-bit reader's schema, to the low 32 bits of
// what was given, and with this target's own to the same.
TEST_F(Wire, WhatTheChannelsPublishA32BitTargetDecodes) {
  constexpr uint64_t k2to32 = uint64_t{1} << 32;
  // With a 64-bit unsigned long this is 4294967307, whose low 32 bits are 11. Each rate gets its
  // own number, so that two swapped members are noticed.
  const unsigned long ds = static_cast<unsigned long>(k2to32 + 11);
  const unsigned long us = static_cast<unsigned long>(k2to32 + 12);
  const unsigned long third = static_cast<unsigned long>(k2to32 + 13);
  const unsigned long fourth = static_cast<unsigned long>(k2to32 + 14);
  struct Case {
    const char *state;
    int index;
    std::function<int(kivipc_handle)> publish;
    std::map<std::string, uint64_t> rates;  // as the reader must see them
  };
  // The state must be the one the channel publishes to; under another name nothing is captured and
  // the check for empty bytes fails.
  const Case cases[] = {
      {"STATE_ATA_SYNC_STATE0", sync_type_ata,
       [&](kivipc_handle ep) {
         return ozsync_notify_ata(ep, 0, SYNC_SHOWTIME, ds, us, "eth0");
       },
       {{"sync_rate_ds", 11}, {"sync_rate_us", 12}}},
      {"STATE_CABLE_SYNC_STATE", sync_type_cable,
       [&](kivipc_handle ep) {
         return ozsync_notify_cable(ep, SYNC_SHOWTIME, ds, us, third, "up");
       },
       {{"sync_rate_ds", 11}, {"sync_rate_us", 12}, {"extended_packet_length", 13}}},
      {"STATE_WIFI_SYNC_STATE", sync_type_wifi,
       [&](kivipc_handle ep) {
         // Initialising with braces does not allow narrowing, which is why the rates were cast to
         // unsigned long beforehand.
         ozsync_wifi_info in{1, ds, us, third, fourth, -3, "wlan0"};
         return ozsync_notify_wifi(ep, SYNC_SHOWTIME, &in);
       },
       {{"sync_rate_ds", 11}, {"sync_rate_us", 12}, {"rate_ds_avg", 13}, {"rate_us_avg", 14}}},
      {"STATE_DSL_SYNC_STATE", sync_type_dsl,
       [&](kivipc_handle ep) {
         ozsync_dsl_info in{};
         in.standard = 2;
         in.rate_ds = k2to32 + 11;
         in.rate_us = k2to32 + 12;
         in.phy_rate_us = k2to32 + 13;
         in.phy_rate_ds = k2to32 + 14;
         return ozsync_notify_dsl(ep, SYNC_SHOWTIME, &in);
       },
       {{"sync_rate_ds", 11}, {"sync_rate_us", 12}, {"phy_rate_us", 13}, {"phy_rate_ds", 14}}},
      {"STATE_FIBER_SYNC_STATE", sync_type_fiber,
       [&](kivipc_handle ep) {
         ozsync_fiber_info in{};
         in.version = 2;
         in.standard = 5;
         in.rate_ds = k2to32 + 11;
         in.rate_us = k2to32 + 12;
         in.max_frame_size = 1500;
         return ozsync_notify_fiber(ep, SYNC_SHOWTIME, &in);
       },
       {{"sync_rate_ds", 11}, {"sync_rate_us", 12}}},
      {"STATE_MOBILE_SYNC_STATE", sync_type_mobile,
       [&](kivipc_handle ep) {
         ozsync_mobile_info in{};
         in.version = 1;
         in.rate_ds = k2to32 + 11;
         in.rate_us = k2to32 + 12;
         return ozsync_notify_mobile(ep, SYNC_SHOWTIME, &in);
       },
       {{"sync_rate_ds", 11}, {"sync_rate_us", 12}}},
  };
  const ReaderOf32Bits narrow;
  test::Endpoint ep("wire-32");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    Captured captured;
    ASSERT_EQ(kivipc_state_register_notifier(ep, c.state, Captured::notifier, &captured), 0);
    // Lets a value retained for this state arrive before the publication, so that the published
    // bytes are the last ones stored.
    kivipc_flush();
    ASSERT_EQ(c.publish(ep), 0);
    kivipc_flush();
    kivipc_state_unregister_notifier(ep, c.state);
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(captured.mu);
      bytes = captured.bytes;
    }
    ASSERT_FALSE(bytes.empty());

    // The list and the descriptor must come from the same tables: the list is where nested structs
    // are found.
    void *as32 = config_buf2struct(bytes.data(), bytes.size(), narrow.list(), narrow.desc(c.index));
    ASSERT_NE(as32, nullptr) << "a 32-bit target refuses these bytes";
    void *here = config_buf2struct(bytes.data(), bytes.size(), OZSYNC_STATES_struct,
                                   &OZSYNC_STATES_struct[c.index]);
    ASSERT_NE(here, nullptr);
    std::map<std::string, uint64_t> read32, read_here;
    numbers(narrow.list(), narrow.desc(c.index), as32, read32);
    numbers(OZSYNC_STATES_struct, &OZSYNC_STATES_struct[c.index], here, read_here);
    EXPECT_EQ(read32, read_here);
    // A member missing from the map is created as 0 by the lookup, which differs from every
    // expected rate and so fails.
    for (const auto &[member, want] : c.rates) EXPECT_EQ(read32[member], want) << member;
    // Each record is freed with the descriptor it was decoded with.
    config_freestruct(narrow.desc(c.index), &as32);
    config_freestruct(&OZSYNC_STATES_struct[c.index], &here);
  }
}

}  // namespace

// CBOR's head of a major type with an argument, in its eight-byte form
// where it takes more than four.
void cbor_head(std::string &out, unsigned major, uint64_t n) {
  // The major type takes the top three bits. The low five hold an argument below 24 itself, or a
  // code for how many bytes follow: major 5 with 1 gives the single byte 0xa1, a map of one pair.
  const auto type = static_cast<char>(major << 5);
  if (n < 24) {
    out += static_cast<char>(type | static_cast<char>(n));
    return;
  }
  // The shortest form that holds n: 4294967295 takes four bytes after 0x1a, while 4294967296 takes
  // eight after 0x1b.
  const int bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffff ? 4 : 8;
  out += static_cast<char>(type | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  // Most significant byte first, as CBOR requires.
  for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>(n >> (8 * k));
}

void cbor_text(std::string &out, const char *s) {
  // The length counts bytes and the terminating null is not written: "sync_rate_ds" has 12, so its
  // head is 0x6c.
  cbor_head(out, 3, strlen(s));
  out += s;
}

// A foreign writer's record holding only `member` (inside `outer` when it
// is a nested one) with value n.
std::string foreign_record(const char *outer, const char *member, uint64_t n) {
  // Every map holds one pair, so no other member is in the bytes. The row that must decode
  // therefore also needs a decoder that accepts a record with members absent.
  std::string b;
  cbor_head(b, 5, 1);
  if (outer) {
    cbor_text(b, outer);
    cbor_head(b, 5, 1);
  }
  cbor_text(b, member);
  cbor_head(b, 0, n);
  return b;
}

// A rate that a 32-bit target cannot hold is refused by every target's
// decoder, so that no listener shows what another cuts; one that it can
// hold reads alike.
TEST_F(Wire, AWideRateFromAForeignWriterIsReadAlikeByEveryTarget) {
  const ReaderOf32Bits narrow;
  struct Row {
    uint64_t value;
    bool decodes;
  };
  // The first two rows are the two sides of the limit, the last value that fits 32 bits and the
  // first that does not.
  const Row rows[] = {
      {UINT32_MAX, true},
      {uint64_t{1} << 32, false},
      {UINT64_MAX, false},
  };
  for (int index = 0; OZSYNC_STATES_struct[index].kind != CONFIG_KIND_END; ++index) {
    const config_struct_desc *d = &OZSYNC_STATES_struct[index];
    // Other kinds are not decoded as records of their own; their wide members are reached through
    // the state that contains them, one level deep.
    if (d->kind != CONFIG_KIND_STATE) continue;
    std::vector<std::pair<const char *, const char *>> wide;  // outer, member
    for (const config_member_desc *m = d->members; m->name; ++m) {
      if (m->type == CONFIG_TYPE_ULONG) wide.push_back({nullptr, m->name});
      if (m->type != CONFIG_TYPE_STRUCT) continue;
      // Searched in the library's tables, because the narrowed ones have no unsigned long members
      // left to find.
      for (const config_member_desc *n = test::find_struct(m->struct_name)->members; n->name; ++n)
        if (n->type == CONFIG_TYPE_ULONG) wide.push_back({m->name, n->name});
    }
    for (const auto &[outer, member] : wide) {
      for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << d->name << " " << member << "=" << row.value);
        const std::string b = foreign_record(outer, member, row.value);
        void *as32 = config_buf2struct(b.data(), b.size(), narrow.list(), narrow.desc(index));
        void *here = config_buf2struct(b.data(), b.size(), OZSYNC_STATES_struct, d);
        // Both decoders are held to the row, so one that accepts what the other refuses fails even
        // though no values are compared then.
        EXPECT_EQ(as32 != nullptr, row.decodes);
        EXPECT_EQ(here != nullptr, row.decodes);
        if (as32 && here) {
          std::map<std::string, uint64_t> read32, read_here;
          numbers(narrow.list(), narrow.desc(index), as32, read32);
          numbers(OZSYNC_STATES_struct, d, here, read_here);
          EXPECT_EQ(read32, read_here);
          EXPECT_EQ(read_here[member], row.value);
        }
        // Reached for refused rows too, where both pointers are null.
        config_freestruct(narrow.desc(index), &as32);
        config_freestruct(d, &here);
      }
    }
  }
}
