// `ozsync status` reads every link's current record through the channels'
// own listeners, as `listen` does, and asks the host inside each callback
// who published the value and when; after that, on this thread, how many
// publications each state had since boot and whether each publisher's
// process still runs.
#include "tools/status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <kivmeta.h>
#include <ozsync/ozsync.h>

#include "tools/format.h"
#include "tools/json.h"
#include "tools/links.h"
#include "tools/metrics.h"
#include "tools/reading.h"
#include "tools/report.h"
#include "tools/table.h"
#include "tools/when.h"

namespace ozcli {
namespace {

constexpr int64_t kNsPerS = 1000000000;

struct Current {
  bool got = false;
  Reading reading;
  kivmeta_value meta = kNoMeta;
};

// Filled by the callbacks, which run on the host's dispatch thread.
struct Collector {
  std::mutex mu;
  std::vector<Current> links;
};

struct Slot {
  Collector *collector;
  size_t index;
};

void on_current(sync_types type, void *record, void *context) {
  const Slot &slot = *static_cast<const Slot *>(context);
  try {
    // A record that stands for a value that did not decode is no reading:
    // its defaults are nobody's record.
    Current now;
    now.got = true;
    if (kivmeta_delivering(&now.meta) != 0) now.meta = {-1, 0, -1, 0, 0, "", ""};
    if (kivmeta_undecodable(nullptr, 0) == 0) now.reading = read_record(type, record);
    std::lock_guard<std::mutex> lock(slot.collector->mu);
    slot.collector->links[slot.index] = std::move(now);
  } catch (...) {
    // Out of memory: this link keeps what it had.
  }
}

struct LinkStatus {
  Link link;
  Current current;
  std::optional<int64_t> since_ns;  // since the sync state last changed
  std::optional<int64_t> age_ns;    // since the last publication
  int64_t changes = -1;  // negative: not known
  int64_t updates = -1;  // publications in the same state, counted apart
  int alive = -1;     // 1, 0 gone, -1 unknown
  bool up = false;
};

std::string alive_json(int alive) {
  return alive == 1 ? "true" : alive == 0 ? "false" : "null";
}

std::string status_json(const LinkStatus &s, const Clocks &now) {
  const Current &c = s.current;
  const Reading &r = c.reading;
  const bool got = c.got, decoded = got && r.decodes;
  JsonObject o;
  o.text("link", link_name(s.link))
      .text("channel", std::string(s.link.channel->word))
      .number("port", port_of(s.link))
      .raw("state", got ? state_json(r) : "null")
      .number("sync_state", decoded ? std::optional<long long>(r.state) : std::nullopt)
      .number("rate_ds", decoded ? std::optional<long long>(r.ds) : std::nullopt)
      .number("rate_us", decoded ? std::optional<long long>(r.us) : std::nullopt)
      .text("technology", decoded ? r.technology : std::nullopt)
      .number("since_s", s.since_ns ? std::optional<long long>(*s.since_ns / kNsPerS)
                                    : std::nullopt)
      .number("age_s", s.age_ns ? std::optional<long long>(*s.age_ns / kNsPerS)
                                : std::nullopt)
      .text("published_at", got ? published_at(c.meta.published_ns, now) : std::nullopt)
      .number("changes", s.changes >= 0 ? std::optional<long long>(s.changes) : std::nullopt)
      .number("updates", s.updates >= 0 ? std::optional<long long>(s.updates) : std::nullopt)
      .text("publisher", got ? publisher_of(c.meta) : std::nullopt)
      .raw("publisher_alive", got ? alive_json(s.alive) : "null")
      .boolean("up", s.up);
  return o.line();
}

Row status_row(const LinkStatus &s) {
  const Current &c = s.current;
  const Reading &r = c.reading;
  if (!c.got) return {{link_name(s.link)}, {"no record"}};
  std::string publisher = "-";
  if (c.meta.publisher[0]) {
    publisher.clear();
    append_text_string(publisher, c.meta.publisher);
    if (s.alive == 0) publisher += " (gone)";
    if (s.alive < 0) publisher += " (?)";
  }
  return {{link_name(s.link)},
          {state_text(r), colour_of(r)},
          {rates_text(r)},
          {r.decodes && r.technology ? *r.technology : "-"},
          {s.since_ns ? age_text(*s.since_ns / kNsPerS) : "-"},
          {s.age_ns ? age_text(*s.age_ns / kNsPerS) : "-"},
          {s.changes >= 0 ? std::to_string(s.changes) : "?"},
          {s.updates >= 0 ? std::to_string(s.updates) : "?"},
          {publisher}};
}

// What the metrics show of a link: the one place where status's reading
// becomes their samples.
LinkSample sample_of(const LinkStatus &s) {
  LinkSample m;
  m.link = link_name(s.link);
  m.channel = s.link.channel->word;
  m.has_record = s.current.got;
  m.decodes = s.current.got && s.current.reading.decodes;
  m.state = s.current.reading.state;
  m.up = s.up;
  if (s.since_ns) m.since_s = *s.since_ns / kNsPerS;
  if (s.age_ns) m.age_s = *s.age_ns / kNsPerS;
  if (s.changes >= 0) m.changes = s.changes;
  if (s.updates >= 0) m.updates = s.updates;
  m.rate_ds_kbit = s.current.reading.ds;
  m.rate_us_kbit = s.current.reading.us;
  m.publisher_alive = s.alive;
  return m;
}

// A walk that takes nothing: only the count of publications is wanted.
int first_only(const kivmeta_value *, const void *, size_t, void *) { return 1; }

// The broker's word on saving (kivmeta.h): "ok", or what keeps it from
// saving. Unknown (nullopt) without the broker's plugin, in process, or
// when the broker does not answer within its bound.
std::optional<std::string> broker_unsaved(kivipc_handle h) {
  char why[KIVIPC_VALUE_MAX + 1];
  const long n = kivmeta_broker_unsaved(h, why, sizeof why);
  if (n < 0) return std::nullopt;
  return n == 0 ? std::string("ok") : std::string(why, static_cast<size_t>(n));
}

}  // namespace

int run_status(const StatusArgs &a) {
  std::vector<LinkStatus> links;
  for (const Link &l : links_of({})) {
    bool named = a.links.empty();
    for (const std::string &w : a.links) named = named || names_link(w, l);
    if (named) links.push_back({l, {}, {}, {}, -1, -1, -1, false});
  }

  Collector collector;
  collector.links.resize(links.size());
  std::vector<Slot> slots;
  for (size_t i = 0; i < links.size(); ++i) slots.push_back({&collector, i});
  // Declared after the collector, so that the endpoint, whose destruction
  // removes any registration a failed stop left behind, goes first.
  Endpoint ep;
  if (!open_endpoint(ep)) return kFailed;

  int status = kOk;
  size_t started = 0;
  for (; started < links.size(); ++started) {
    const int r = listen_link(ep.h, links[started].link, on_current, &slots[started]);
    if (r < 0) {
      complain("status " + link_name(links[started].link) + ": " + describe(r, Asked::kRead));
      status = exit_for(r);
      ++started;  // a failed registration may leave its listener bound
      break;
    }
  }
  // The broker sends what it holds with its answer to each subscription,
  // so before the marker that this sends: once it is back and delivered,
  // every link that has a record has had it.
  if (status == kOk) kivipc_flush();
  for (size_t i = 0; i < started; ++i) stop_link(ep.h, links[i].link);
  if (status != kOk) return status;
  {
    std::lock_guard<std::mutex> lock(collector.mu);
    for (size_t i = 0; i < links.size(); ++i) links[i].current = collector.links[i];
  }

  // Links published from one process share its session: asked once.
  std::map<std::string, int> alive;
  const Clocks now = clocks_now();
  for (LinkStatus &s : links) {
    s.changes = kivmeta_history(ep.h, state_key(s.link).c_str(), first_only, nullptr);
    const Current &c = s.current;
    if (!c.got) continue;
    s.age_ns = age_ns(c.meta.published_ns, now);
    s.since_ns = age_ns(c.meta.since_ns, now);
    if (c.meta.seq) s.updates = static_cast<int64_t>(c.meta.updates);
    if (c.meta.session[0]) {
      auto [it, fresh] = alive.try_emplace(c.meta.session, -1);
      if (fresh) it->second = std::max(-1, kivmeta_session_alive(ep.h, c.meta.session));
      s.alive = it->second;
    }
    s.up = c.reading.decodes && c.reading.state == SYNC_SHOWTIME &&
           !(a.live && s.alive == 0);
  }

  // Named links must all be up; without names, every link that has a
  // record, and one at least must have one.
  bool all_up = true, any = false;
  for (const LinkStatus &s : links) {
    if (!a.links.empty() || s.current.got) all_up = all_up && s.up;
    any = any || s.current.got;
  }
  // A broker that cannot save has lost its crash safety: said, and not up.
  const std::optional<std::string> unsaved = broker_unsaved(ep.h);
  const bool saves = !unsaved || *unsaved == "ok";
  const int result = all_up && saves && (any || !a.links.empty()) ? kOk : kRefused;

  std::string out;
  if (a.prometheus) {
    std::vector<LinkSample> samples;
    for (const LinkStatus &s : links) samples.push_back(sample_of(s));
    out = link_exposition(samples, unsaved ? std::optional<bool>(saves) : std::nullopt);
  } else if (a.json) {
    for (const LinkStatus &s : links) out += status_json(s, now);
    if (!saves) {
      out += "{\"broker\":\"unsaved\",\"why\":";
      append_json_string(out, unsaved->c_str());
      out += "}\n";
    }
  } else {
    std::vector<Row> rows{
        {{"LINK"}, {"STATE"},   {"RATES(kbit/s)"}, {"TECH"},     {"SINCE"},
         {"AGE"},  {"CHANGES"}, {"UPDATES"},       {"PUBLISHER"}}};
    for (const LinkStatus &s : links) rows.push_back(status_row(s));
    out = layout(rows, colour_wanted());
    if (!saves) out += "broker   cannot save: " + *unsaved + "\n";
  }
  return write_out(out) ? result : kFailed;
}


// ---- Arguments -------------------------------------------------------------------

void define_status(CLI::App &app, StatusArgs &a) {
  a.app = app.add_subcommand(
      "status", "One line per link: its state, rates, technology, SINCE (how long it "
                "has been in that state), AGE (how long since it was last "
                "published), CHANGES (changes of state since boot), UPDATES "
                "(publications in the same state, counted apart) and its publisher");
  a.app->add_option("link", a.links, "Links to show (all when none is named); "
                                        "ata stands for ata0 to ata3")
      ->check(CLI::IsMember(link_words()))
      ->type_name("LINK");
  a.app->add_flag("--json", a.json, "One JSON object per link");
  a.app->add_flag("--prometheus", a.prometheus,
                     "The links in Prometheus's text format (node_exporter's textfile "
                     "collector reads it)")
      ->excludes("--json");
  a.app->add_flag("--live", a.live,
                     "A link whose publisher is gone is not up (for the exit status)");
  a.app->footer(
      "Exit status: 0 when every link named (without names: every link that has a "
      "record, one at least) is in showtime, 1 when one is not or the broker "
      "cannot save (a last line says why), 3 other failure.");

}

}  // namespace ozcli
