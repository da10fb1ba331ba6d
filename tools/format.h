// The ozsync tool's vocabulary: channel words, the names of enumerated member
// values, and the text and JSON forms of records and of the schema. Every
// record is printed by walking the library's exported schema tables, so a
// member added there shows up here without a change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <kivconfig.h>
#include <ozsync/ozsync.h>

#include "ozsync/names.h"
#include "tools/json.h"

namespace ozcli {

// The channels, their words and state keys: the library's own list.
using Channel = ozsync::names::ChannelName;
inline constexpr auto &kChannels = ozsync::names::kChannels;
// The ATA ports the library can listen for.
inline constexpr uint32_t kAtaPorts = ozsync::names::kAtaPorts;

const Channel *find_channel(std::string_view word);
const Channel *find_channel(sync_types type);

// The values of one enumerated member that have a name of their own, and the
// library's value-to-text function for them. The texts are the library's,
// never copied. The lists of values are copies, since the library exports
// no table of them; tests/format_test.cpp holds each to its function.
struct Names {
  const char *(*text)(int32_t);
  std::span<const int32_t> values;
  const char *prefix;  // left out of the short name ("DSL_" of "DSL_VDSL")
};

extern const Names kStates;
extern const Names kDslStandards;
extern const Names kFiberStandards;
extern const Names kOpmodes;
extern const Names kRats;

// The value a name or a decimal number stands for. Names are matched without
// regard to case, blanks and punctuation, with or without their prefix or a
// leading generation ("lte" and "4G LTE" both give 7). Numbers need not have
// a name: the library decides what it accepts.
std::optional<int32_t> parse_value(const Names &names, std::string_view text);
// Whether the value has a name of its own.
bool has_name(const Names &names, int32_t value);
// The short name of a value that has one ("vdsl", "4g-lte").
std::string short_name(const Names &names, int32_t value);
// The short names, comma-separated, for help texts.
std::string name_list(const Names &names);

// Readable text of a C string: bare when it is a plain word, else quoted as
// in JSON, so that blanks, '=' and empty strings cannot be misread.
void append_text_string(std::string &out, const char *s);

// The descriptor of the exported structure of that name, or of a channel's
// record; null when there is none.
const config_struct_desc *find_struct(std::string_view name);
const config_struct_desc *descriptor_of(const Channel &channel);

// One line without its newline: readable, or one JSON object.
std::string format_record(sync_types type, const void *record, bool json);
// The exported structure list with its members and the sync type
// enumeration: readable lines, or one JSON object and a newline.
std::string format_schema(bool json);

}  // namespace ozcli
