/*
 * Copies what is shown of a link out of its channel's record, then renders it as text, JSON or a
 * colour. A Reading that was never filled has decodes false, and each renderer tests that first,
 * so its zero state and rates are not shown as real ones.
 */
#include "tools/reading.h"

#include "tools/format.h"
#include "tools/json.h"
#include "tools/table.h"

namespace ozcli {

namespace {
constexpr const char *kUndecodable = "undecodable";
}  // namespace

Reading read_record(sync_types type, const void *record) {
  Reading r;
  // Read before the type is looked at, so every channel's record must begin with the common_sync
  // fields.
  const auto *common = static_cast<const common_sync *>(record);
  r.decodes = true;
  r.state = common->sync_state;
  r.ds = common->sync_rate_ds;
  r.us = common->sync_rate_us;
  switch (type) {
    case sync_type_dsl:
      r.technology =
          short_name(kDslStandards, static_cast<const dsl_sync *>(record)->dsl_standard);
      break;
    case sync_type_fiber:
      r.technology = short_name(kFiberStandards,
                                static_cast<const fiber_sync *>(record)->fiber_standard);
      break;
    case sync_type_mobile:
      r.technology = short_name(kRats, static_cast<const mobile_sync *>(record)->rat);
      break;
    // Other types leave technology unset.
    default:
      break;
  }
  return r;
}

std::string state_text(const Reading &r) {
  return r.decodes ? short_name(kStates, r.state) : kUndecodable;
}

std::string state_json(const Reading &r) {
  // A state without a name becomes a bare number: 42, not "42".
  std::string out;
  if (!r.decodes)
    append_json_string(out, kUndecodable);
  else if (has_name(kStates, r.state))
    append_json_string(out, short_name(kStates, r.state));
  else
    out = std::to_string(r.state);
  return out;
}

std::string rates_text(const Reading &r) {
  return r.decodes ? std::to_string(r.ds) + "/" + std::to_string(r.us) : "-";
}

const char *colour_of(const Reading &r) {
  if (!r.decodes) return kRed;
  if (r.state == SYNC_SHOWTIME) return kGreen;
  if (r.state == SYNC_NO_SYNC || r.state == SYNC_BAD_CABLE) return kRed;
  return nullptr;
}

std::optional<std::string> publisher_of(const kivmeta_value &meta) {
  // An empty name means no publisher, told apart as nullopt.
  if (!meta.publisher[0]) return std::nullopt;
  return std::string(meta.publisher);
}

}  // namespace ozcli
