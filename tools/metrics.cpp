// The exposition is written family by family: each family's HELP and TYPE
// once, then its samples, as the format requires (a family's samples may
// not be split by another family's).
#include "tools/metrics.h"

#include <ozsync/ozsync.h>

#include "tools/format.h"
#include "tools/utf8.h"

namespace ozcli {
namespace {

// The state label of a record that does not decode, so that its link still shows up in the state
// families.
constexpr const char *kUndecodable = "undecodable";

struct Family {
  const char *name;
  const char *type;
  const char *help;
};

// The device's families.
constexpr Family kLinkState{"ozsync_link_state", "gauge",
                            "1 for the link's current sync state, 0 for the others"};
constexpr Family kLinkUp{"ozsync_link_up", "gauge", "1 when the link is in showtime"};
constexpr Family kLinkSince{"ozsync_link_state_seconds", "gauge",
                            "Seconds since the link's sync state last changed"};
constexpr Family kLinkAge{"ozsync_link_publication_age_seconds", "gauge",
                          "Seconds since the link's record was last published"};
constexpr Family kLinkChanges{"ozsync_link_state_changes_total", "counter",
                              "Changes of the link's sync state since boot"};
constexpr Family kLinkUpdates{"ozsync_link_updates_total", "counter",
                              "Republications of the link's record within a state since boot"};
constexpr Family kLinkDs{"ozsync_link_rate_downstream_bytes_per_second", "gauge",
                         "The link's downstream sync rate"};
constexpr Family kLinkUs{"ozsync_link_rate_upstream_bytes_per_second", "gauge",
                         "The link's upstream sync rate"};
constexpr Family kLinkAlive{"ozsync_link_publisher_alive", "gauge",
                            "1 while the process that published the link's record runs"};
constexpr Family kBrokerSaves{"ozsync_broker_saves", "gauge",
                              "1 while the device's broker can save its database"};

// The centre's families.
constexpr Family kFleetConnected{"ozsync_fleet_reader_connected", "gauge",
                                 "1 while this reader is connected to the centre"};
constexpr Family kFleetDevices{"ozsync_fleet_devices", "gauge",
                               "Devices the centre holds records of, by reachability"};
constexpr Family kFleetUnreachable{"ozsync_fleet_devices_unreachable", "gauge",
                                   "Devices whose bridge to the centre is down"};
constexpr Family kFleetLinks{"ozsync_fleet_links", "gauge",
                             "Devices per link and sync state"};
constexpr Family kDeviceReachable{"ozsync_fleet_device_reachable", "gauge",
                                  "1 while the device's bridge to the centre is connected"};
constexpr Family kDeviceState{"ozsync_fleet_link_state", "gauge",
                              "1 for each device's link in its current sync state"};
constexpr Family kDeviceUp{"ozsync_fleet_link_up", "gauge",
                           "1 when the device's link is in showtime"};
constexpr Family kDeviceDs{"ozsync_fleet_link_rate_downstream_bytes_per_second", "gauge",
                           "The device's link's downstream sync rate"};
constexpr Family kDeviceUs{"ozsync_fleet_link_rate_upstream_bytes_per_second", "gauge",
                           "The device's link's upstream sync rate"};

// Builds the text one sample at a time: family() sets the name, label() calls gather the labels,
// and value() writes the line and ends the sample. A family must be started before its first
// value, since the name stays in force until the next family().
class Writer {
 public:
  // Starts a family; its samples follow.
  void family(const Family &f) {
    name_ = f.name;
    out_ += std::string("# HELP ") + f.name + ' ' + f.help + '\n';
    out_ += std::string("# TYPE ") + f.name + ' ' + f.type + '\n';
  }
  // The first label opens the brace and later ones add a comma; value() closes it. Under
  // ozsync_link_up, link "ata0" and channel "ata" with value 1 give
  // ozsync_link_up{link="ata0",channel="ata"} 1. The key is written as it is; only the value is
  // escaped.
  Writer &label(const char *key, std::string_view value) {
    labels_ += labels_.empty() ? "{" : ",";
    labels_ += key;
    labels_ += "=\"" + label_value(value) + '"';
    return *this;
  }
  void value(long long v) {
    out_ += name_ + labels_ + (labels_.empty() ? "" : "}") + ' ' + std::to_string(v) + '\n';
    // Without this the next sample would carry this one's labels too.
    labels_.clear();
  }
  const std::string &text() const { return out_; }

 private:
  std::string out_, name_, labels_;
};

// The state is ignored when the record does not decode, so callers may pass any filler, such as 0.
std::string state_label(bool decodes, int32_t state) {
  return decodes ? short_name(kStates, state) : kUndecodable;
}

bool named_state(int32_t state) {
  for (int32_t v : kStates.values)
    if (v == state) return true;
  return false;
}

// Each named state, and the value's own when it has no name: a state set
// whose series stay the same from one scrape to the next.
std::vector<std::string> state_labels(bool decodes, int32_t state) {
  std::vector<std::string> out;
  for (int32_t v : kStates.values) out.push_back(short_name(kStates, v));
  // Makes sure the current state is in the list, so link_exposition finds a label to set to 1. An
  // undecodable record gets 0 for the named states and 1 for this extra label.
  if (!decodes || !named_state(state)) out.push_back(state_label(decodes, state));
  return out;
}

// Records carry kbit/s; Prometheus's base unit is the byte (1 kbit/s is
// 125 bytes/s, exactly).
constexpr long long kBytesPerKbit = 125;

}  // namespace


// Each pass consumes at least one byte, so the loop ends on any input. A quote or backslash gains
// a backslash, a newline becomes the two characters \n, and a well-formed UTF-8 sequence is copied
// whole.
std::string label_value(std::string_view v) {
  std::string out;
  while (!v.empty()) {
    const char c = v.front();
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (const size_t n = utf8_length(v)) {
      out.append(v.substr(0, n));
      v.remove_prefix(n);
      // The sequence is already removed; falling through would drop the byte after it.
      continue;
    } else {
      // A label must be UTF-8, or the scraper drops the whole exposition:
      // a byte that is not becomes U+FFFD.
      out += "\xef\xbf\xbd";
    }
    v.remove_prefix(1);
  }
  return out;
}

// Links without a record are left out of every family. The state family has its own loop because
// it writes several samples per link with one more label; the other link families go through the
// lambda, one sample per link at most.
std::string link_exposition(const std::vector<LinkSample> &links,
                            std::optional<bool> broker_saves) {
  Writer w;
  // One family over every link that has a record; a sample per link.
  auto each = [&](const Family &f, auto &&emit) {
    bool started = false;
    for (const LinkSample &s : links) {
      if (!s.has_record) continue;
      auto v = emit(s);
      if (!v) continue;
      // The header waits for the first real value, so a family nobody has a value for leaves no
      // HELP or TYPE line behind.
      if (!started) w.family(f);
      started = true;
      w.label("link", s.link).label("channel", s.channel).value(*v);
    }
  };
  bool started = false;
  for (const LinkSample &s : links) {
    if (!s.has_record) continue;
    if (!started) w.family(kLinkState);
    started = true;
    // Made by the same function as the extra entry of state_labels, so comparing the strings below
    // finds the current state.
    const std::string current = state_label(s.decodes, s.state);
    for (const std::string &st : state_labels(s.decodes, s.state))
      w.label("link", s.link).label("channel", s.channel).label("state", st).value(
          st == current ? 1 : 0);
  }
  using O = std::optional<long long>;
  // Written for undecodable records too, from the up flag as the caller set it.
  each(kLinkUp, [](const LinkSample &s) { return O(s.up ? 1 : 0); });
  each(kLinkSince, [](const LinkSample &s) { return s.since_s ? O(*s.since_s) : O(); });
  each(kLinkAge, [](const LinkSample &s) { return s.age_s ? O(*s.age_s) : O(); });
  each(kLinkChanges, [](const LinkSample &s) { return s.changes ? O(*s.changes) : O(); });
  each(kLinkUpdates, [](const LinkSample &s) { return s.updates ? O(*s.updates) : O(); });
  // An undecodable record gives no sample, as a 0 would read as a measured rate. The cast comes
  // before the multiplication because unsigned long may have 32 bits: 40000000 kbit/s is
  // 5000000000 bytes/s, which would not fit.
  each(kLinkDs, [](const LinkSample &s) {
    return s.decodes ? O(static_cast<long long>(s.rate_ds_kbit) * kBytesPerKbit) : O();
  });
  each(kLinkUs, [](const LinkSample &s) {
    return s.decodes ? O(static_cast<long long>(s.rate_us_kbit) * kBytesPerKbit) : O();
  });
  // Only 0 and 1 are written; the -1 for unknown leaves the sample out.
  each(kLinkAlive, [](const LinkSample &s) {
    return s.publisher_alive >= 0 ? O(s.publisher_alive) : O();
  });
  // A known false is written as 0; only an unknown answer leaves the family out.
  if (broker_saves) {
    w.family(kBrokerSaves);
    w.value(*broker_saves ? 1 : 0);
  }
  return w.text();
}

// ---- The centre ----------------------------------------------------------------

void FleetView::record(const std::string &device, const std::string &link,
                       std::optional<int32_t> state, unsigned long ds_kbit,
                       unsigned long us_kbit) {
  // Creates the device on first sight and replaces the link's earlier record. The bridge stays
  // unset until bridge() is called, and the device counts as "unknown" meanwhile.
  devices_[device].links[link] = {state, ds_kbit, us_kbit};
}

void FleetView::bridge(const std::string &device, bool connected) {
  // May come before any record: the device is then counted by reachability but has no link series.
  devices_[device].bridge = connected;
}

// One pass over the devices gathers the totals, which are written whatever the arguments; the
// per-device families follow for the chosen devices. The connection flag does not affect the rest:
// after a lost connection the devices stay as last recorded until forget() is called.
std::string FleetView::exposition(const std::set<std::string> &wanted, bool all) const {
  Writer w;
  w.family(kFleetConnected);
  w.value(connected_ ? 1 : 0);

  long long yes = 0, no = 0, unknown = 0;
  // Per link and state; every named state of a link is shown, so that a
  // query for one (showtime) finds a zero rather than nothing.
  std::map<std::string, std::map<std::string, long long>> per_link;
  for (const auto &[name, d] : devices_) {
    (d.bridge ? (*d.bridge ? yes : no) : unknown) += 1;
    for (const auto &[link, v] : d.links) {
      auto &states = per_link[link];
      // try_emplace leaves a count that is already there alone, so running this for every device
      // only fills in missing zeros.
      for (int32_t s : kStates.values) states.try_emplace(short_name(kStates, s), 0);
      // A state without a name, or an undecodable record, gets its entry only here, so it appears
      // only while some device has it. Two devices in showtime on "dsl" and one undecodable give
      // 2, 1, and 0 for the other named states.
      ++states[state_label(v.state.has_value(), v.state.value_or(0))];
    }
  }
  w.family(kFleetDevices);
  w.label("reachable", "true").value(yes);
  w.label("reachable", "false").value(no);
  w.label("reachable", "unknown").value(unknown);
  w.family(kFleetUnreachable);
  // Devices whose bridge state is unknown are not counted as unreachable.
  w.value(no);
  w.family(kFleetLinks);
  for (const auto &[link, states] : per_link)
    for (const auto &[state, n] : states) w.label("link", link).label("state", state).value(n);

  // Pointers to the map's own entries avoid copying the devices; they hold because nothing here
  // changes the map. A wanted name that the map lacks adds nothing.
  std::vector<const std::pair<const std::string, Device> *> shown;
  for (const auto &entry : devices_)
    if (all || wanted.count(entry.first)) shown.push_back(&entry);
  // Leaves before any per-device header is written.
  if (shown.empty()) return w.text();

  // Unlike the lambda in link_exposition, this writes the header at once, even if emit then skips
  // every link.
  auto per_link_family = [&](const Family &f, auto &&emit) {
    w.family(f);
    for (const auto *entry : shown)
      for (const auto &[link, v] : entry->second.links) emit(entry->first, link, v);
  };
  w.family(kDeviceReachable);
  for (const auto *entry : shown)
    if (entry->second.bridge) w.label("device", entry->first).value(*entry->second.bridge);
  // Only the current state is written, always as 1, which keeps the series few across a fleet.
  // When the state changes, the old series ends rather than falling to 0.
  per_link_family(kDeviceState, [&](const std::string &dev, const std::string &link,
                                    const LinkValue &v) {
    w.label("device", dev)
        .label("link", link)
        .label("state", state_label(v.state.has_value(), v.state.value_or(0)))
        .value(1);
  });
  per_link_family(kDeviceUp, [&](const std::string &dev, const std::string &link,
                                 const LinkValue &v) {
    // An empty optional never equals a value, so an undecodable record counts as not up and gives
    // 0.
    w.label("device", dev).label("link", link).value(v.state == SYNC_SHOWTIME ? 1 : 0);
  });
  per_link_family(kDeviceDs, [&](const std::string &dev, const std::string &link,
                                 const LinkValue &v) {
    // No state means the record did not decode, so its rates are left out rather than shown as 0.
    if (v.state) w.label("device", dev).label("link", link).value(static_cast<long long>(v.ds) * kBytesPerKbit);
  });
  per_link_family(kDeviceUs, [&](const std::string &dev, const std::string &link,
                                 const LinkValue &v) {
    if (v.state) w.label("device", dev).label("link", link).value(static_cast<long long>(v.us) * kBytesPerKbit);
  });
  return w.text();
}

}  // namespace ozcli
