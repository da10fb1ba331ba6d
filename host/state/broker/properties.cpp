#include "properties.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>
#include <cstring>

namespace kiv::broker {
namespace {

enum Key : unsigned {
  kPublished = 1u << 0,
  kBoot = 1u << 1,
  kPublisher = 1u << 2,
  kSession = 1u << 3,
  kSeq = 1u << 4,
  kSince = 1u << 5,
  kUpdates = 1u << 6,
};

using wire::decimal;
using wire::lower_hex;

bool printable_name(std::string_view s) noexcept {
  if (s.empty() || s.size() > KIVIPC_NAME_MAX) return false;
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// The rules applied pair by pair; what stands is written out once every
// pair is in, since a key given twice is unknown whatever its values.
class PropertyReader {
 public:
  PropertyReader(int64_t now_ns, std::string_view boot)
      : now_ns_(now_ns), boot_(boot) {}
  void add(std::string_view key, std::string_view value);
  // Writes what stands into v.
  void finish(Value *v) const;

 private:
  int64_t now_ns_;
  std::string_view boot_;
  unsigned seen_ = 0, twice_ = 0;
  int64_t published_ns_ = -1;
  std::string claimed_boot_;
  std::string publisher_, session_;
  uint64_t seq_ = 0;
  int64_t since_ns_ = -1;
  uint64_t updates_ = 0;
};

}  // namespace

const std::string &this_boot() {
  static const std::string *boot = new std::string(wire::read_boot_id());
  return *boot;
}

bool valid_session(std::string_view s) noexcept {
  return lower_hex(s, kSessionChars);
}

void PropertyReader::add(std::string_view key, std::string_view value) {
  unsigned bit = 0;
  if (key == kPublishedProperty) bit = kPublished;
  else if (key == kBootProperty) bit = kBoot;
  else if (key == kPublisherProperty) bit = kPublisher;
  else if (key == kSessionProperty) bit = kSession;
  else if (key == kSeqProperty) bit = kSeq;
  else if (key == kSinceProperty) bit = kSince;
  else if (key == kUpdatesProperty) bit = kUpdates;
  if (!bit) return;
  if (seen_ & bit) twice_ |= bit;
  seen_ |= bit;
  switch (bit) {
    case kPublished: published_ns_ = decimal(value); break;
    case kBoot: claimed_boot_.assign(value.substr(0, kBootChars + 1)); break;
    case kPublisher:
      if (printable_name(value)) publisher_.assign(value);
      break;
    case kSession:
      if (valid_session(value)) session_.assign(value);
      break;
    case kSeq: {
      const int64_t n = decimal(value);
      seq_ = n > 0 ? static_cast<uint64_t>(n) : 0;
      break;
    }
    case kSince: since_ns_ = decimal(value); break;
    case kUpdates: {
      const int64_t n = decimal(value);
      updates_ = n >= 0 ? static_cast<uint64_t>(n) : 0;
      break;
    }
  }
}

void PropertyReader::finish(Value *v) const {
  const auto known = [&](unsigned bit) {
    return (seen_ & bit) && !(twice_ & bit);
  };
  // A time is comparable only with this boot's clock: one of another boot
  // (a database kept across a reboot) or from ahead of now says nothing.
  const bool same_boot = known(kBoot) && !boot_.empty() &&
                         lower_hex(claimed_boot_, kBootChars) &&
                         claimed_boot_ == boot_;
  v->published_ns = known(kPublished) && same_boot && published_ns_ >= 0 &&
                            published_ns_ <= now_ns_
                        ? published_ns_
                        : -1;
  v->publisher = known(kPublisher) ? publisher_ : std::string();
  v->session = known(kSession) ? session_ : std::string();
  v->seq = known(kSeq) ? seq_ : 0;
  // The time in state is a time of this boot too, and no later than the
  // value it comes with.
  v->since_ns = known(kSince) && v->published_ns >= 0 && since_ns_ >= 0 &&
                        since_ns_ <= v->published_ns
                    ? since_ns_
                    : -1;
  v->updates = known(kUpdates) && v->seq ? updates_ : 0;
  v->update = v->since_ns >= 0 && v->since_ns < v->published_ns;
}

void read_properties(const mosquitto_property *props, int64_t now_ns,
                     Value *v) {
  PropertyReader reader(now_ns, this_boot());
  bool skip = false;
  for (const mosquitto_property *p = props;;) {
    char *name = nullptr, *value = nullptr;
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name,
                                            &value, skip);
    if (!p) break;
    skip = true;
    // libmosquitto ends each string with a NUL of its own; a NUL inside one
    // ends it here, and what follows is never read.
    try {
      reader.add(name ? name : "", value ? value : "");
    } catch (...) {
      free(name);
      free(value);
      throw;
    }
    free(name);
    free(value);
  }
  reader.finish(v);
}

}  // namespace kiv::broker
