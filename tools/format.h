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

#include <ozsync/ozsync.h>

namespace ozcli {

struct Channel {
  const char *word;  // as in ozsync_notify_<word>
  sync_types type;
};

inline constexpr Channel kChannels[] = {
    {"ata", sync_type_ata},       {"cable", sync_type_cable},
    {"wifi", sync_type_wifi},     {"dsl", sync_type_dsl},
    {"fiber", sync_type_fiber},   {"mobile", sync_type_mobile},
    {"meshwan", sync_type_meshwan},
};

// The ATA ports the library can listen for.
inline constexpr uint32_t kAtaPorts = 4;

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
// The short name of a value that has one ("vdsl", "4g-lte").
std::string short_name(const Names &names, int32_t value);
// The short names, comma-separated, for help texts.
std::string name_list(const Names &names);

// JSON text of a C string, quotes included. Bytes that are not UTF-8
// become U+FFFD, so that whatever a publisher put into a string, every line
// stays valid JSON.
void append_json_string(std::string &out, const char *s);
// Readable text of a C string: bare when it is a plain word, else quoted as
// in JSON, so that blanks, '=' and empty strings cannot be misread.
void append_text_string(std::string &out, const char *s);

// One line without its newline: readable, or one JSON object.
std::string format_record(sync_types type, const void *record, bool json);
// The exported structure list with its members and the sync type
// enumeration: readable lines, or one JSON object and a newline.
std::string format_schema(bool json);

}  // namespace ozcli
