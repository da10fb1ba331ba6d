// The order of a device's records at the centre of a fleet. The centre
// speaks MQTT 3.1.1, which drops the guard's stamps (boot id, change number,
// time), so each device's anti-entropy (scripts/fleet-resend) writes an
// order record beside every state, fleet/<device>/kivipc/order/<state>:
//   kivipc-order 1 boot=B seq=N ns=T wall_ms=W crc=C len=L
// C and L are the POSIX cksum of the record's bytes, which tie the order to
// the record it describes. A reader remembers the orders it has seen, so a
// record that matches an older order than one seen is known to be older.
// The text is another process's: every field is checked, nothing trusted.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ozcli {

struct RecordOrder {
  std::string boot;  // 32 lower-case hex digits, or "0" when unknown
  uint64_t seq = 0;
  int64_t ns = 0;       // the publication's boot time
  int64_t wall_ms = 0;  // its wall-clock time
  uint32_t crc = 0;
  uint64_t len = 0;
};

// The POSIX cksum of the bytes (CRC-32, polynomial 0x04C11DB7, the length
// appended), as `cksum` prints it.
inline uint32_t posix_cksum(std::string_view bytes) {
  uint32_t crc = 0;
  auto step = [&crc](uint8_t b) {
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  };
  for (unsigned char c : bytes) step(c);
  for (uint64_t n = bytes.size(); n != 0; n >>= 8) step(static_cast<uint8_t>(n & 0xff));
  return ~crc;
}

namespace order_detail {
template <typename T>
bool number(std::string_view s, T *out) {
  if (s.empty() || s.size() > 20) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && *out >= 0;
}
}  // namespace order_detail

// nullopt for anything that is not an order record of version 1.
inline std::optional<RecordOrder> parse_order(std::string_view text) {
  constexpr std::string_view kHead = "kivipc-order 1";
  if (text.size() > 512 || text.substr(0, kHead.size()) != kHead) return std::nullopt;
  text.remove_prefix(kHead.size());
  RecordOrder o;
  int have = 0;
  while (!text.empty()) {
    if (text.front() != ' ') return std::nullopt;
    text.remove_prefix(1);
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(end);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    bool ok = false;
    if (key == "boot") {
      ok = value == "0" || (value.size() == 32 && value.find_first_not_of("0123456789abcdef") ==
                                                      std::string_view::npos);
      if (ok) o.boot.assign(value);
    } else if (key == "seq") {
      ok = order_detail::number(value, &o.seq);
    } else if (key == "ns") {
      ok = order_detail::number(value, &o.ns);
    } else if (key == "wall_ms") {
      ok = order_detail::number(value, &o.wall_ms);
    } else if (key == "crc") {
      uint64_t c = 0;
      ok = order_detail::number(value, &c) && c <= 0xffffffffu;
      o.crc = static_cast<uint32_t>(c);
    } else if (key == "len") {
      ok = order_detail::number(value, &o.len);
    } else {
      ok = true;  // a field of a later writer
      continue;
    }
    if (!ok) return std::nullopt;
    ++have;
  }
  if (have < 6) return std::nullopt;
  return o;
}

// Whether a is newer than b: within one boot by the boot clock, then the
// change number; across boots by the wall clock (the only one they share).
inline bool newer(const RecordOrder &a, const RecordOrder &b) {
  if (a.boot == b.boot && a.boot != "0") {
    if (a.ns != b.ns) return a.ns > b.ns;
    return a.seq > b.seq;
  }
  return a.wall_ms > b.wall_ms;
}

enum class Age { kCurrent, kOlder, kUnconfirmed };

inline const char *age_name(Age a) {
  switch (a) {
    case Age::kOlder: return "older";
    case Age::kUnconfirmed: return "unconfirmed";
    case Age::kCurrent: break;
  }
  return "current";
}

// The orders a reader has seen, per device and state, across its
// connections and nodes.
class OrderBook {
 public:
  using Key = std::pair<std::string, std::string>;

  void saw(const Key &key, const RecordOrder &o) {
    Entry &e = book_[key];
    if (!e.newest || newer(o, *e.newest)) e.newest = o;
    for (const RecordOrder &k : e.known)
      if (k.crc == o.crc && k.len == o.len && !newer(o, k) && !newer(k, o)) return;
    e.known.push_back(o);
    if (e.known.size() > kKept) e.known.pop_front();
  }

  // A record's age: older when it matches an order older than the newest
  // seen; unconfirmed when it is a retained copy that matches none while a
  // newest order for other bytes is known (it may be older or newer);
  // current otherwise. `matched` gets the record's own order when known.
  Age age(const Key &key, std::string_view bytes, bool retained,
          std::optional<RecordOrder> *matched = nullptr) const {
    const auto at = book_.find(key);
    if (at == book_.end() || !at->second.newest) return Age::kCurrent;
    const Entry &e = at->second;
    const uint32_t crc = posix_cksum(bytes);
    const RecordOrder *best = nullptr;
    for (const RecordOrder &k : e.known)
      if (k.crc == crc && k.len == bytes.size() && (!best || newer(k, *best))) best = &k;
    if (best) {
      if (matched) *matched = *best;
      return newer(*e.newest, *best) ? Age::kOlder : Age::kCurrent;
    }
    return retained ? Age::kUnconfirmed : Age::kCurrent;
  }

 private:
  static constexpr size_t kKept = 16;
  struct Entry {
    std::optional<RecordOrder> newest;
    std::deque<RecordOrder> known;
  };
  std::map<Key, Entry> book_;
};

}  // namespace ozcli
