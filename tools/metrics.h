// Prometheus's text exposition format for what the ozsync command knows:
// a device's links (`ozsync status --prometheus`, and the timer that writes
// them for node_exporter's textfile collector) and a fleet's devices as the
// centre holds them (`ozsync fleet --serve`). Names follow Prometheus's
// conventions: base units (seconds, bytes per second), `_total` on counters,
// a HELP and a TYPE line for each family, and a state as a set of labels.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ozcli {

// One link of this device, as `status` holds it. Everything optional is
// left out of the exposition when it is not known.
struct LinkSample {
  std::string link;     // "dsl", "ata0"
  std::string channel;  // "dsl", "ata"
  bool has_record = false;
  bool decodes = false;
  int32_t state = 0;  // when it decodes
  bool up = false;
  std::optional<int64_t> since_s;  // time in the sync state
  std::optional<int64_t> age_s;    // time since the last publication
  std::optional<int64_t> changes;  // changes of the sync state since boot
  std::optional<int64_t> updates;  // republications within a state since boot
  unsigned long rate_ds_kbit = 0, rate_us_kbit = 0;  // when it decodes
  int publisher_alive = -1;  // 1, 0 gone, -1 unknown
};

// The exposition of a device's links, and whether its broker can save
// (nullopt: not known).
std::string link_exposition(const std::vector<LinkSample> &links,
                            std::optional<bool> broker_saves);

// A label value escaped as the exposition format wants it (backslash,
// double quote, newline).
std::string label_value(std::string_view v);

// The devices of a fleet as a reader at the centre holds them: each
// device's newest record per link and whether its bridge is connected.
class FleetView {
 public:
  // A device's record of a link; state nullopt when it does not decode.
  void record(const std::string &device, const std::string &link,
              std::optional<int32_t> state, unsigned long ds_kbit, unsigned long us_kbit);
  // The device's bridge said that it is connected (true) or the centre
  // published its will (false).
  void bridge(const std::string &device, bool connected);
  // The reader's own connection to the centre.
  void connected(bool up) { connected_ = up; }
  void forget() { devices_.clear(); }

  // Aggregates always; per-device series for the devices named, or for
  // all of them when `all`.
  std::string exposition(const std::set<std::string> &devices, bool all) const;

 private:
  struct LinkValue {
    std::optional<int32_t> state;
    unsigned long ds = 0, us = 0;
  };
  struct Device {
    std::optional<bool> bridge;
    std::map<std::string, LinkValue> links;
  };
  std::map<std::string, Device> devices_;
  bool connected_ = false;
};

}  // namespace ozcli
