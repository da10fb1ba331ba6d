// What a link's value says, as status, history and listen show it: its
// state, rates and technology, or that it does not decode, and who
// published it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <kivmeta.h>
#include <ozsync/ozsync.h>

namespace ozcli {

struct Reading {
  bool decodes = false;
  int32_t state = 0;
  unsigned long ds = 0, us = 0;
  std::optional<std::string> technology;  // the standard, the RAT
};

// A channel's decoded record.
Reading read_record(sync_types type, const void *record);

// A value's state as a person reads it: the library's name, the number of
// a state without one, or that the value does not decode.
std::string state_text(const Reading &r);
// The same as a JSON value.
std::string state_json(const Reading &r);
// "ds/us", or "-" for a value that does not decode.
std::string rates_text(const Reading &r);
// Showtime green, the failure states red; the others as the terminal has it.
const char *colour_of(const Reading &r);

// The publisher the host names with a value, if any.
std::optional<std::string> publisher_of(const kivmeta_value &meta);

// What the host tells when it knows nothing of a value.
inline constexpr kivmeta_value kNoMeta{-1, 0, -1, 0, 0, "", ""};

}  // namespace ozcli
