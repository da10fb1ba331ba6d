// What `ozsync fleet` has shown of each device's state on one connection, so
// that its second subscription, whose answer repeats the retained copies,
// shows only news. Values are compared by their bytes: two records that a
// hash takes for one would hide a change.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace ozcli {

class ShownValues {
 public:
  // Whether a value that arrived for the state is to be shown: the first one
  // and every live one are; a retained copy is when its bytes differ from
  // the last value shown. A value shown is remembered.
  bool news(std::string_view device, std::string_view state, std::string_view value,
            bool retained) {
    auto [at, fresh] = last_.try_emplace(Key(device, state), value);
    if (fresh) return true;
    if (retained && at->second == value) return false;
    at->second.assign(value);
    return true;
  }

  // The value last shown for the state, or NULL.
  const std::string *last(const std::string &device, const std::string &state) const {
    const auto at = last_.find(Key(device, state));
    return at == last_.end() ? nullptr : &at->second;
  }

  void clear() { last_.clear(); }

 private:
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::string> last_;
};

}  // namespace ozcli
