// The schema-driven record codec: records are walked through their
// descriptor tables to be made, copied, freed, encoded and decoded.
//
// Wire format: CBOR. A record is a definite map keyed by member names in
// table order, a nested structure a nested map, a NULL string CBOR null.
//
// Indefinite-length items (strings, arrays, maps) are refused wherever they
// appear, under unknown keys too: our encoder never writes them, and with a
// definite size on every item the reader needs no state beyond its position
// and a nesting depth.
//
// Text is carried as bytes: the decoder does not check UTF-8, since records
// hold C strings that this library never interprets; it refuses only what a
// C string cannot hold (a NUL byte).
#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "delivery.h"
#include "errline.h"
#include "fault.h"
#include "kivconfig.h"
#include "kivmeta.h"
#include "kivslab.h"

// Nothing below throws: the exported functions are thin wrappers over
// noexcept helpers, so no exception can reach a C caller.
namespace kiv {
namespace {

// A value under an unknown key may nest this deep (the record's own map is
// depth 0); deeper input is refused before it can exhaust the stack.
constexpr int kMaxDepth = 16;

// Duplicate keys are found with one bit per member.
constexpr size_t kMaxMembers = 256;
// An unsigned long member is 32 bits on the narrowest target, so that is
// its range on the wire for every target.
constexpr uint64_t kUlongWireMax = UINT32_MAX;

unsigned char *at(void *record, uint32_t offset) noexcept {
  return static_cast<unsigned char *>(record) + offset;
}
const unsigned char *at(const void *record, uint32_t offset) noexcept {
  return static_cast<const unsigned char *>(record) + offset;
}

// Members are read and written through memcpy: the descriptors give offsets,
// and nothing promises that the record is a type we can name here.
template <typename T>
T load(const void *record, uint32_t offset) noexcept {
  T v;
  std::memcpy(&v, at(record, offset), sizeof v);
  return v;
}
template <typename T>
void store(void *record, uint32_t offset, T v) noexcept {
  std::memcpy(at(record, offset), &v, sizeof v);
}

const config_struct_desc *find_struct(const config_struct_desc *list,
                                      const char *name) noexcept {
  if (!list || !name) return nullptr;
  // A table that names its nested structure by the entry's own text is
  // matched without comparing it.
  for (; list->kind != CONFIG_KIND_END && list->name; ++list)
    if (list->name == name || std::strcmp(list->name, name) == 0) return list;
  return nullptr;
}

// Descriptors are trusted, but a wrong size would turn into a write past the
// record; checking costs a few compares per call. With a list, nested
// structures are looked up and must hold integers only (so they copy by
// value and cannot nest again); without one they are copied as bytes.
bool check_desc(const config_struct_desc *list, const config_struct_desc *desc,
                bool nested) noexcept;

// Descriptors are constant tables, so each thread remembers the last few it
// found good rather than walking them again on every record.
bool desc_ok(const config_struct_desc *list, const config_struct_desc *desc,
             bool nested) noexcept {
  struct Checked {
    const config_struct_desc *list, *desc;
    bool nested;
  };
  constexpr unsigned kRemembered = 8;
  static thread_local Checked checked[kRemembered];
  static thread_local unsigned next;
  if (!desc) return false;
  for (const Checked &c : checked)
    if (c.desc == desc && c.list == list && c.nested == nested) return true;
  if (!check_desc(list, desc, nested)) return false;
  checked[next++ % kRemembered] = {list, desc, nested};
  return true;
}

bool check_desc(const config_struct_desc *list, const config_struct_desc *desc,
                bool nested) noexcept {
  if (!desc || !desc->members) return false;
  size_t count = 0;
  for (const config_member_desc *m = desc->members; m->name; ++m) {
    if (++count > kMaxMembers) return false;
    if (uint64_t{m->offset} + m->size > desc->size) return false;
    switch (m->type) {
      case CONFIG_TYPE_INT:
        if (m->size != sizeof(int32_t)) return false;
        break;
      case CONFIG_TYPE_UINT:
        if (m->size != sizeof(uint32_t)) return false;
        break;
      case CONFIG_TYPE_ULONG:
        if (m->size != sizeof(unsigned long)) return false;
        break;
      case CONFIG_TYPE_STRING:
        if (nested || m->size != sizeof(char *)) return false;
        break;
      case CONFIG_TYPE_STRUCT: {
        if (nested) return false;
        if (!list) break;
        const config_struct_desc *sub = find_struct(list, m->struct_name);
        if (!sub || sub->size != m->size || !desc_ok(list, sub, true))
          return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// ---- Copy and free ----

void free_members(const config_struct_desc *desc, void *record) noexcept {
  for (const config_member_desc *m = desc->members; m->name; ++m) {
    if (m->type != CONFIG_TYPE_STRING) continue;
    slab_cbcontext_free(load<char *>(record, m->offset), __FILE__, __LINE__);
    store<char *>(record, m->offset, nullptr);
  }
}

// Copies member by member so that dst stays whole whatever fails: a string
// that cannot be copied is left NULL and the copy goes on with the rest.
int copy_members(const config_struct_desc *desc, const void *src,
                 void *dst) noexcept {
  int rc = 0;
  for (const config_member_desc *m = desc->members; m->name; ++m) {
    if (m->type != CONFIG_TYPE_STRING) {
      std::memcpy(at(dst, m->offset), at(src, m->offset), m->size);
      continue;
    }
    const char *from = load<const char *>(src, m->offset);
    char *copy = slab_dstrdup(from, __FILE__, __LINE__);
    if (from && !copy) rc = -ENOMEM;
    // Copy first, release after: from may be the very string dst holds.
    slab_cbcontext_free(load<char *>(dst, m->offset), __FILE__, __LINE__);
    store<char *>(dst, m->offset, copy);
  }
  return rc;
}

// ---- Encoder ----

class Writer {
 public:
  Writer(void *buf, size_t cap) noexcept
      : p_(static_cast<unsigned char *>(buf)), cap_(cap) {}

  // A CBOR head (major type and argument, shortest form), written here: a
  // library call per item costs more than the item.
  bool head(unsigned major, uint64_t v) noexcept {
    const auto m = static_cast<unsigned char>(major << 5);
    const size_t n = v < 24 ? 1 : v <= 0xff ? 2 : v <= 0xffff ? 3 : v <= 0xffffffffu ? 5 : 9;
    if (n > cap_ - len_) return false;
    // Stored byte by byte: a memcpy() of a few bytes is a call.
    unsigned char *o = p_ + len_;
    if (n == 1) {
      o[0] = static_cast<unsigned char>(m | v);
    } else {
      o[0] = static_cast<unsigned char>(m | (n == 2 ? 24 : n == 3 ? 25 : n == 5 ? 26 : 27));
      for (size_t i = 1; i < n; ++i)
        o[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
    }
    len_ += n;
    return true;
  }
  bool text(const char *s, size_t n) noexcept {
    if (!head(3, n) || n > cap_ - len_) return false;
    std::memcpy(p_ + len_, s, n);
    len_ += n;
    return true;
  }
  // A member's name: measured while it is copied, behind a head of one
  // byte, which holds the length of a name shorter than 24 bytes; a longer
  // one is written again by text().
  bool name(const char *s) noexcept {
    const size_t room = cap_ - len_;
    unsigned char *o = p_ + len_;
    size_t n = 0;
    for (; s[n]; ++n) {
      if (n == 23 || n + 1 >= room) return text(s, std::strlen(s));
      o[1 + n] = static_cast<unsigned char>(s[n]);
    }
    if (room == 0) return false;
    o[0] = static_cast<unsigned char>(0x60 | n);
    len_ += 1 + n;
    return true;
  }
  size_t size() const noexcept { return len_; }

 private:
  unsigned char *p_;
  size_t cap_;
  size_t len_ = 0;
};

size_t member_count(const config_struct_desc *desc) noexcept {
  size_t n = 0;
  for (const config_member_desc *m = desc->members; m->name; ++m) ++n;
  return n;
}

// 0, -ENOSPC when it does not fit, -EINVAL for a string we could not read
// back, -ERANGE for an unsigned long that a 32-bit target could not hold.
int encode_map(Writer &w, const void *record, const config_struct_desc *list,
               const config_struct_desc *desc) noexcept {
  if (!w.head(5, member_count(desc))) return -ENOSPC;
  for (const config_member_desc *m = desc->members; m->name; ++m) {
    if (!w.name(m->name)) return -ENOSPC;
    bool ok = false;
    switch (m->type) {
      case CONFIG_TYPE_INT: {
        int64_t v = load<int32_t>(record, m->offset);
        ok = v >= 0 ? w.head(0, uint64_t(v)) : w.head(1, uint64_t(-1 - v));
        break;
      }
      case CONFIG_TYPE_UINT:
        ok = w.head(0, uint64_t{load<uint32_t>(record, m->offset)});
        break;
      case CONFIG_TYPE_ULONG: {
        // What one target cannot read, no target writes.
        const uint64_t v = load<unsigned long>(record, m->offset);
        if (v > kUlongWireMax) return -ERANGE;
        ok = w.head(0, v);
        break;
      }
      case CONFIG_TYPE_STRING: {
        const char *s = load<const char *>(record, m->offset);
        if (!s) {
          ok = w.head(7, 22);  // null
          break;
        }
        size_t n = std::strlen(s);
        if (n > CONFIG_STRING_MAX) return -EINVAL;
        ok = w.text(s, n);
        break;
      }
      case CONFIG_TYPE_STRUCT: {
        int rc = encode_map(w, at(record, m->offset), list,
                            find_struct(list, m->struct_name));
        if (rc < 0) return rc;
        ok = true;
        break;
      }
    }
    if (!ok) return -ENOSPC;
  }
  return 0;
}

// ---- Decoder ----

// One CBOR item header (or a whole definite string).
struct Token {
  enum Kind {
    kNone,
    kUint,
    kNegint,  // the value is -1 - n
    kBytes,
    kText,
    kArray,
    kMap,
    kTag,
    kNull,
    kOther,       // floats, booleans, undefined: skipped, never a member
    kIndefinite,  // the start of an indefinite item, or a break
  };
  Kind kind = kNone;
  uint64_t n = 0;  // integer, element or pair count, tag number
  const unsigned char *data = nullptr;
  size_t len = 0;
};

// Item heads are read here rather than through libcbor's streaming decoder,
// as the encoder writes them: a call and a callback per item cost more than
// the item. Well-formed means what that decoder accepts (codec_test holds
// the two to the same answer for every initial byte): the simple values
// other than false, true, null and undefined, tags 6 to 20 written in the
// initial byte, and the reserved additional information 28 to 30 are
// refused.
class Reader {
 public:
  Reader(const void *bytes, size_t len) noexcept
      : p_(static_cast<const unsigned char *>(bytes)), end_(p_ + len) {}

  // The next item header; false when the input is malformed or ends early.
  // Every length is held against the bytes that are left before anything
  // is read, so nothing past the end is touched.
  bool next(Token &t) noexcept {
    if (p_ == end_) return refuse(kShort);
    const unsigned major = *p_ >> 5, info = *p_ & 0x1f;
    const unsigned char *q = p_ + 1;
    const auto left = [&] { return static_cast<size_t>(end_ - q); };
    uint64_t arg = info;
    if (info >= 24) {
      if (info > 27) {
        // 31: the start of an indefinite item, or (major 7) a break.
        if (info == 31 && major >= 2 && major != 6) {
          t.kind = Token::kIndefinite;
          p_ = q;
          return true;
        }
        return refuse(kMalformed);
      }
      const size_t n = size_t{1} << (info - 24);
      if (left() < n) return refuse(kShort);
      arg = 0;
      for (size_t i = 0; i < n; ++i) arg = arg << 8 | q[i];
      q += n;
    }
    switch (major) {
      case 0:
      case 1:
        t.kind = major == 0 ? Token::kUint : Token::kNegint;
        t.n = arg;
        break;
      case 2:
      case 3:
        // Compared as 64 bits: a claim beyond size_t cannot wrap.
        if (arg > left()) return refuse(kShort);
        t.kind = major == 2 ? Token::kBytes : Token::kText;
        t.data = q;
        t.len = static_cast<size_t>(arg);
        q += t.len;
        break;
      case 6:
        // Tags 6 to 20 in their one-byte form, as libcbor has it.
        if (info >= 6 && info <= 20) return refuse(kMalformed);
        t.kind = Token::kTag;
        t.n = arg;
        break;
      case 4:
      case 5:
        t.kind = major == 4 ? Token::kArray : Token::kMap;
        t.n = arg;
        break;
      default:
        // 20 false, 21 true, 22 null, 23 undefined; 25 to 27 floats, their
        // bytes already taken. Other simple values are refused.
        if (info < 20 || info == 24) return refuse(kMalformed);
        t.kind = info == 22 ? Token::kNull : Token::kOther;
        break;
    }
    p_ = q;
    return true;
  }
  bool at_end() const noexcept { return p_ == end_; }

  // Why the input is refused, for the error line: the first reason given
  // wins, and the member it was found in when there is one. A failure that
  // gives none is not the input's fault (no memory).
  bool refuse(const char *reason, const char *in_member = nullptr) noexcept {
    if (!why) {
      why = reason;
      member = in_member;
    }
    return false;
  }
  const char *why = nullptr;
  const char *member = nullptr;

 private:
  static constexpr const char *kShort = "it is cut short";
  static constexpr const char *kMalformed = "it is not well-formed CBOR";

  const unsigned char *p_;
  const unsigned char *end_;
};

// Skips one well-formed item at the given depth. Every item consumes at least
// one byte, so a huge claimed count runs into the end of the input.
bool skip(Reader &rd, int depth) noexcept {
  if (depth > kMaxDepth) return rd.refuse("it nests too deep");
  Token t;
  if (!rd.next(t)) return false;
  switch (t.kind) {
    case Token::kArray:
      for (uint64_t i = 0; i < t.n; ++i)
        if (!skip(rd, depth + 1)) return false;
      return true;
    case Token::kMap:
      for (uint64_t i = 0; i < t.n; ++i)
        if (!skip(rd, depth + 1) || !skip(rd, depth + 1)) return false;
      return true;
    case Token::kTag:
      return skip(rd, depth + 1);
    case Token::kIndefinite:
      return rd.refuse("it holds an indefinite-length item");
    case Token::kNone:
      return false;
    default:
      return true;
  }
}

// What a value that a member cannot take is, for the error line.
const char *misfit(const Token &v) noexcept {
  switch (v.kind) {
    case Token::kUint:
    case Token::kNegint: return "an integer out of its range";
    case Token::kText: return "text";
    case Token::kBytes: return "a byte string";
    case Token::kArray: return "an array";
    case Token::kMap: return "a map";
    case Token::kTag: return "a tagged item";
    case Token::kNull: return "null";
    case Token::kOther: return "a float, boolean or undefined";
    case Token::kIndefinite: return "an indefinite-length item";
    case Token::kNone: break;
  }
  return "nothing";
}

bool decode_map(Reader &rd, const config_struct_desc *list,
                const config_struct_desc *desc, void *record,
                int depth) noexcept;

bool decode_member(Reader &rd, const config_struct_desc *list,
                   const config_member_desc &m, void *record,
                   int depth) noexcept {
  if (m.type == CONFIG_TYPE_STRUCT)
    return decode_map(rd, list, find_struct(list, m.struct_name),
                      at(record, m.offset), depth);
  Token v;
  if (!rd.next(v)) return false;
  switch (m.type) {
    case CONFIG_TYPE_INT:
      if ((v.kind != Token::kUint && v.kind != Token::kNegint) ||
          v.n > uint64_t{INT32_MAX})
        return rd.refuse(misfit(v), m.name);
      store<int32_t>(record, m.offset,
                     v.kind == Token::kUint
                         ? int32_t(v.n)
                         : int32_t(-1 - static_cast<int64_t>(v.n)));
      return true;
    case CONFIG_TYPE_UINT:
      if (v.kind != Token::kUint || v.n > UINT32_MAX)
        return rd.refuse(misfit(v), m.name);
      store<uint32_t>(record, m.offset, uint32_t(v.n));
      return true;
    case CONFIG_TYPE_ULONG:
      // The narrowest target's unsigned long bounds every target, so that
      // a record reads alike everywhere.
      if (v.kind != Token::kUint || v.n > kUlongWireMax)
        return rd.refuse(misfit(v), m.name);
      store<unsigned long>(record, m.offset, static_cast<unsigned long>(v.n));
      return true;
    case CONFIG_TYPE_STRING: {
      if (v.kind == Token::kNull) return true;
      if (v.kind != Token::kText) return rd.refuse(misfit(v), m.name);
      if (v.len > CONFIG_STRING_MAX)
        return rd.refuse("a string longer than CONFIG_STRING_MAX", m.name);
      if (std::memchr(v.data, 0, v.len))
        return rd.refuse("a string holding NUL", m.name);
      auto *s =
          static_cast<char *>(slab_dmalloc(v.len + 1, __FILE__, __LINE__));
      if (!s) return false;
      if (v.len) std::memcpy(s, v.data, v.len);
      s[v.len] = '\0';
      store<char *>(record, m.offset, s);
      return true;
    }
  }
  return false;
}

// Stops at the name's NUL, so it reads only bytes of the name; names are a
// few bytes, shorter than a call of strnlen() and memcmp() each.
bool name_is(const char *name, const unsigned char *key, size_t len) noexcept {
  for (size_t i = 0; i < len; ++i)
    if (name[i] == '\0' || name[i] != static_cast<char>(key[i])) return false;
  return name[len] == '\0';
}

// Our encoder writes members in table order, so the member after the last
// one found (*index on entry) is tried first.
const config_member_desc *find_member(const config_struct_desc *desc,
                                      const unsigned char *key, size_t len,
                                      size_t *index) noexcept {
  const config_member_desc *hint = desc->members + *index;
  if (hint->name && name_is(hint->name, key, len)) return hint;
  size_t i = 0;
  for (const config_member_desc *m = desc->members; m->name; ++m, ++i) {
    if (name_is(m->name, key, len)) {
      *index = i;
      return m;
    }
  }
  return nullptr;
}

// Reads a map at `depth` into record. Strings it stores belong to record
// even when it fails, so that the caller's one free releases them.
bool decode_map(Reader &rd, const config_struct_desc *list,
                const config_struct_desc *desc, void *record,
                int depth) noexcept {
  Token t;
  if (!rd.next(t)) return false;
  if (t.kind != Token::kMap)
    return rd.refuse(t.kind == Token::kIndefinite ? "it holds an indefinite-length item"
                                                  : "it is not a map");
  std::bitset<kMaxMembers> seen;
  size_t next = 0;
  for (uint64_t i = 0; i < t.n; ++i) {
    Token key;
    if (!rd.next(key)) return false;
    if (key.kind != Token::kText) return rd.refuse("a key is not text");
    size_t index = next;
    const config_member_desc *m = find_member(desc, key.data, key.len, &index);
    if (!m) {
      if (!skip(rd, depth + 1)) return false;
      continue;
    }
    if (seen.test(index)) return rd.refuse("a key comes twice", m->name);
    seen.set(index);
    next = index + 1;
    if (!decode_member(rd, list, *m, record, depth + 1)) return false;
  }
  return true;
}

// Values that a notifier was handed and that did not decode, since the
// library was loaded.
constinit std::atomic<unsigned long> undecodable{0};

// While the host delivers a value to a notifier, a refusal of its bytes is
// counted, kept for the notifier to ask about (kivmeta_undecodable), and
// gives one error line that names the state and why: the notifier's
// listeners get defaults, which they cannot tell from a record. Elsewhere
// (a caller decoding bytes of its own) the NULL result says it.
void refused(const Reader &rd, size_t len,
             const config_struct_desc *desc) noexcept {
  Delivery &d = delivery;
  if (!d.state || !rd.why) return;
  undecodable.fetch_add(1, std::memory_order_relaxed);
  const char *as = desc->name ? desc->name : "its record";
  const int n =
      rd.member
          ? snprintf(d.refusal, sizeof d.refusal,
                     "%s: a value of %zu bytes does not decode as %s: %s in member %s",
                     d.state, len, as, rd.why, rd.member)
          : snprintf(d.refusal, sizeof d.refusal,
                     "%s: a value of %zu bytes does not decode as %s: %s", d.state,
                     len, as, rd.why);
  // n is positive: the formats hold text of their own and no wide
  // characters. Cut to an error line's length.
  d.refusal_len = std::min(static_cast<size_t>(n), sizeof d.refusal - 1);
  KIV_ERR("%s", d.refusal);
}

// A planned fault gives the planned result, as kivtest.h promises.
template <typename F>
int planned(kivtest_op op, F &&body) noexcept {
  int r = 0;
  if (fault_hit(op, &r)) return r;
  return body();
}

}  // namespace
}  // namespace kiv

using namespace kiv;

extern "C" {

void *config_allocstruct(const config_struct_desc *desc) {
  if (!desc) return nullptr;
  // Allocated and cleared rather than calloc()ed: glibc's calloc() takes
  // longer than malloc() and a clear of a record's few bytes, and a record
  // is made on every delivery.
  void *record = slab_dmalloc(desc->size, __FILE__, __LINE__);
  if (record) std::memset(record, 0, desc->size);
  return record;
}

void *config_getstruct(const config_struct_desc *list,
                       const config_struct_desc *desc) {
  if (!desc_ok(list, desc, false)) return nullptr;
  return config_allocstruct(desc);
}

void *config_buf2struct(const void *bytes, size_t len,
                        const config_struct_desc *list,
                        const config_struct_desc *desc) {
  if (fault_hit(KIVTEST_DECODE)) return nullptr;
  if (!list || !desc_ok(list, desc, false)) return nullptr;
  void *record = config_allocstruct(desc);
  if (!record) return nullptr;
  Reader rd(bytes, bytes ? len : 0);
  const bool ok = bytes && len ? decode_map(rd, list, desc, record, 0) &&
                                     (rd.at_end() || rd.refuse("bytes follow the record"))
                               : rd.refuse("it is empty");
  if (!ok) {
    refused(rd, len, desc);
    config_freestruct(desc, &record);
  }
  return record;
}

unsigned long kivtest_undecodable(void) {
  return undecodable.load(std::memory_order_relaxed);
}

long kivmeta_undecodable(char *buf, size_t cap) {
  const Delivery &d = delivery;
  if (!d.state) return -ENOENT;
  if (buf && cap > 0) {
    const size_t n = std::min(d.refusal_len, cap - 1);
    std::memcpy(buf, d.refusal, n);
    buf[n] = '\0';
  }
  return static_cast<long>(d.refusal_len);
}

int config_struct2buf(const void *record, void *buf, size_t cap,
                      const config_struct_desc *list,
                      const config_struct_desc *desc) {
  return planned(KIVTEST_ENCODE, [&]() noexcept -> int {
    if (!record || !buf || !list || !desc_ok(list, desc, false)) return -EINVAL;
    // The count must fit the result.
    Writer w(buf, cap < size_t{INT_MAX} ? cap : size_t{INT_MAX});
    int rc = encode_map(w, record, list, desc);
    return rc < 0 ? rc : static_cast<int>(w.size());
  });
}

int config_copystruct(const config_struct_desc *desc, void *const *src,
                      void **dst) {
  if (dst) *dst = nullptr;
  return planned(KIVTEST_COPY, [&]() noexcept -> int {
    if (!src || !*src || !dst || !desc_ok(nullptr, desc, false)) return -EINVAL;
    *dst = config_allocstruct(desc);
    if (!*dst) return -ENOMEM;
    return copy_members(desc, *src, *dst);
  });
}

void config_freestruct(const config_struct_desc *desc, void *recordp) {
  auto **pp = static_cast<void **>(recordp);
  if (!pp || !*pp || !desc_ok(nullptr, desc, false)) return;
  free_members(desc, *pp);
  slab_cbcontext_free(*pp, __FILE__, __LINE__);
  *pp = nullptr;
}

int config_copymembers(const config_struct_desc *desc, const void *src,
                       void *dst) {
  return planned(KIVTEST_COPY, [&]() noexcept -> int {
    if (!src || !dst || !desc_ok(nullptr, desc, false)) return -EINVAL;
    if (src == dst) return 0;
    return copy_members(desc, src, dst);
  });
}

void config_freemembers(const config_struct_desc *desc, void *record) {
  if (!record || !desc_ok(nullptr, desc, false)) return;
  free_members(desc, record);
}

}  // extern "C"
