/*
 * Writes JSON text straight into strings. The typed JsonObject methods all go through raw(), which
 * handles commas and keys, while append_json_string() does the escaping.
 */
#include "tools/json.h"

#include <cstdio>

#include "tools/utf8.h"

namespace ozcli {

void append_json_string(std::string &out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    size_t n = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if ((n = utf8_length(s)) != 0) {
      out.append(s.substr(0, n));
    } else {
      out += "\\ufffd";
      // utf8_length() has set n to 0 here; without this reset the loop would not advance.
      n = 1;
    }
    s.remove_prefix(n);
  }
  out += '"';
}

JsonObject &JsonObject::raw(std::string_view key, std::string_view json) {
  // The text starts as "{", so more than one character means a member is already there.
  if (out_.size() > 1) out_ += ',';
  append_json_string(out_, key);
  out_ += ':';
  out_ += json;
  return *this;
}

JsonObject &JsonObject::text(std::string_view key, const std::optional<std::string> &v) {
  std::string json = "null";
  if (v) {
    json.clear();
    append_json_string(json, *v);
  }
  return raw(key, json);
}

JsonObject &JsonObject::number(std::string_view key, std::optional<long long> v) {
  return raw(key, v ? std::to_string(*v) : "null");
}

JsonObject &JsonObject::boolean(std::string_view key, std::optional<bool> v) {
  return raw(key, v ? (*v ? "true" : "false") : "null");
}

// Merging {"b":2} into {"a":1} gives {"a":1,"b":2}. Text without outer braces is ignored, and
// repeated keys are not looked for.
JsonObject &JsonObject::merge(std::string_view object) {
  if (object.size() < 2 || object.front() != '{' || object.back() != '}') return *this;
  object = object.substr(1, object.size() - 2);
  if (object.empty()) return *this;
  if (out_.size() > 1) out_ += ',';
  out_ += object;
  return *this;
}

}  // namespace ozcli
