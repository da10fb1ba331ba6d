// The lines `ozsync fleet` prints for a device's record as the centre holds
// it: readable text or one JSON object, the record decoded with the
// library's schema as the other subcommands print it. Written with the
// command's one JSON writer (tools/format.h), so that whatever bytes a
// device name or a record holds, every JSON line is valid JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <kivconfig.h>

#include "tools/format.h"

namespace ozcli {

// The channel whose record a state name holds: STATE_<WORD>_SYNC_STATE, and
// STATE_ATA_SYNC_STATE<port> for the ATA ports; NULL for none.
const Channel *channel_of_state(std::string_view state);

// A decoded record, freed with the codec whatever the path.
struct Record {
  const config_struct_desc *desc = nullptr;
  void *p = nullptr;
  Record() = default;
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
  ~Record() {
    if (p) config_freestruct(desc, &p);
  }
};

// One line, without its newline, for a value of a device's state: the
// record as `ozsync listen` prints it, after the device, the state and (with
// `with_time`) the arrival time, "retained" (null in JSON) for what the
// centre held before; an empty value says the state has none, and bytes
// that do not decode say so with their length.
std::string format_value(std::string_view device, std::string_view state,
                         const void *payload, size_t len, bool retained, bool json,
                         bool with_time);

}  // namespace ozcli
