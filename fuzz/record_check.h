// What every fuzz target checks on one input, and what the corpus replay
// (tests/fuzz_regressions_test.cpp) checks on every kept input: one piece of
// code, so an input that once failed under the fuzzer fails the plain suite
// and the sanitizer builds too.
//
// For the bytes of one channel structure:
// - what config_buf2struct() accepts holds exactly what the bytes say, as
//   read by a second, independent reader of the wire format;
// - it encodes again, decodes to the same record (member by member, strings
//   by content), and encodes to the same bytes once more;
// - published raw through the state service, the bytes reach a notifier of
//   the typed accessors as that record, or as the defaults when they do not
//   decode; the accepted record published with <x>_sync_setcfg() arrives
//   unchanged;
// - everything is freed (the leak checkers tell).
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kivconfig.h>
#include <kivipc.h>
#include <kivtest.h>
#include <ozsync/ozsync.h>
#include <tests/records.h>

namespace ozsync_fuzz {

// ---- A second reader of the wire format ----
//
// Written from RFC 8949, sharing no code with the codec. It is asked only
// about bytes the codec accepted, so it may refuse what the codec refuses as
// well (indefinite lengths) and need not bound what the input claims.

struct Entry;

struct Item {
  enum Kind { kUint, kNegint, kBytes, kText, kArray, kMap, kTag, kNull, kOther };
  Kind kind = kOther;
  uint64_t n = 0;          // the integer; a kNegint stands for -1 - n
  std::string_view text;   // kText
  std::vector<Entry> pairs;  // kMap, in the order of the bytes
};

struct Entry {
  Item key;
  Item value;
};

class WireReader {
 public:
  WireReader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

  // One well-formed item of definite length; false for anything else.
  bool item(Item &out, int depth = 0) {
    // Far deeper than the codec goes; only a codec fault gets here.
    if (depth > 64 || p_ == end_) return false;
    unsigned major = *p_ >> 5, info = *p_ & 0x1f;
    ++p_;
    if (major == 7) return simple(info, out);
    uint64_t arg = 0;
    if (!argument(info, arg)) return false;
    switch (major) {
      case 0:
      case 1:
        out.kind = major == 0 ? Item::kUint : Item::kNegint;
        out.n = arg;
        return true;
      case 2:
      case 3: {
        if (arg > static_cast<uint64_t>(end_ - p_)) return false;
        out.kind = major == 2 ? Item::kBytes : Item::kText;
        out.text = {reinterpret_cast<const char *>(p_), size_t(arg)};
        p_ += arg;
        return true;
      }
      case 4: {
        out.kind = Item::kArray;
        for (uint64_t i = 0; i < arg; ++i) {
          Item element;
          if (!item(element, depth + 1)) return false;
        }
        return true;
      }
      case 5: {
        out.kind = Item::kMap;
        for (uint64_t i = 0; i < arg; ++i) {
          Entry entry;
          if (!item(entry.key, depth + 1) || !item(entry.value, depth + 1))
            return false;
          out.pairs.push_back(std::move(entry));
        }
        return true;
      }
      default: {  // 6: a tag and the item it tags
        Item tagged;
        out.kind = Item::kTag;
        return item(tagged, depth + 1);
      }
    }
  }

  bool at_end() const { return p_ == end_; }

 private:
  bool bytes(size_t n, uint64_t &v) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | *p_++;
    return true;
  }

  // Values 28-30 are reserved and 31 is an indefinite length.
  bool argument(unsigned info, uint64_t &v) {
    if (info < 24) {
      v = info;
      return true;
    }
    if (info > 27) return false;
    return bytes(size_t{1} << (info - 24), v);
  }

  bool simple(unsigned info, Item &out) {
    uint64_t v = 0;
    out.kind = info == 22 ? Item::kNull : Item::kOther;
    if (info < 24) return true;
    // A one-byte simple value below 32 is not well-formed.
    if (info == 24) return bytes(1, v) && v >= 32;
    if (info <= 27) return bytes(size_t{1} << (info - 24), v);  // floats
    return false;
  }

  const uint8_t *p_;
  const uint8_t *end_;
};

template <typename V>
V load(const void *record, uint32_t offset) {
  V v;
  std::memcpy(&v, static_cast<const unsigned char *>(record) + offset, sizeof v);
  return v;
}

// Empty when every member of the record holds what the map gives it (its
// default when the map lacks it), else the first member that does not.
inline std::string mismatch(const config_struct_desc *desc, const void *record,
                            const Item &map, const std::string &path) {
  if (map.kind != Item::kMap) return path + "not a map";
  for (const auto &[key, value] : map.pairs)
    if (key.kind != Item::kText) return path + "a key that is not text";
  for (const config_member_desc *m = desc->members; m->name; ++m) {
    std::string name = path + m->name;
    const Item *value = nullptr;
    for (const auto &[key, v] : map.pairs) {
      if (key.text != m->name) continue;
      if (value) return name + ": twice";
      value = &v;
    }
    if (m->type == CONFIG_TYPE_STRUCT) {
      Item none;  // a missing nested map: every member keeps its default
      none.kind = Item::kMap;
      std::string inner =
          mismatch(test::find_struct(m->struct_name),
                   static_cast<const unsigned char *>(record) + m->offset,
                   value ? *value : none, name + ".");
      if (!inner.empty()) return inner;
      continue;
    }
    if (m->type == CONFIG_TYPE_STRING) {
      const char *s = load<const char *>(record, m->offset);
      bool is_null = !value || value->kind == Item::kNull;
      if (!is_null && (value->kind != Item::kText ||
                       value->text.size() > CONFIG_STRING_MAX ||
                       value->text.find('\0') != std::string_view::npos))
        return name + ": not a string the record can hold";
      if (is_null ? s != nullptr : (!s || value->text != s))
        return name + ": not the string in the bytes";
      continue;
    }
    // An integer: -1 - magnitude when negative, in the member's range.
    bool negative = false;
    uint64_t magnitude = 0;
    if (value) {
      if (value->kind != Item::kUint && value->kind != Item::kNegint)
        return name + ": not an integer";
      negative = value->kind == Item::kNegint;
      magnitude = value->n;
    }
    bool fits = false, same = false;
    if (m->type == CONFIG_TYPE_INT) {
      fits = magnitude <= uint64_t{INT32_MAX};
      int64_t want = negative ? -1 - int64_t(magnitude) : int64_t(magnitude);
      same = load<int32_t>(record, m->offset) == want;
    } else if (m->type == CONFIG_TYPE_UINT) {
      fits = !negative && magnitude <= UINT32_MAX;
      same = load<uint32_t>(record, m->offset) == magnitude;
    } else {
      // Below 2^32 on every target, whatever unsigned long holds here.
      fits = !negative && magnitude <= UINT32_MAX;
      same = load<unsigned long>(record, m->offset) == magnitude;
    }
    if (!fits) return name + ": out of the member's range";
    if (!same) return name + ": not the integer in the bytes";
  }
  return {};
}

// Empty when the accepted bytes are one well-formed map that the record
// matches, with nothing after it.
inline std::string explain_accepted(const config_struct_desc *desc,
                                    const void *record, const uint8_t *data,
                                    size_t size) {
  WireReader rd(data, size);
  Item map;
  if (!rd.item(map)) return "the bytes are not one well-formed definite item";
  if (!rd.at_end()) return "bytes follow the record";
  return mismatch(desc, record, map, "");
}

// ---- Round trip ----

struct Freer {
  const config_struct_desc *desc;
  void operator()(void *record) const { config_freestruct(desc, &record); }
};
using Record = std::unique_ptr<void, Freer>;

inline Record decode(const config_struct_desc *desc, const void *data,
                     size_t size) {
  return Record(config_buf2struct(data, size, OZSYNC_STATES_struct, desc),
                Freer{desc});
}

inline std::string round_trip(const config_struct_desc *desc,
                              const void *record) {
  // The room <x>_sync_setcfg() gives a record.
  unsigned char first[8192], second[8192];
  int n = config_struct2buf(record, first, sizeof first, OZSYNC_STATES_struct,
                            desc);
  if (n < 0) return "a decoded record does not encode: " + std::to_string(n);
  Record again = decode(desc, first, size_t(n));
  if (!again) return "the encoding of a decoded record does not decode";
  std::string member = test::differs(desc, record, again.get());
  if (!member.empty()) return member + " changes in a round trip";
  int m = config_struct2buf(again.get(), second, sizeof second,
                            OZSYNC_STATES_struct, desc);
  if (m != n || std::memcmp(first, second, size_t(n)) != 0)
    return "the same record encodes to other bytes";
  return {};
}

// ---- Delivery through the typed accessors ----

// What the notifier saw. It compares on the dispatch thread, while the
// record it was handed still lives; kivipc_flush() orders that before the
// caller reads the result.
struct Sink {
  const config_struct_desc *desc = nullptr;
  const void *expected = nullptr;  // NULL: the defaults
  int calls = 0;
  std::string fault;
};

template <typename T>
void on_record(T *record, void *context) {
  auto *sink = static_cast<Sink *>(context);
  ++sink->calls;
  std::string fault;
  if (sink->expected)
    fault = test::differs(sink->desc, sink->expected, record);
  else if (!test::is_default(sink->desc, record))
    fault = "not the defaults";
  if (sink->fault.empty()) sink->fault = fault;
}

template <typename T, const config_struct_desc *const *Desc,
          int (*Setcfg)(kivipc_handle, const char *, const T *),
          int (*Register)(kivipc_handle, const char *, void (*)(T *, void *),
                          void *)>
class Channel {
 public:
  // One endpoint and registration per structure, made on first use and kept
  // for the process: registering anew for every input would deliver the
  // value retained from the input before.
  static Channel *get() {
    static Channel *c = [] {
      auto *ch = new Channel;
      ch->state_ = std::string("ozsync_fuzz_") + (*Desc)->name;
      ch->endpoint_ = kivipc_create(ch->state_.c_str());
      if (!ch->endpoint_ ||
          Register(ch->endpoint_, ch->state_.c_str(), on_record<T>,
                   &ch->sink_) != 0)
        ch->endpoint_ = nullptr;
      return ch;
    }();
    return c;
  }

  // Publishes the bytes as they are; the notifier must get `expected`, or
  // the defaults when that is NULL.
  std::string publish_bytes(const uint8_t *data, size_t size,
                            const void *expected) {
    return deliver(expected, [&] {
      return kivipc_state_set(endpoint_, state_.c_str(), data, size);
    });
  }

  std::string publish_record(const void *record) {
    return deliver(record, [&] {
      return Setcfg(endpoint_, state_.c_str(), static_cast<const T *>(record));
    });
  }

 private:
  template <typename Publish>
  std::string deliver(const void *expected, Publish publish) {
    if (!endpoint_) return "no endpoint or registration for the notifier";
    sink_ = Sink{*Desc, expected, 0, {}};
    int rc = publish();
    if (rc != 0) return "publishing gave " + std::to_string(rc);
    kivipc_flush();
    if (sink_.calls != 1)
      return "the notifier ran " + std::to_string(sink_.calls) + " times";
    return sink_.fault.empty() ? sink_.fault : "delivered: " + sink_.fault;
  }

  std::string state_;
  kivipc_handle endpoint_ = nullptr;
  Sink sink_;
};

template <typename T, const config_struct_desc *const *Desc,
          int (*Setcfg)(kivipc_handle, const char *, const T *),
          int (*Register)(kivipc_handle, const char *, void (*)(T *, void *),
                          void *)>
std::string check(const uint8_t *data, size_t size) {
  using Ch = Channel<T, Desc, Setcfg, Register>;
  const config_struct_desc *desc = *Desc;
  Record record = decode(desc, data, size);
  std::string fault;
  if (record) {
    fault = explain_accepted(desc, record.get(), data, size);
    if (!fault.empty()) return "accepted, but " + fault;
    fault = round_trip(desc, record.get());
    if (!fault.empty()) return fault;
  }
  fault = Ch::get()->publish_bytes(data, size, record.get());
  if (fault.empty() && record) fault = Ch::get()->publish_record(record.get());
  return fault;
}

// ---- The targets ----

struct Target {
  const char *name;  // the structure, and its directory under fuzz/corpus
  // Empty when the input passes, else what went wrong.
  std::string (*check)(const uint8_t *data, size_t size);
};

#define OZSYNC_FUZZ_TARGET(T)                                              \
  Target {                                                                 \
    #T, &check<T, &OZSYNC_STATES_##T##_struct, T##_setcfg,                 \
               T##_register_cbdata>                                        \
  }
inline constexpr Target kTargets[] = {
    OZSYNC_FUZZ_TARGET(ata_sync),    OZSYNC_FUZZ_TARGET(cable_sync),
    OZSYNC_FUZZ_TARGET(wifi_sync),   OZSYNC_FUZZ_TARGET(dsl_sync),
    OZSYNC_FUZZ_TARGET(fiber_sync),  OZSYNC_FUZZ_TARGET(mobile_sync),
    OZSYNC_FUZZ_TARGET(meshwan_sync),
};
#undef OZSYNC_FUZZ_TARGET

inline const Target *find_target(std::string_view name) {
  for (const Target &t : kTargets)
    if (name == t.name) return &t;
  return nullptr;
}

}  // namespace ozsync_fuzz
