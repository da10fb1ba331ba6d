// The record codec: round trips, the encoder's bounds, the decoder's refusal
// of hostile bytes, copies under allocation failure, and agreement with an
// independent CBOR implementation.
#include <cbor.h>
#include <gtest/gtest.h>
#include <kivconfig.h>
#include <kivslab.h>
#include <kivtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- A schema of our own: a common part nested at offset 0, then one
// member of every other type. ----

struct head {
  int32_t state;
  // Where an unsigned long is eight bytes wide and so aligned, four bytes of padding precede this
  // field. The offsets below therefore come from offsetof, and the test of zeroed records compares
  // padding as well.
  unsigned long rate;
  uint32_t port;
};

// The members stand in the same order as in kRecMembers, which is also the order of the keys in
// the encoded map. The nested part must stay first, because its entry there gives the offset as a
// plain 0.
struct rec {
  head common;
  int32_t i;
  uint32_t u;
  unsigned long ul;
  char *name;
  char *note;
};

// Starts from a value-initialised descriptor, so a field not set here is zero. The struct_name
// argument is needed only for CONFIG_TYPE_STRUCT, where it names the entry of the descriptor list
// that describes the nested members.
constexpr config_member_desc member(const char *name, int32_t type,
                                    uint32_t offset, uint32_t size,
                                    const char *struct_name = nullptr) {
  config_member_desc m{};
  m.name = name;
  m.type = type;
  m.struct_name = struct_name;
  m.offset = offset;
  m.size = size;
  m.flags = CONFIG_MEMBER_FLAGS;
  return m;
}

// The empty last entry, whose name is null, ends the array; no count is kept anywhere. A new
// member goes before it.
constexpr config_member_desc kHeadMembers[] = {
    member("state", CONFIG_TYPE_INT, offsetof(head, state), 4),
    member("rate", CONFIG_TYPE_ULONG, offsetof(head, rate),
           sizeof(unsigned long)),
    member("port", CONFIG_TYPE_UINT, offsetof(head, port), 4),
    {},
};

// "common" refers to its layout by the name "head", not by pointer, so the codec can handle a rec
// only when it is also given a list that holds that name.
constexpr config_member_desc kRecMembers[] = {
    member("common", CONFIG_TYPE_STRUCT, 0, sizeof(head), "head"),
    member("i", CONFIG_TYPE_INT, offsetof(rec, i), 4),
    member("u", CONFIG_TYPE_UINT, offsetof(rec, u), 4),
    member("ul", CONFIG_TYPE_ULONG, offsetof(rec, ul), sizeof(unsigned long)),
    member("name", CONFIG_TYPE_STRING, offsetof(rec, name), sizeof(char *)),
    member("note", CONFIG_TYPE_STRING, offsetof(rec, note), sizeof(char *)),
    {},
};

constexpr config_struct_desc desc(const char *name, int32_t kind,
                                  const config_member_desc *members,
                                  uint32_t size) {
  config_struct_desc d{};
  d.name = name;
  d.kind = kind;
  d.members = members;
  d.size = size;
  return d;
}

// The order matters: kRec takes index 1, and EncodeRefusesBadArguments copies entries 1 and 2 to
// build a list without "head". The CONFIG_KIND_END entry closes the list.
constexpr config_struct_desc kList[] = {
    desc("head", CONFIG_KIND_PLAIN, kHeadMembers, sizeof(head)),
    desc("rec", CONFIG_KIND_STATE, kRecMembers, sizeof(rec)),
    desc(nullptr, CONFIG_KIND_END, nullptr, 0),
};
constexpr const config_struct_desc *kRec = &kList[1];

// ---- Records ----

struct RecFree {
  // config_freestruct takes the address of the pointer and clears it. Here that is the by-value
  // parameter, which is enough, since unique_ptr drops its own copy.
  void operator()(rec *r) const { config_freestruct(kRec, &r); }
};
using RecPtr = std::unique_ptr<rec, RecFree>;

// Plain expected values, kept apart from rec so that a test can state them as literals. The
// strings are borrowed: whatever they point to must outlive the Values, as the std::string objects
// in the tests do.
struct Values {
  int32_t state;
  unsigned long rate;
  uint32_t port;
  int32_t i;
  uint32_t u;
  unsigned long ul;
  const char *name;  // NULL stands for a NULL string
  const char *note;
};

// Built with the host allocator, so that the codec may free it.
RecPtr make(const Values &v) {
  RecPtr r(static_cast<rec *>(config_getstruct(kList, kRec)));
  // A null result is handed on rather than reported here, since only the test body can stop
  // itself; callers follow with ASSERT_TRUE.
  if (!r) return r;
  r->common = {v.state, v.rate, v.port};
  r->i = v.i;
  r->u = v.u;
  r->ul = v.ul;
  // The record must own its strings, because RecFree releases them with it; a literal stored here
  // would be handed to the allocator. Rows with a null string count on a null argument giving a
  // null member.
  r->name = slab_dstrdup(v.name, __FILE__, __LINE__);
  r->note = slab_dstrdup(v.note, __FILE__, __LINE__);
  return r;
}

// Keeps NULL and "" apart: a null want accepts only NULL, and an empty want accepts only an empty
// string. The middle branch gives a readable message when a string was lost.
void expect_string(const char *got, const char *want, const char *what) {
  if (!want)
    EXPECT_EQ(got, nullptr) << what;
  else if (!got)
    ADD_FAILURE() << what << " is NULL, want \"" << want << "\"";
  else
    EXPECT_STREQ(got, want) << what;
}

// Compares member by member, since a memcmp would see padding and the addresses of the strings,
// which differ between a record and its deep copy.
void expect_values(const rec &r, const Values &v) {
  EXPECT_EQ(r.common.state, v.state);
  EXPECT_EQ(r.common.rate, v.rate);
  EXPECT_EQ(r.common.port, v.port);
  EXPECT_EQ(r.i, v.i);
  EXPECT_EQ(r.u, v.u);
  EXPECT_EQ(r.ul, v.ul);
  expect_string(r.name, v.name, "name");
  expect_string(r.note, v.note, "note");
}

// ---- Bytes ----

using Bytes = std::vector<uint8_t>;

// A CBOR item header in its shortest form.
Bytes hdr(unsigned major, uint64_t v) {
  // The major type fills the top three bits and leaves five for the value or the width code: major
  // 3 gives 0x60, so a text of one byte starts with 0x61.
  uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) return {static_cast<uint8_t>(m | v)};
  // Picks the narrowest width that holds v. For 300000 that is n = 4 and code 26, so hdr(0,
  // 300000) is 1a 00 04 93 e0.
  int n = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
  Bytes b{static_cast<uint8_t>(m | (n == 1   ? 24
                                    : n == 2 ? 25
                                    : n == 4 ? 26
                                             : 27))};
  // Most significant byte first, as CBOR requires: with n = 2 the shifts are 8 and then 0.
  for (int k = n - 1; k >= 0; --k)
    b.push_back(static_cast<uint8_t>(v >> (8 * k)));
  return b;
}
Bytes u(uint64_t v) { return hdr(0, v); }
// CBOR stores a negative number as its distance below -1, so neg(0) is -1 and neg(41) is -42.
// neg(UINT64_MAX) reaches -2^64, which no 64-bit integer can hold.
Bytes neg(uint64_t n) { return hdr(1, n); }  // -1 - n
// The length comes from the view, not from a terminator, so bytes after a NUL are counted and
// written too. The same holds for txt, and the rows with a NUL inside a string depend on it.
Bytes bin(std::string_view s) {
  Bytes b = hdr(2, s.size());
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes txt(std::string_view s) {
  Bytes b = hdr(3, s.size());
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes arr(uint64_t n) { return hdr(4, n); }
// Counts pairs, so 2n items should follow. Like arr and tag it writes the head alone and checks
// nothing, which lets the hostile rows claim more than they hold.
Bytes map(uint64_t n) { return hdr(5, n); }
Bytes tag(uint64_t n) { return hdr(6, n); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// Repeating a head nests instead of listing: repeat(arr(1), 64) opens 64 arrays, each the single
// element of the one before, and the item after it closes them all.
Bytes repeat(const Bytes &b, int times) {
  Bytes out;
  for (int k = 0; k < times; ++k) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Two lowercase digits for each byte, high half first. unhex reads this form back, and Python's
// bytes.fromhex accepts it as an argument.
std::string hex(const Bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Decodes from a heap block of exactly the input's size, so that a read past
// the end shows under AddressSanitizer.
RecPtr decode(const Bytes &b) {
  // For an empty input this is still a non-null pointer to a block of no bytes, so the decoder
  // meets a length of 0 rather than a null buffer; DecodeRefusesBadArguments covers the null one.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
  // An empty vector may give a null data(), which memcpy must not receive even for a length of 0.
  if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
  return RecPtr(static_cast<rec *>(
      config_buf2struct(exact.get(), b.size(), kList, kRec)));
}

Bytes encode(const rec &r) {
  // Room for both strings at their greatest length, and 512 bytes for the keys, heads and
  // integers.
  Bytes buf(2 * CONFIG_STRING_MAX + 512);
  int n = config_struct2buf(&r, buf.data(), buf.size(), kList, kRec);
  EXPECT_GT(n, 0);
  // A failed encode has already been recorded by the expectation above; the caller then gets an
  // empty vector instead of a huge size made from a negative n.
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Every member differs from its default, so one that is dropped shows up. Both strings are
// present, which the allocation-failure tests need: a copy or decode of this record allocates for
// each of them.
const Values kFull = {-7,          300000,    70000,  -123456,
                      4000000000u, 4294967295ul, "eth0", "up"};

// Clearing the fault plan on both sides keeps a fault armed by one test out of the next, even when
// an ASSERT leaves a test between arming and disarming.
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override { kivtest_reset(); }
  void TearDown() override { kivtest_reset(); }
};

// ---- Round trips ----

TEST_F(CodecTest, RoundTripKeepsEveryValue) {
  // Exactly at the limit and so still accepted; one byte more is refused by the encoder and the
  // decoder in later tests. It is declared before rows, which borrows its characters.
  const std::string longest(CONFIG_STRING_MAX, 'x');
  // The negative values straddle CBOR's widths as well: -24 is stored as 23 and fits in the head
  // byte, -25 is stored as 24 and needs one more. Likewise -256 takes one extra byte and -257 two.
  // The unsigned longs stop at 4294967295, the most the codec takes on any target.
  const Values rows[] = {
      {0, 0, 0, 0, 0, 0, nullptr, nullptr},
      {INT32_MIN, 4294967295ul, UINT32_MAX, INT32_MAX, UINT32_MAX, 4294967295ul, "",
       ""},
      {INT32_MAX, 0, 0, INT32_MIN, 0, 0, "eth0", nullptr},
      // Around the widths of CBOR's integer forms.
      {-24, 23, 24, -25, 255, 256, nullptr, "a"},
      {-256, 65535, 65536, -257, 65535, 4294967295ul, "gr\xc3\xbc\xc3\x9f",
       longest.c_str()},
      {-65537, 4294967295ul, 1, -1, 1, 1, "x y", "tab\there"},
  };
  for (const Values &v : rows) {
    SCOPED_TRACE(testing::Message() << "i=" << v.i << " ul=" << v.ul);
    RecPtr r = make(v);
    ASSERT_TRUE(r);
    RecPtr back = decode(encode(*r));
    ASSERT_TRUE(back);
    expect_values(*back, v);
  }
}

TEST_F(CodecTest, DefaultsAreZeroAndNull) {
  const unsigned char zero[sizeof(rec)] = {};  // padding included
  RecPtr got(static_cast<rec *>(config_getstruct(kList, kRec)));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::memcmp(got.get(), &zero, sizeof zero), 0);
  void *bare = config_allocstruct(kRec);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(std::memcmp(bare, &zero, sizeof zero), 0);
  // Nothing but zeros is in this record, so it owns no strings and releasing the block alone is
  // enough.
  slab_cbcontext_free(bare, __FILE__, __LINE__);

  // Missing keys keep the defaults, in the nested map too.
  RecPtr empty = decode(map(0));
  ASSERT_TRUE(empty);
  expect_values(*empty, {0, 0, 0, 0, 0, 0, nullptr, nullptr});
  // "u" comes before "common" here, the reverse of the member list, so the decoder has to find
  // members by key and not by position.
  RecPtr some = decode(
      cat({map(2), txt("u"), u(7), txt("common"), map(1), txt("port"), u(9)}));
  ASSERT_TRUE(some);
  expect_values(*some, {0, 0, 9, 0, 7, 0, nullptr, nullptr});
}

// ---- Encoder ----

TEST_F(CodecTest, EncodeRefusesEveryTooSmallBuffer) {
  RecPtr r = make(kFull);
  ASSERT_TRUE(r);
  const size_t need = encode(*r).size();
  ASSERT_GT(need, 0u);
  constexpr size_t kGuard = 16;
  // Walking through every capacity puts the end of the buffer inside each head, key and value in
  // turn, so each write in the encoder has to meet its own bounds check.
  for (size_t cap = 0; cap < need; ++cap) {
    SCOPED_TRACE(cap);
    // Exactly cap bytes on the heap: AddressSanitizer sees any write past.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[cap]);
    EXPECT_EQ(config_struct2buf(r.get(), exact.get(), cap, kList, kRec),
              -ENOSPC);
    // And in plain builds, guard bytes that must stay as they were.
    Bytes buf(cap + kGuard, 0xa5);
    EXPECT_EQ(config_struct2buf(r.get(), buf.data(), cap, kList, kRec),
              -ENOSPC);
    // Starts at cap, the first byte beyond what the encoder was told it may use. The bytes before
    // it may hold a partial encoding and are not checked.
    for (size_t k = cap; k < buf.size(); ++k) ASSERT_EQ(buf[k], 0xa5) << k;
  }
  // The exact size must do: the encoder may not ask for spare room or write a terminator. Its
  // return value is the number of bytes written.
  Bytes fits(need);
  EXPECT_EQ(config_struct2buf(r.get(), fits.data(), need, kList, kRec),
            static_cast<int>(need));
}

// A member's name is measured while it is written; names of 23 bytes and
// shorter take a head of one byte, longer ones of two. Each is written as
// the bytes say, refused in every buffer one byte short, and read back.
TEST_F(CodecTest, NamesOfEveryHeadLengthAreWrittenWhole) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{23}, size_t{24}, size_t{30}}) {
    SCOPED_TRACE(len);
    const std::string name(len, 'n');
    // The descriptors borrow name and members, so all of them have to live until config_freestruct
    // at the end of the loop body. The structure described is a bare uint32_t at offset 0.
    const config_member_desc members[] = {
        member(name.c_str(), CONFIG_TYPE_UINT, 0, sizeof(uint32_t)), {}};
    const config_struct_desc list[] = {
        desc("one", CONFIG_KIND_STATE, members, sizeof(uint32_t)),
        desc(nullptr, CONFIG_KIND_END, nullptr, 0)};
    const uint32_t value = 7;
    // The size shows the step at 24. A name of 23 bytes gives 1 + 1 + 23 + 1 = 26 bytes in all,
    // while one of 24 gives 1 + 2 + 24 + 1 = 28.
    const Bytes want = cat({map(1), txt(name), u(value)});
    for (size_t cap = 0; cap < want.size(); ++cap) {
      std::unique_ptr<uint8_t[]> exact(new uint8_t[cap]);
      EXPECT_EQ(config_struct2buf(&value, exact.get(), cap, list, &list[0]), -ENOSPC)
          << cap;
    }
    Bytes got(want.size());
    ASSERT_EQ(config_struct2buf(&value, got.data(), got.size(), list, &list[0]),
              static_cast<int>(want.size()));
    EXPECT_EQ(hex(got), hex(want));
    void *back = config_buf2struct(got.data(), got.size(), list, &list[0]);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(back), value);
    config_freestruct(&list[0], &back);
  }
}

TEST_F(CodecTest, EncodeRefusesBadArguments) {
  RecPtr r = make(kFull);
  ASSERT_TRUE(r);
  // Ample for kFull, so a refusal below comes from the argument under test and not from lack of
  // room.
  Bytes buf(256);
  EXPECT_EQ(config_struct2buf(nullptr, buf.data(), buf.size(), kList, kRec),
            -EINVAL);
  EXPECT_EQ(config_struct2buf(r.get(), nullptr, buf.size(), kList, kRec),
            -EINVAL);
  EXPECT_EQ(config_struct2buf(r.get(), buf.data(), buf.size(), kList, nullptr),
            -EINVAL);
  // The nested structure is found through the list; without it, nothing.
  EXPECT_EQ(config_struct2buf(r.get(), buf.data(), buf.size(), nullptr, kRec),
            -EINVAL);
  // Holds the descriptor of rec and the end mark, but no "head". The lookup for "common" runs to
  // the end of the list and the encoder gives up with -EINVAL.
  const config_struct_desc no_head[] = {kList[1], kList[2]};
  EXPECT_EQ(
      config_struct2buf(r.get(), buf.data(), buf.size(), no_head, &no_head[0]),
      -EINVAL);

  // A string the decoder would refuse is not written either.
  std::string too_long(CONFIG_STRING_MAX + 1, 'x');
  // too_long is only borrowed until make copies it into the record.
  Values v = kFull;
  v.note = too_long.c_str();
  RecPtr big = make(v);
  ASSERT_TRUE(big);
  // Large enough that the length of the string, not -ENOSPC, is what stops the encoder.
  Bytes room(2 * CONFIG_STRING_MAX);
  EXPECT_EQ(config_struct2buf(big.get(), room.data(), room.size(), kList, kRec),
            -EINVAL);

  // Nor an unsigned long that a 32-bit target could not hold, nested or not.
  if (ULONG_MAX > UINT32_MAX) {
    // The value is 4294967296. Adding in 64 bits keeps the expression valid where unsigned long
    // has 32; there the cast would give 0, but the enclosing condition keeps the block from
    // running.
    const unsigned long wide = static_cast<unsigned long>(uint64_t{UINT32_MAX} + 1);
    Values top = kFull, nested = kFull;
    top.ul = wide;
    nested.rate = wide;
    for (const Values &w : {top, nested}) {
      RecPtr rec = make(w);
      ASSERT_TRUE(rec);
      EXPECT_EQ(config_struct2buf(rec.get(), buf.data(), buf.size(), kList, kRec),
                -ERANGE);
    }
  }
}

// ---- Decoder: hostile bytes ----

struct Hostile {
  // The input as the decoder receives it; why is printed with a failure, since the bytes alone
  // rarely show which rule was broken.
  Bytes bytes;
  const char *why;
};

// Each row breaks one rule in input that is otherwise acceptable, so that an acceptance points to
// one check. Keys of rec test the typed readers, and "zz", which rec lacks, tests the code that
// skips values. The integer rows sit just past a limit: neg(2^31) is -2147483649, one below
// INT32_MIN.
std::vector<Hostile> hostile_rows() {
  // Follows a head whose low five bits are 27 and makes its argument 2^64-1. Adding such a length
  // to an offset wraps around, so it has to be compared with the bytes that remain.
  const Bytes eight_ff(8, 0xff);
  // Decodes by itself, so the rows that append to it are refused for what follows the map.
  const Bytes valid = cat({map(1), txt("i"), u(1)});
  std::vector<Hostile> rows = {
      {{}, "empty input"},
      {arr(0), "top level is an array"},
      {u(5), "top level is an integer"},
      {txt("i"), "top level is text"},
      {{0xbf, 0x61, 'i', 0x01, 0xff}, "indefinite map at top level"},
      {cat({map(1), txt("i"), txt("1")}), "text for an int"},
      {cat({map(1), txt("i"), {0xf5}}), "boolean for an int"},
      {cat({map(1), txt("i"), {0xf9, 0x3c, 0x00}}), "half float for an int"},
      {cat({map(1), txt("i"), {0xf6}}), "null for an int"},
      {cat({map(1), txt("i"), tag(2), bin("\x01")}),
       "tagged bignum for an int"},
      {cat({map(1), txt("i"), u(uint64_t{INT32_MAX} + 1)}), "int above range"},
      {cat({map(1), txt("i"), neg(uint64_t{INT32_MAX} + 1)}),
       "int below range"},
      {cat({map(1), txt("i"), neg(UINT64_MAX)}), "int at -2^64"},
      {cat({map(1), txt("u"), u(uint64_t{UINT32_MAX} + 1)}),
       "uint above range"},
      {cat({map(1), txt("u"), neg(0)}), "uint given -1"},
      {cat({map(1), txt("ul"), neg(0)}), "ulong given -1"},
      {cat({map(1), txt("common"), map(1), txt("port"), neg(0)}),
       "nested uint given -1"},
      {cat({map(1), txt("common"), map(1), txt("state"),
            u(uint64_t{INT32_MAX} + 1)}),
       "nested int above range"},
      {cat({map(1), txt("name"), u(1)}), "integer for a string"},
      {cat({map(1), txt("name"), bin("eth0")}), "byte string for a string"},
      {cat({map(1), txt("name"), {0x7f, 0x61, 'a', 0xff}}),
       "indefinite text for a string"},
      {cat({map(1), txt("name"), arr(0)}), "array for a string"},
      {cat({map(1), txt("common"), u(0)}), "integer for a nested structure"},
      {cat({map(1), txt("common"), arr(0)}), "array for a nested structure"},
      {cat({map(1), txt("common"), {0xf6}}), "null for a nested structure"},
      {cat({map(2), txt("i"), u(1), txt("i"), u(2)}), "duplicate key"},
      {cat({map(2), txt("name"), {0xf6}, txt("name"), txt("x")}),
       "duplicate string key, the first null"},
      {cat({map(2), txt("common"), map(0), txt("common"), map(0)}),
       "duplicate nested structure"},
      {cat({map(1), txt("common"), map(2), txt("port"), u(1), txt("port"),
            u(1)}),
       "duplicate key in the nested map"},
      {cat({map(1), txt("name"), txt(std::string_view("a\0b", 3))}),
       "NUL inside a string"},
      {cat({map(1), txt("name"), txt(std::string_view("\0", 1))}),
       "string of one NUL"},
      {cat({map(1), txt("name"), txt(std::string(CONFIG_STRING_MAX + 1, 'x'))}),
       "string one byte too long"},
      {cat({valid, {0x00}}), "trailing byte"},
      {cat({valid, valid}), "a second map after the first"},
      {cat({map(1), u(1), u(1)}), "integer key"},
      {cat({map(1), bin("i"), u(1)}), "byte string key"},
      {cat({map(1), {0xf6}, u(1)}), "null key"},
      {cat({map(1), arr(0), u(1)}), "array key"},
      {cat({map(1), txt("common"), map(1), u(0), u(0)}),
       "integer key in the nested map"},
      {cat({map(2), txt("i"), u(1)}), "map claims more pairs than it holds"},
      {cat({map(1), txt("i")}), "key without a value"},
      {cat({map(1), txt("zz"), repeat(arr(1), 64), u(0)}),
       "deep arrays under an unknown key"},
      {cat({map(1), txt("zz"), repeat(cat({map(1), u(0)}), 64), u(0)}),
       "deep maps under an unknown key"},
      {cat({map(1), txt("zz"), repeat(tag(1), 64), u(0)}),
       "long tag chain under an unknown key"},
      {cat({map(1), txt("zz"), repeat(arr(1), 100000), u(0)}),
       "very deep arrays under an unknown key"},
      {cat({map(1), txt("zz"), {0x9f, 0x01, 0xff}}),
       "indefinite array under an unknown key"},
      {cat({map(1), txt("zz"), {0x5f, 0x41, 'a', 0xff}}),
       "indefinite byte string under an unknown key"},
      {cat({map(1), txt("zz"), {0xff}}), "stray break as a value"},
      {{0xa1, 0xff}, "stray break as a key"},
      {cat({map(1), txt("zz"), {0x1c}}), "reserved additional information"},
      {cat({map(1), txt("zz"), {0x1f}}), "indefinite integer"},
      {cat({map(1), txt("zz"), arr(2), u(1)}), "array shorter than claimed"},
      {cat({map(1), txt("zz"), map(1), u(1)}),
       "map under an unknown key missing a value"},
      {cat({map(1), txt("zz"), tag(1)}), "tag without its item"},
      {cat({{0xbb}, eight_ff}), "top map claims 2^64-1 pairs"},
      {cat({map(1), {0x7b}, eight_ff, {'i'}}), "key claims 2^64-1 bytes"},
      {cat({map(1), txt("name"), {0x7b}, eight_ff, {'x'}}),
       "string claims 2^64-1 bytes"},
      {cat({map(1), txt("name"), {0x7a, 0xff, 0xff, 0xff, 0xff}, {'x'}}),
       "string claims 4 GiB"},
      {cat({map(1), txt("name"), {0x79, 0x10, 0x01}, Bytes(16, 'x')}),
       "string claims more than follows"},
      {cat({map(1), txt("zz"), {0x5b}, eight_ff, {'x'}}),
       "byte string under an unknown key claims 2^64-1 bytes"},
      {cat({map(1), txt("zz"), {0x9b}, eight_ff, u(0)}),
       "array under an unknown key claims 2^64-1 items"},
      {cat({map(1), txt("zz"), {0xbb}, eight_ff, u(0), u(0)}),
       "map under an unknown key claims 2^64-1 pairs"},
      {cat({map(1), txt("zz"), {0x1b, 0x00, 0x00}}), "integer cut short"},
      {cat({map(1), txt("zz"), {0xfb, 0x00}}), "double cut short"},
  };
  // An unsigned long holds 32 bits on the narrowest target, so that is its
  // range on every target.
  rows.push_back({cat({map(1), txt("ul"), u(uint64_t{UINT32_MAX} + 1)}),
                  "ulong at 2^32"});
  rows.push_back({cat({map(1), txt("ul"), u(UINT64_MAX)}), "ulong at 2^64-1"});
  rows.push_back({cat({map(1), txt("common"), map(1), txt("rate"), u(UINT64_MAX)}),
                  "nested ulong at 2^64-1"});
  return rows;
}

TEST_F(CodecTest, DecodeRefusesHostileBytes) {
  // The message shows at most 64 bytes of a row, because the very deep one is over 100000 bytes
  // long.
  for (const Hostile &row : hostile_rows()) {
    EXPECT_EQ(decode(row.bytes), nullptr)
        << row.why << ": "
        << hex(Bytes(
               row.bytes.begin(),
               row.bytes.begin() + std::min<size_t>(row.bytes.size(), 64)));
  }
}

TEST_F(CodecTest, DecodeRefusesEveryTruncation) {
  RecPtr r = make(kFull);
  ASSERT_TRUE(r);
  const Bytes whole = encode(*r);
  // Without this check the loop would prove nothing: a decoder that refused everything would pass
  // it.
  ASSERT_TRUE(decode(whole));
  // Covers the empty prefix and every cut inside a head, key or string. The top map states its
  // number of pairs first, so each proper prefix lacks something it promised.
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(decode(Bytes(whole.begin(), whole.begin() + n)), nullptr) << n;
}

TEST_F(CodecTest, DecodeRefusesBadArguments) {
  // An empty map decodes to a default record in DefaultsAreZeroAndNull, so the refusals of this
  // input come from the null descriptor or list. The null list is refused even though no nested
  // key is present.
  const Bytes b = map(0);
  EXPECT_EQ(config_buf2struct(nullptr, 0, kList, kRec), nullptr);
  EXPECT_EQ(config_buf2struct(b.data(), b.size(), kList, nullptr), nullptr);
  EXPECT_EQ(config_buf2struct(b.data(), b.size(), nullptr, kRec), nullptr);
}

// Known keys stand between unknown ones on purpose. If the skipping code stopped a byte early or
// late, the next key would be misread and the whole decode would fail. Eight nested arrays are
// accepted here, where the hostile rows have 64 refused.
TEST_F(CodecTest, DecodeSkipsUnknownKeys) {
  // clang-format off
  const Bytes b = cat({
      map(9),
      txt("zz_list"), arr(7), u(1), neg(1000), txt("x"),
                      bin(std::string_view("\0\1", 2)),
                      {0xfa, 0x3f, 0xc0, 0x00, 0x00},  // 1.5 as a single
                      {0xf7},                          // undefined
                      map(1), txt("k"), arr(2), {0xf6}, {0xf5},
      txt("note"), txt("kept"),
      txt("zz_tag"), tag(1), u(1700000000),
      txt("zz_map"), map(2), u(1), bin("v"), arr(0), map(0),
      txt("common"), map(3), txt("zz"), {0xf9, 0x7c, 0x00},  // +inf, a half
                             txt("port"), u(5),
                             txt("state"), neg(2),
      txt("zz_deep"), repeat(arr(1), 8), u(0),
      txt("i"), neg(41),
      txt(""), {0xfb, 0, 0, 0, 0, 0, 0, 0, 0},  // 0.0 as a double
      txt("Name"), txt("keys are matched exactly"),
  });
  // clang-format on
  RecPtr r = decode(b);
  ASSERT_TRUE(r);
  // neg(2) is -3 and neg(41) is -42. The name stays NULL because "Name" differs in case from the
  // member and counts as one more unknown key.
  expect_values(*r, {-3, 0, 5, -42, 0, 0, nullptr, "kept"});
}

// ---- Decoder: the same items as libcbor's ----

// Whether the bytes from at on hold, in libcbor's streaming decoder's view,
// one well-formed definite item that ends exactly at their end (the rules
// of the codec's reader for the value of an unknown key).
bool cbor_one_item(const Bytes &b, size_t &at, int depth) {
  // The caller starts at depth 1, so 15 nested arrays around an integer pass and 16 do not. The
  // second test catches a container whose claimed items run out.
  if (depth > 16 || at >= b.size()) return false;
  // Filled in by the callbacks through the context pointer. Integers, floats, simple values and
  // definite strings leave it untouched, so kLeaf has to be the initial value.
  struct Seen {
    enum { kLeaf, kCount, kIndefinite } kind = kLeaf;
    uint64_t items = 0;
  } seen;
  // These lambdas capture nothing, which lets them convert to the plain function pointers that
  // libcbor's callback table holds.
  auto count = [](void *c, uint64_t n) {
    *static_cast<Seen *>(c) = {Seen::kCount, n};
  };
  auto indefinite = [](void *c) { static_cast<Seen *>(c)->kind = Seen::kIndefinite; };
  cbor_callbacks cb = cbor_empty_callbacks;
  cb.array_start = [](void *c, size_t n) { *static_cast<Seen *>(c) = {Seen::kCount, n}; };
  // A map reports its pairs, and each is two items to walk: a map of 3 gives 6.
  cb.map_start = [](void *c, size_t n) { *static_cast<Seen *>(c) = {Seen::kCount, 2 * uint64_t{n}}; };
  // What arrives here is the tag's number, not a count. It only moves kind away from kLeaf; the
  // number of items is set to 1 further down.
  cb.tag = count;
  // From here on, each callback stands for an indefinite form or a stray break. libcbor accepts
  // them as heads, but the codec's reader does not, so all lead to a refusal.
  cb.indef_array_start = indefinite;
  cb.indef_map_start = indefinite;
  cb.byte_string_start = indefinite;
  cb.string_start = indefinite;
  cb.indef_break = indefinite;
  // Reads one head from the current position, along with the content if it is a definite string.
  // It does not descend into containers; the recursion below does that.
  const cbor_decoder_result r =
      cbor_stream_decode(b.data() + at, b.size() - at, &cb, &seen);
  if (r.status != CBOR_DECODER_FINISHED || r.read == 0) return false;
  // Advances before the children are read, since they start right after this head. The head's
  // first byte is then at at - r.read, where the tag test looks for major type 6.
  at += r.read;
  if (seen.kind == Seen::kIndefinite) return false;
  // A tag holds one item.
  const uint64_t items = seen.kind == Seen::kLeaf ? 0
                         : (b[at - r.read] >> 5) == 6 ? 1 : seen.items;
  // A huge claimed count does not make this loop long: every item takes at least one byte, and the
  // first one past the end returns false.
  for (uint64_t k = 0; k < items; ++k)
    if (!cbor_one_item(b, at, depth + 1)) return false;
  return true;
}

// Every initial byte, with continuations that complete, cut short or
// overrun its head, then random short items: the codec accepts the value
// of an unknown key exactly when libcbor's decoder reads it as one item.
TEST_F(CodecTest, DecodeReadsItemsAsLibcborDoes) {
  const Bytes tails[] = {
      {},     {0x00}, {0x01, 0x00}, {0x01, 0x61}, {0x02, 0x61, 0x62},
      Bytes(2, 0), Bytes(3, 0), Bytes(4, 0), Bytes(5, 0), Bytes(8, 0),
      Bytes(9, 0), {0x00, 0x00, 0x00, 0x01, 0x00}, Bytes(8, 0xff),
  };
  // The item becomes the only value of a one-pair map, so bytes left over after it are trailing
  // bytes to the codec. The test on at applies the same rule to libcbor's side: 01 00 holds two
  // items and both must refuse it.
  auto agree = [](const Bytes &item) {
    size_t at = 0;
    const bool want = cbor_one_item(item, at, 1) && at == item.size();
    const bool got = decode(cat({map(1), txt("zz"), item})) != nullptr;
    EXPECT_EQ(got, want) << hex(item);
  };
  // The counter is wider than a byte because a uint8_t would wrap to 0 and never reach 256.
  for (unsigned first = 0; first < 256; ++first)
    for (const Bytes &tail : tails)
      agree(cat({{static_cast<uint8_t>(first)}, tail}));
  // Mostly small heads, so that counts and lengths are often met.
  uint32_t x = 12345;
  // A linear congruential generator from a fixed seed, so a failing item turns up again in the
  // next run. It gives the upper 16 bits, as the low bits of such a generator repeat after short
  // periods.
  auto next = [&] { return x = x * 1103515245u + 12345u, x >> 16; };
  for (int k = 0; k < 20000; ++k) {
    Bytes item(next() % 12);
    // Three times in four the mask 0xe3 keeps the major type and only the lowest two bits of the
    // argument. A byte 0x9b, an array with an eight-byte count, becomes 0x83, an array of three.
    // The rest stay unmasked so that longer heads occur too.
    for (uint8_t &c : item) c = static_cast<uint8_t>(next() % 4 ? next() % 0x100 & 0xe3 : next());
    if (!item.empty()) agree(item);
  }
}

TEST_F(CodecTest, DecodeReleasesEverythingUnderAllocationFailure) {
  RecPtr r = make(kFull);
  ASSERT_TRUE(r);
  const Bytes b = encode(*r);
  unsigned n = 1;
  // Moves the failure one allocation further each time until the plan lies beyond the last
  // allocation and the decode succeeds. The bound of 16 ends the loop if that does not happen.
  for (; n < 16; ++n) {
    kivtest_fail(KIVTEST_ALLOC, n, 0, 0);
    RecPtr got = decode(b);
    // Disarmed before the result is looked at, so a plan that was not reached cannot hit a later
    // allocation.
    kivtest_fail(KIVTEST_ALLOC, 0, 0, 0);
    if (got) {
      expect_values(*got, kFull);
      break;
    }
  }
  ASSERT_LT(n, 16u) << "never succeeded";
  // The record and both strings come from the host allocator, so the plan
  // must have failed each of them once.
  EXPECT_GT(n, 3u);
}

// ---- Copies and frees ----

TEST_F(CodecTest, CopyMembersReplacesAndReleasesStrings) {
  RecPtr src = make(kFull);
  RecPtr dst = make({1, 2, 3, 4, 5, 6, "old name", "old note"});
  ASSERT_TRUE(src && dst);
  // Copied again and again into one buffer, as a listener does: the strings
  // replaced each time must be released (the leak checker watches).
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(config_copymembers(kRec, src.get(), dst.get()), 0);
    expect_values(*dst, kFull);
    // Equal text at different addresses shows a deep copy. With shared strings, src and dst would
    // each release the same block.
    EXPECT_NE(dst->name, src->name);
  }
  // Source and destination are the same record, so releasing the old strings before reading them
  // would lose the values.
  EXPECT_EQ(config_copymembers(kRec, dst.get(), dst.get()), 0);
  expect_values(*dst, kFull);

  RecPtr nulls = make({0, 0, 0, 0, 0, 0, nullptr, nullptr});
  // NULL in the source is a value to copy: the old strings have to go, not stay because there is
  // nothing to put in their place.
  ASSERT_EQ(config_copymembers(kRec, nulls.get(), dst.get()), 0);
  expect_values(*dst, {0, 0, 0, 0, 0, 0, nullptr, nullptr});

  EXPECT_EQ(config_copymembers(kRec, nullptr, dst.get()), -EINVAL);
  EXPECT_EQ(config_copymembers(kRec, src.get(), nullptr), -EINVAL);
  EXPECT_EQ(config_copymembers(nullptr, src.get(), dst.get()), -EINVAL);
}

TEST_F(CodecTest, CopyMembersLeavesDestinationWholeUnderAllocationFailure) {
  RecPtr src = make(kFull);
  ASSERT_TRUE(src);
  unsigned n = 1;
  for (; n < 16; ++n) {
    SCOPED_TRACE(n);
    // Made afresh for every n, since a failed copy has already changed its destination, and made
    // before the plan is armed so that only the copy's own allocations count.
    RecPtr dst = make({1, 2, 3, 4, 5, 6, "old name", "old note"});
    ASSERT_TRUE(dst);
    kivtest_fail(KIVTEST_ALLOC, n, 0, 0);
    int rc = config_copymembers(kRec, src.get(), dst.get());
    kivtest_fail(KIVTEST_ALLOC, 0, 0, 0);
    // Whatever failed, the integers are copied and every string is either
    // the new copy or NULL: never the released old one.
    Values want = kFull;
    // Which string is lost depends on n, so the expectation follows dst. A string that is present
    // must still equal the new one; "old name" would fail.
    if (!dst->name) want.name = nullptr;
    if (!dst->note) want.note = nullptr;
    expect_values(*dst, want);
    if (rc == 0) {
      expect_values(*dst, kFull);
      break;
    }
    EXPECT_LT(rc, 0);
    // A negative result has to leave a trace: if both strings arrived, the copy had nothing to
    // report.
    EXPECT_TRUE(!dst->name || !dst->note) << "failed without a lost string";
  }
  ASSERT_LT(n, 16u) << "never succeeded";
  EXPECT_GT(n, 2u);  // each string copy failed once
}

TEST_F(CodecTest, CopyStructIsDeepAndLeavesAFreeablePartialCopy) {
  RecPtr src = make(kFull);
  ASSERT_TRUE(src);
  // config_copystruct takes the address of the source pointer, so the pointer needs a variable of
  // its own.
  void *const from = src.get();
  unsigned n = 1;
  for (; n < 16; ++n) {
    void *to = reinterpret_cast<void *>(uintptr_t{1});  // must be overwritten
    kivtest_fail(KIVTEST_ALLOC, n, 0, 0);
    int rc = config_copystruct(kRec, &from, &to);
    kivtest_fail(KIVTEST_ALLOC, 0, 0, 0);
    // Takes ownership whatever rc says, because a failed copy may still leave a record with some
    // of its strings. RecFree must be able to release it, and a null pointer is simply not freed.
    RecPtr copy(static_cast<rec *>(to));
    if (rc == 0) {
      ASSERT_TRUE(copy);
      expect_values(*copy, kFull);
      EXPECT_NE(copy->name, src->name);
      EXPECT_NE(copy->note, src->note);
      break;
    }
    EXPECT_LT(rc, 0) << n;
  }
  ASSERT_LT(n, 16u) << "never succeeded";
  EXPECT_GT(n, 3u);  // the record and each string failed once

  void *const none = nullptr;
  void *to = reinterpret_cast<void *>(uintptr_t{1});
  EXPECT_EQ(config_copystruct(kRec, &none, &to), -EINVAL);
  EXPECT_EQ(to, nullptr);
}

TEST_F(CodecTest, FreeStructClearsTheVariable) {
  // release hands the record over to the raw pointer; otherwise RecPtr would free it a second
  // time.
  rec *r = make(kFull).release();
  ASSERT_NE(r, nullptr);
  config_freestruct(kRec, &r);
  EXPECT_EQ(r, nullptr);
  config_freestruct(kRec, &r);  // a variable holding NULL
  config_freestruct(kRec, nullptr);

  RecPtr kept = make(kFull);
  ASSERT_TRUE(kept);
  // Releases the strings but not the record, and leaves the integers alone. The string members
  // must become NULL, since RecFree goes over the same record again when kept is destroyed.
  config_freemembers(kRec, kept.get());
  expect_values(*kept, {kFull.state, kFull.rate, kFull.port, kFull.i, kFull.u,
                        kFull.ul, nullptr, nullptr});
}

// ---- The host's fault plan reaches the codec ----

TEST_F(CodecTest, PlannedFaultsFailAsForReal) {
  RecPtr r = make(kFull);
  ASSERT_TRUE(r);
  const Bytes b = encode(*r);
  Bytes buf(b.size());

  // The fault holds for one call: the same call right after it succeeds and fills a buffer of
  // exactly the right size.
  kivtest_fail(KIVTEST_ENCODE, 1, -EIO, 0);
  EXPECT_EQ(config_struct2buf(r.get(), buf.data(), buf.size(), kList, kRec),
            -EIO);
  EXPECT_EQ(config_struct2buf(r.get(), buf.data(), buf.size(), kList, kRec),
            static_cast<int>(b.size()));

  kivtest_fail(KIVTEST_DECODE, 1, -EIO, 0);
  EXPECT_EQ(decode(b), nullptr);
  EXPECT_TRUE(decode(b));

  // The planned copy fault strikes before dst is touched, so the old values must all survive. That
  // differs from an allocation failing halfway, where the integers have already been copied.
  RecPtr dst = make({1, 2, 3, 4, 5, 6, "old name", nullptr});
  kivtest_fail(KIVTEST_COPY, 1, -ENOMEM, 0);
  EXPECT_EQ(config_copymembers(kRec, r.get(), dst.get()), -ENOMEM);
  expect_values(*dst, {1, 2, 3, 4, 5, 6, "old name", nullptr});

  void *const from = r.get();
  void *to = reinterpret_cast<void *>(uintptr_t{1});  // must be overwritten
  kivtest_fail(KIVTEST_COPY, 1, -EIO, 0);
  EXPECT_EQ(config_copystruct(kRec, &from, &to), -EIO);
  EXPECT_EQ(to, nullptr);
}

// ---- Agreement with an independent CBOR implementation ----

bool have_cbor2() {
  // Any other status, whether from a lacking interpreter or a lacking module, makes the callers
  // skip instead of fail.
  return std::system("/usr/bin/python3 -c 'import cbor2' 2>/dev/null") == 0;
}

// Runs a Python program with one argument and gives what it printed.
std::string python(const char *program, const std::string &arg) {
  // Single quotes carry the program's double quotes and backslashes through the shell unchanged,
  // so the program itself must not contain a single quote. The argument goes unquoted and has to
  // be one plain word, such as hex digits.
  std::string cmd = "/usr/bin/python3 -c '";
  cmd += program;
  cmd += "' " + arg;
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  // pclose waits for the interpreter and gives its exit status, so a Python exception fails the
  // test even if something was printed first.
  EXPECT_EQ(pclose(p), 0) << out;
  return out;
}

Bytes unhex(const std::string &s) {
  Bytes b;
  // Stopping at the last full pair drops the newline that Python's print adds: ten digits and a
  // newline make 11 characters, and the loop ends after k = 8.
  for (size_t k = 0; k + 1 < s.size(); k += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(k, 2), nullptr, 16)));
  return b;
}

TEST_F(CodecTest, OurBytesReadByCbor2) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 is not installed";
  RecPtr r = make({INT32_MIN, 4294967295ul, UINT32_MAX, -1, 24, 256,
                   "gr\xc3\xbc\xc3\x9f", nullptr});
  ASSERT_TRUE(r);
  // Besides the values and the key order, the bytes must be what cbor2
  // itself writes for them: shortest integers, definite lengths.
  const char *program =
      "import cbor2, json, sys\n"
      "b = bytes.fromhex(sys.argv[1])\n"
      "d = cbor2.loads(b)\n"
      "print(json.dumps(d, ensure_ascii=False))\n"
      "print(cbor2.dumps(d) == b)\n";
  // Python dictionaries keep insertion order, so this text also fixes the order of the keys in our
  // bytes. The final True is the answer to the comparison with cbor2's own encoding.
  std::string want = "{\"common\": {\"state\": -2147483648, \"rate\": " +
                     std::to_string(4294967295ul) +
                     ", \"port\": 4294967295}, \"i\": -1, \"u\": 24, "
                     "\"ul\": 256, \"name\": \"gr\xc3\xbc\xc3\x9f\", "
                     "\"note\": null}\nTrue\n";
  EXPECT_EQ(python(program, hex(encode(*r))), want);
}

TEST_F(CodecTest, Cbor2BytesReadByUs) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 is not installed";
  // Another writer's choices: its own key order, and unknown keys of
  // several kinds, in the nested map too.
  const char *program =
      "import cbor2, sys\n"
      "d = {\"zz\": [1.5, b\"\\x00\", {\"k\": None}, cbor2.CBORTag(1, 7)],\n"
      "     \"note\": \"\", \"u\": 4294967295, \"name\": sys.argv[1],\n"
      "     \"common\": {\"rate\": 4294967295, \"zz\": True, \"state\": -8},\n"
      "     \"i\": -2147483648, \"ul\": 0}\n"
      "print(cbor2.dumps(d).hex())\n";
  Bytes b = unhex(python(program, "wlan0"));
  ASSERT_FALSE(b.empty());
  RecPtr r = decode(b);
  ASSERT_TRUE(r);
  // "port" is absent from the nested map and so stays 0, while the empty note has to come back as
  // "" and not NULL.
  expect_values(*r,
                {-8, 4294967295ul, 0, INT32_MIN, UINT32_MAX, 0, "wlan0", ""});

  // The same record with "u" widened to eight bytes by hand still reads.
  Bytes wide = cat({map(1), txt("u"), {0x1b, 0, 0, 0, 0, 0, 0, 0, 9}});
  RecPtr w = decode(wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->u, 9u);
}

}  // namespace
