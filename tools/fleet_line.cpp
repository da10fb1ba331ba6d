// The lines `ozsync fleet` prints for a device's record (tools/fleet_line.h).
#include "tools/fleet_line.h"

#include <time.h>

#include <cstdio>
#include <string>

#include "tools/format.h"

namespace ozcli {
namespace {

// The command's one JSON and text writers (tools/format.cpp), for topic
// parts: a device name is whatever the centre lets a device use, and bytes
// that are not UTF-8 become U+FFFD, so that every line stays valid JSON.
// MQTT topics hold no NUL, so the C strings lose nothing.
void append_json(std::string &out, std::string_view s) {
  append_json_string(out, std::string(s).c_str());
}
void append_word(std::string &out, std::string_view s) {
  append_text_string(out, std::string(s).c_str());
}

std::string utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &t);
  char ms[8];
  snprintf(ms, sizeof ms, ".%03d", static_cast<int>(ts.tv_nsec / 1000000) % 1000);
  return std::string(date) + ms + "Z";
}

}  // namespace

const Channel *channel_of_state(std::string_view state) {
  constexpr std::string_view kHead = "STATE_", kTail = "_SYNC_STATE";
  if (state.substr(0, kHead.size()) != kHead) return nullptr;
  for (const Channel &c : kChannels) {
    std::string word(c.word);
    for (char &ch : word) ch = static_cast<char>(ch - 'a' + 'A');
    const std::string name = std::string(kHead) + word + std::string(kTail);
    if (state == name) return &c;
    if (c.type == sync_type_ata && state.size() > name.size() &&
        state.substr(0, name.size()) == name &&
        state.find_first_not_of("0123456789", name.size()) == std::string_view::npos)
      return &c;
  }
  return nullptr;
}

std::string format_value(std::string_view device, std::string_view state,
                         const void *payload, size_t len, bool retained, bool json,
                         bool with_time) {
  const Channel *channel = channel_of_state(state);
  std::string body;
  const char *problem = nullptr;
  if (len == 0) {
    problem = "no value";
  } else if (!channel) {
    problem = "not a channel's record";
  } else {
    Record r;
    r.desc = &OZSYNC_STATES_struct[channel->type];
    r.p = config_buf2struct(payload, len, OZSYNC_STATES_struct, r.desc);
    if (r.p) body = format_record(channel->type, r.p, json);
    if (body.empty()) problem = "undecodable";
  }

  std::string out;
  if (json) {
    out = "{\"device\":";
    append_json(out, device);
    out += ",\"state\":";
    append_json(out, state);
    if (with_time) {
      out += ",\"arrived\":";
      out += retained ? "null" : "\"" + utc_now() + "\"";
    }
    out += retained ? ",\"retained\":true" : ",\"retained\":false";
    if (problem) {
      out += ",\"record\":null,\"problem\":";
      append_json(out, problem);
      out += ",\"bytes\":" + std::to_string(len) + "}";
    } else {
      // The record's own object, its members after ours.
      out += ',';
      out.append(body, 1, std::string::npos);
    }
    return out;
  }
  if (with_time) out += (retained ? std::string("retained") : utc_now()) + ' ';
  append_word(out, device);
  out += ' ';
  append_word(out, state);
  out += ' ';
  if (problem)
    out += std::string("(") + problem + ", " + std::to_string(len) + " bytes)";
  else
    out += body;
  return out;
}

}  // namespace ozcli
