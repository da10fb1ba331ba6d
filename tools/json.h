// The command's one JSON writer: strings, and objects built a member at a
// time, one object a line. Whatever bytes a publisher or a device put into
// a string, what comes out is valid JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ozcli {

// JSON text of a string, quotes included. Bytes that are not UTF-8 become
// U+FFFD, control characters and DEL are escaped.
void append_json_string(std::string &out, std::string_view s);

// {"key":value,...}: members in the order added; an empty optional is null.
class JsonObject {
 public:
  // A value that is JSON already (a nested object, a name or null).
  JsonObject &raw(std::string_view key, std::string_view json);
  JsonObject &text(std::string_view key, const std::optional<std::string> &v);
  JsonObject &number(std::string_view key, std::optional<long long> v);
  JsonObject &boolean(std::string_view key, std::optional<bool> v);
  // The members of another object, its braces gone, after these.
  JsonObject &merge(std::string_view object);
  // The object and a newline.
  std::string line() const { return out_ + "}\n"; }
  // The object alone.
  std::string str() const { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

}  // namespace ozcli
