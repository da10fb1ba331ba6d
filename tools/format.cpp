/*
 * Turns channel words, enumerated values and sync records into text or JSON, and turns names back
 * into numbers. A record is printed by walking the library's schema tables: format_record() finds
 * the channel and its descriptor, collect() flattens the bytes into a list of Fields, and
 * text_record() or json_record() writes that list out. Parsing and printing share the same Names
 * tables, so a name that is printed can be typed back in. The functions work on constant tables
 * and their arguments and keep no state between calls.
 */
#include "tools/format.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ozcli {

const Channel *find_channel(std::string_view word) {
  for (const Channel &c : kChannels)
    if (word == c.word) return &c;
  return nullptr;
}

const Channel *find_channel(sync_types type) {
  for (const Channel &c : kChannels)
    if (type == c.type) return &c;
  return nullptr;
}

namespace {

// The values that each value-to-text function of the library names, copied
// from it (see format.h).
constexpr int32_t kStateValues[] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr int32_t kDslValues[] = {0, 1, 2, 3};
// 1, 2 and 3 are absent, so has_name() refuses them and text_record() prints a fiber_standard of 2
// as the bare number. The order of a list matters too: name_list() prints in it, and parse_value()
// returns the first match.
constexpr int32_t kFiberValues[] = {0, 4, 5, 6};
constexpr int32_t kOpmodeValues[] = {0, 1, 2, 3};
constexpr int32_t kRatValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 255};

}  // namespace

// constinit rejects run-time initialisation, so these tables are ready before any static
// initialiser elsewhere runs. Each holds a span over an array above, which must therefore keep
// static storage.
constinit const Names kStates = {ozsync_state2str, kStateValues, ""};
constinit const Names kDslStandards = {ozsync_dsl_standard2str, kDslValues, "DSL_"};
constinit const Names kFiberStandards = {ozsync_fiber_standard2str, kFiberValues,
                                         "FIBER_"};
constinit const Names kOpmodes = {ozsync_mobile_opmode2str, kOpmodeValues, ""};
constinit const Names kRats = {ozsync_mobile_rat2str, kRatValues, ""};

namespace {

// Members whose values the library names.
struct NamedMember {
  const char *member;
  const Names *names;
};
constexpr NamedMember kNamedMembers[] = {
    {"sync_state", &kStates},      {"dsl_standard", &kDslStandards},
    {"fiber_standard", &kFiberStandards}, {"opmode", &kOpmodes},
    {"rat", &kRats},
};

// Matches on the member name alone, in whichever structure it occurs. Null means a plain value; a
// new enumerated member prints without its name until it has a row in kNamedMembers.
const Names *names_of_member(std::string_view member) {
  for (const NamedMember &n : kNamedMembers)
    if (member == n.member) return n.names;
  return nullptr;
}

// Only values with a name of their own are handed to the library's function:
// the state function reports any other value as a programming error.
const char *text_of(const Names &names, int32_t value) {
  // Null is left to the callers: short_name() and text_record() fall back to the number,
  // json_record() writes null.
  return has_name(names, value) ? names.text(value) : nullptr;
}

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character already lowered. '+' counts as part of a name, so two names that differ only
// by a plus stay distinct.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+';
}

// "4G LTE", "4g-lte" and "4G_LTE" all become "4glte".
std::string normalise(std::string_view s) {
  std::string out;
  for (char c : s)
    if (is_name_char(lower(c))) out += lower(c);
  return out;
}

std::string_view without_prefix(std::string_view text, std::string_view prefix) {
  // Case must match exactly here, because the prefix is removed from the library's text before
  // normalise() lowers it.
  if (!prefix.empty() && text.substr(0, prefix.size()) == prefix)
    text.remove_prefix(prefix.size());
  return text;
}

// "4glte" without its generation is "lte".
std::string_view without_generation(std::string_view n) {
  // The size test leaves at least one character, so a bare "4g" stays "4g" instead of becoming an
  // empty name.
  if (n.size() > 2 && n[0] >= '0' && n[0] <= '9' && n[1] == 'g') n.remove_prefix(2);
  return n;
}

}  // namespace

std::optional<int32_t> parse_value(const Names &names, std::string_view text) {
  if (text.empty()) return std::nullopt;
  int32_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Only a number that fills the whole text counts. "4g-lte" stops after the 4 and goes on to the
  // name search, as does a number too large for int32_t. A number is returned without asking
  // has_name().
  if (ec == std::errc() && end == text.data() + text.size()) return number;

  const std::string wanted = normalise(text);
  // Text made of punctuation alone, such as "--", normalises to nothing and must not match a name
  // that does the same.
  if (wanted.empty()) return std::nullopt;
  for (int32_t v : names.values) {
    const std::string_view full = names.text(v);
    const std::string bare = normalise(without_prefix(full, names.prefix));
    // With the text "DSL_VDSL" and the prefix "DSL_", "vdsl" matches the bare form and "dsl_vdsl"
    // the full one. If two values fit, the earlier one in names.values wins.
    if (wanted == bare || wanted == normalise(full) ||
        wanted == without_generation(bare))
      return v;
  }
  return std::nullopt;
}

std::string short_name(const Names &names, int32_t value) {
  const char *text = text_of(names, value);
  if (!text) return std::to_string(value);
  std::string out;
  bool gap = false;
  for (char c : without_prefix(text, names.prefix)) {
    c = lower(c);
    if (is_name_char(c) || c == '_') {
      // A run of other characters becomes one hyphen, written just before the next kept character:
      // "4G LTE" gives "4g-lte", and separators at either end leave nothing behind.
      if (gap && !out.empty()) out += '-';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

std::string name_list(const Names &names) {
  std::string out;
  for (int32_t v : names.values) {
    if (!out.empty()) out += ", ";
    out += short_name(names, v);
  }
  return out;
}

// Readable text of a C string: bare when it is a plain word, else quoted as
// in JSON, so that blanks, '=' and empty strings cannot be misread.
void append_text_string(std::string &out, const char *s) {
  // The word null is quoted because text_record() prints a missing string as a bare null. The
  // pointer itself must not be null.
  bool bare = *s != '\0' && strcmp(s, "null") != 0;
  for (const char *p = s; bare && *p; ++p) {
    const char c = *p;
    // The loop ends before the terminator gets here, which matters because strchr() would count
    // '\0' as found.
    bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || strchr("._:/@+-", c) != nullptr;
  }
  if (bare)
    out += s;
  else
    append_json_string(out, s);
}

bool has_name(const Names &names, int32_t value) {
  for (int32_t v : names.values)
    if (v == value) return true;
  return false;
}

const config_struct_desc *find_struct(std::string_view name) {
  // The table ends at the CONFIG_KIND_END entry and not at a null name, so entries without a name
  // are stepped over.
  for (const config_struct_desc *d = OZSYNC_STATES_struct; d->kind != CONFIG_KIND_END;
       ++d)
    if (d->name && name == d->name) return d;
  return nullptr;
}

const config_struct_desc *descriptor_of(const Channel &channel) {
  // The temporary string may go after the lookup, since the result points into the library's
  // table.
  return find_struct(std::string(channel.word) + "_sync");
}

namespace {

// One member's value, read from a record through its descriptor.
struct Field {
  const char *name;
  // Tells which of i, u and s holds the value; the others keep their defaults. s is the pointer
  // found in the record, not a copy of its characters, so the record's strings must outlive the
  // list.
  enum { kSigned, kUnsigned, kString } kind;
  int64_t i = 0;
  uint64_t u = 0;
  const char *s = nullptr;
};

// Members of nested structures are flattened into the list: a record's
// common part reads as sync_state, sync_rate_ds and sync_rate_us.
void collect(const config_struct_desc &desc, const unsigned char *base,
             std::vector<Field> &out) {
  for (const config_member_desc *m = desc.members; m && m->name; ++m) {
    const unsigned char *p = base + m->offset;
    switch (m->type) {
      case CONFIG_TYPE_STRUCT:
        // A nested structure's offsets count from its own start, so its address becomes the new
        // base: a structure at offset 8 with a member at 4 is read at byte 12. A name that
        // find_struct() does not know adds no fields.
        if (const config_struct_desc *nested = find_struct(m->struct_name))
          collect(*nested, p, out);
        break;
      case CONFIG_TYPE_INT: {
        int32_t v;
        // memcpy reads the value without assuming that p is aligned for its type.
        memcpy(&v, p, sizeof v);
        out.push_back({m->name, Field::kSigned, v});
        break;
      }
      case CONFIG_TYPE_UINT: {
        uint32_t v;
        memcpy(&v, p, sizeof v);
        out.push_back({m->name, Field::kUnsigned, 0, v});
        break;
      }
      case CONFIG_TYPE_ULONG: {
        unsigned long v;
        memcpy(&v, p, sizeof v);
        out.push_back({m->name, Field::kUnsigned, 0, v});
        break;
      }
      case CONFIG_TYPE_STRING: {
        const char *v;
        memcpy(&v, p, sizeof v);
        out.push_back({m->name, Field::kString, 0, 0, v});
        break;
      }
      default:
        break;  // no other type occurs in the schema
    }
  }
}

void append_number(std::string &out, const Field &f) {
  out += f.kind == Field::kSigned ? std::to_string(f.i) : std::to_string(f.u);
}

// Members keep the order in which collect() found them. The channel word is written as it is, so
// it must need no escaping. An enumerated member gives two keys: "rat":7 is followed by
// "rat_name", which is null when the value has no name.
std::string json_record(const Channel &channel, const std::vector<Field> &fields) {
  std::string out = "{\"channel\":\"";
  out += channel.word;
  out += "\",\"sync_type\":" + std::to_string(channel.type);
  for (const Field &f : fields) {
    out += ",\"";
    out += f.name;
    out += "\":";
    if (f.kind == Field::kString) {
      // Keeps a missing string (null) apart from an empty one ("").
      if (f.s)
        append_json_string(out, f.s);
      else
        out += "null";
      continue;
    }
    append_number(out, f);
    if (const Names *names = names_of_member(f.name)) {
      out += ",\"";
      out += f.name;
      out += "_name\":";
      const char *text = text_of(*names, static_cast<int32_t>(f.i));
      if (text)
        append_json_string(out, text);
      else
        out += "null";
    }
  }
  out += '}';
  return out;
}

std::string text_record(const Channel &channel, const std::vector<Field> &fields) {
  std::string out = channel.word;
  for (const Field &f : fields) {
    const Names *names = f.kind == Field::kSigned ? names_of_member(f.name) : nullptr;
    const char *text = names ? text_of(*names, static_cast<int32_t>(f.i)) : nullptr;
    // The state leads the line, right after the channel.
    if (names == &kStates) {
      // The state is written without a label, at the point where the list holds it, so its place
      // in the line follows the schema's member order.
      out += ' ';
      if (text)
        out += text;
      else
        append_number(out, f);
      continue;
    }
    out += ' ';
    out += f.name;
    out += '=';
    if (f.kind == Field::kString) {
      if (f.s)
        append_text_string(out, f.s);
      else
        out += "null";
    } else if (text) {
      // Library texts may hold blanks: "4G LTE" comes out in quotes and is not taken for two
      // items.
      append_text_string(out, text);
    } else {
      append_number(out, f);
    }
  }
  return out;
}

const char *type_name(int32_t type) {
  switch (type) {
    case CONFIG_TYPE_STRUCT: return "struct";
    case CONFIG_TYPE_INT: return "int";
    case CONFIG_TYPE_UINT: return "uint";
    case CONFIG_TYPE_ULONG: return "ulong";
    case CONFIG_TYPE_STRING: return "string";
    default: return "unknown";
  }
}

std::string json_schema() {
  std::string out = "{\"structs\":[";
  for (const config_struct_desc *d = OZSYNC_STATES_struct; d->kind != CONFIG_KIND_END;
       ++d) {
    // Comparing with the first entry puts the comma before every element but the first.
    if (d != OZSYNC_STATES_struct) out += ',';
    out += "{\"name\":";
    append_json_string(out, d->name);
    out += ",\"kind\":" + std::to_string(d->kind);
    out += ",\"size\":" + std::to_string(d->size);
    out += ",\"config_offset\":" + std::to_string(d->config_offset);
    out += ",\"members\":[";
    for (const config_member_desc *m = d->members; m && m->name; ++m) {
      if (m != d->members) out += ',';
      out += "{\"name\":";
      append_json_string(out, m->name);
      out += ",\"type\":" + std::to_string(m->type);
      out += ",\"type_name\":\"";
      out += type_name(m->type);
      out += "\",\"struct_name\":";
      if (m->struct_name)
        append_json_string(out, m->struct_name);
      else
        out += "null";
      out += ",\"offset\":" + std::to_string(m->offset);
      out += ",\"size\":" + std::to_string(m->size) + "}";
    }
    out += "]}";
  }
  out += "],\"enums\":[{\"name\":\"sync_types\",\"entries\":[";
  // Unlike the structure table, this list ends at a null name.
  for (const config_enum_entry *e = OZSYNC_STATES_sync_types_enum; e->name; ++e) {
    if (e != OZSYNC_STATES_sync_types_enum) out += ',';
    out += "{\"name\":";
    append_json_string(out, e->name);
    out += ",\"value\":" + std::to_string(e->value) + "}";
  }
  out += "]}]}\n";
  return out;
}

std::string text_schema() {
  std::string out;
  // Reused for each line; snprintf() cuts what does not fit and still terminates the string.
  char line[256];
  for (const config_struct_desc *d = OZSYNC_STATES_struct; d->kind != CONFIG_KIND_END;
       ++d) {
    if (d->kind == CONFIG_KIND_STATE)
      snprintf(line, sizeof line, "%s: kind %d, %u bytes, config offset %u\n", d->name,
               d->kind, d->size, d->config_offset);
    else
      snprintf(line, sizeof line, "%s: kind %d, %u bytes\n", d->name, d->kind, d->size);
    out += line;
    for (const config_member_desc *m = d->members; m && m->name; ++m) {
      std::string type = type_name(m->type);
      // Joined first, so that type and structure name share one padded column.
      if (m->struct_name) type = type + " " + m->struct_name;
      snprintf(line, sizeof line, "  %-24s %-20s offset %3u  size %2u\n", m->name,
               type.c_str(), m->offset, m->size);
      out += line;
    }
  }
  out += "sync_types:\n";
  for (const config_enum_entry *e = OZSYNC_STATES_sync_types_enum; e->name; ++e) {
    snprintf(line, sizeof line, "  %3d  %s\n", e->value, e->name);
    out += line;
  }
  return out;
}

}  // namespace

std::string format_record(sync_types type, const void *record, bool json) {
  const Channel *channel = find_channel(type);
  // An empty result stands for an unknown type, a null record or a channel without a descriptor.
  if (!channel || !record) return {};
  const config_struct_desc *desc = descriptor_of(*channel);
  if (!desc) return {};
  std::vector<Field> fields;
  // The record must be the structure that belongs to the type, because its bytes are read at
  // whatever offsets the descriptor gives.
  collect(*desc, static_cast<const unsigned char *>(record), fields);
  return json ? json_record(*channel, fields) : text_record(*channel, fields);
}

std::string format_schema(bool json) { return json ? json_schema() : text_schema(); }

}  // namespace ozcli
