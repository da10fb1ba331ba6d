// `ozsync status` reads every link's current record through the channels'
// own listeners, as `listen` does, and asks the host inside each callback
// who published the value and when; after that, on this thread, how many
// publications each state had since boot and whether each publisher's
// process still runs. `ozsync history` decodes a state's kept values with
// the channel's descriptor.
#include "tools/status.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <kivconfig.h>
#include <kivmeta.h>
#include <kivtest.h>
#include <ozsync/ozsync.h>

#include "tools/format.h"
#include "tools/links.h"
#include "tools/metrics.h"
#include "tools/when.h"

namespace ozcli {
namespace {

enum Exit { kOk = 0, kNotUp = 1, kUsage = 2, kFailed = 3 };

constexpr int64_t kNsPerS = 1000000000;

void complain(const std::string &message) {
  fprintf(stderr, "ozsync: %s\n", message.c_str());
}

std::string describe(int result) {
  if (result > 0 || result == -1)
    return "refused by the library (result " + std::to_string(result) + ")";
  if (result == -EACCES) return "the broker does not let this client read it";
  return strerror(-result);
}

// A refusal, by the library or by the broker, exits 1 as in the other
// subcommands.
int exit_for(int result) { return result > 0 || result == -1 || result == -EACCES ? kNotUp : kFailed; }

bool write_out(const std::string &text) {
  if (fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0)
    return true;
  complain(std::string("cannot write: ") + strerror(errno));
  return false;
}

// ---- Links and their names ---------------------------------------------------

// Every word a link is named by: the channel words, "ata" standing for its
// four ports, and "ata0" to "ata3".
std::vector<std::string> link_words() {
  std::vector<std::string> words;
  for (const Channel &c : kChannels) words.emplace_back(c.word);
  for (const Link &l : links_of({"ata"})) words.push_back(link_name(l));
  return words;
}

bool names(const std::string &word, const Link &link) {
  return word == link.channel->word || word == link_name(link);
}

// ---- What a value says ---------------------------------------------------------

constexpr const char *kUndecodable = "undecodable";

struct Reading {
  bool decodes = false;
  int32_t state = 0;
  unsigned long ds = 0, us = 0;
  std::optional<std::string> technology;  // the standard, the RAT
};

Reading read_record(sync_types type, const void *record) {
  Reading r;
  const auto *common = static_cast<const common_sync *>(record);
  r.decodes = true;
  r.state = common->sync_state;
  r.ds = common->sync_rate_ds;
  r.us = common->sync_rate_us;
  switch (type) {
    case sync_type_dsl:
      r.technology =
          short_name(kDslStandards, static_cast<const dsl_sync *>(record)->dsl_standard);
      break;
    case sync_type_fiber:
      r.technology = short_name(kFiberStandards,
                                static_cast<const fiber_sync *>(record)->fiber_standard);
      break;
    case sync_type_mobile:
      r.technology = short_name(kRats, static_cast<const mobile_sync *>(record)->rat);
      break;
    default:
      break;
  }
  return r;
}

bool has_state_name(int32_t state) {
  for (int32_t v : kStates.values)
    if (v == state) return true;
  return false;
}

// A value's state as a person reads it: the library's name, the number of
// a state without one, or that the value does not decode.
std::string state_text(const Reading &r) {
  return r.decodes ? short_name(kStates, r.state) : kUndecodable;
}

// The same as a JSON value.
std::string state_json(const Reading &r) {
  std::string out;
  if (!r.decodes)
    append_json_string(out, kUndecodable);
  else if (has_state_name(r.state))
    append_json_string(out, short_name(kStates, r.state).c_str());
  else
    out = std::to_string(r.state);
  return out;
}

std::string rates_text(const Reading &r) {
  return r.decodes ? std::to_string(r.ds) + "/" + std::to_string(r.us) : "-";
}

// ---- Colour ----------------------------------------------------------------------

constexpr const char *kGreen = "\x1b[32m";
constexpr const char *kRed = "\x1b[31m";
constexpr const char *kReset = "\x1b[0m";

// Showtime green, the failure states red; the others as the terminal has it.
const char *colour_of(const Reading &r) {
  if (!r.decodes) return kRed;
  if (r.state == SYNC_SHOWTIME) return kGreen;
  if (r.state == SYNC_NO_SYNC || r.state == SYNC_BAD_CABLE) return kRed;
  return nullptr;
}

// ---- Tables --------------------------------------------------------------------

struct Cell {
  std::string text;
  const char *colour = nullptr;
};
using Row = std::vector<Cell>;

// Columns two blanks apart, each as wide as its widest cell; the colour
// codes take no room on the screen, so they are left out of the widths.
std::string layout(const std::vector<Row> &rows, bool colour) {
  std::vector<size_t> widths;
  for (const Row &row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].text.size());
    }
  std::string out;
  for (const Row &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const Cell &c = row[i];
      if (colour && c.colour)
        line += c.colour + c.text + kReset;
      else
        line += c.text;
      if (i + 1 < row.size()) line.append(widths[i] - c.text.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

// ---- JSON ----------------------------------------------------------------------

class JsonObject {
 public:
  JsonObject &raw(const char *key, const std::string &json) {
    out_ += out_.size() > 1 ? ",\"" : "\"";
    out_ += key;
    out_ += "\":";
    out_ += json;
    return *this;
  }
  JsonObject &text(const char *key, const std::optional<std::string> &v) {
    std::string json = "null";
    if (v) {
      json.clear();
      append_json_string(json, v->c_str());
    }
    return raw(key, json);
  }
  JsonObject &number(const char *key, std::optional<long long> v) {
    return raw(key, v ? std::to_string(*v) : "null");
  }
  JsonObject &boolean(const char *key, std::optional<bool> v) {
    return raw(key, v ? (*v ? "true" : "false") : "null");
  }
  std::string line() const { return out_ + "}\n"; }

 private:
  std::string out_ = "{";
};

std::optional<std::string> publisher_of(const kivmeta_value &meta) {
  if (!meta.publisher[0]) return std::nullopt;
  return std::string(meta.publisher);
}

std::optional<long long> port_of(const Link &link) {
  if (link.channel->type != sync_type_ata) return std::nullopt;
  return link.port;
}

// ---- status ----------------------------------------------------------------------

struct Current {
  bool got = false;
  Reading reading;
  kivmeta_value meta{-1, 0, -1, 0, 0, "", ""};
};

// Filled by the callbacks, which run on the host's dispatch thread.
struct Collector {
  std::mutex mu;
  unsigned long refused_before = 0;
  std::vector<Current> links;
};

struct Slot {
  Collector *collector;
  size_t index;
};

void on_current(sync_types type, void *record, void *context) {
  const Slot &slot = *static_cast<const Slot *>(context);
  try {
    // As in `listen`: the codec counts the values it refuses before their
    // listeners get defaults, and this endpoint's records arrive one at a
    // time, so a count that moved means that this record stands for a
    // value that did not decode.
    const unsigned long refused = kivtest_undecodable();
    Current now;
    now.got = true;
    if (kivmeta_delivering(&now.meta) != 0) now.meta = {-1, 0, -1, 0, 0, "", ""};
    std::lock_guard<std::mutex> lock(slot.collector->mu);
    if (refused != slot.collector->refused_before)
      slot.collector->refused_before = refused;
    else
      now.reading = read_record(type, record);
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

}  // namespace

// The broker guard's word on saving (kivipc/broker/unsaved, retained, which
// only the guard writes): "ok", or what keeps the broker from saving. Read
// with a plain MQTT connection of its own, since the word is no state; the
// client's flush marker, sent once subscribed, comes back after the
// retained word. Unknown (nullopt) without the guard, or when the broker
// does not answer within the bound.
std::optional<std::string> broker_unsaved() {
  const char *socket = getenv("KIVIPC_BROKER");
  if (!socket || !*socket) return std::nullopt;
  struct Reader {
    std::string id, marker;
    std::optional<std::string> word;
    bool done = false;
  } r;
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) r.id.push_back(hex[rd() % 16]);
  r.marker = "kivipc/flush/" + r.id;
  mosquitto_lib_init();
  mosquitto *m = mosquitto_new(r.id.c_str(), true, &r);
  if (!m) {
    mosquitto_lib_cleanup();
    return std::nullopt;
  }
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_subscribe_callback_set(m, [](mosquitto *mm, void *ctx, int, int, const int *) {
    auto &rr = *static_cast<Reader *>(ctx);
    mosquitto_publish(mm, nullptr, rr.marker.c_str(), 1, "x", 0, false);
  });
  mosquitto_message_callback_set(
      m, [](mosquitto *, void *ctx, const mosquitto_message *msg) {
        auto &rr = *static_cast<Reader *>(ctx);
        if (rr.marker == msg->topic) {
          rr.done = true;
        } else if (msg->payloadlen > 0 && msg->payloadlen <= 1024) {
          std::string w(static_cast<const char *>(msg->payload),
                        static_cast<size_t>(msg->payloadlen));
          // Printable text only: it goes to a terminal.
          for (char &c : w)
            if (c < ' ' || c > '~') c = '?';
          rr.word = w;
        }
      });
  std::optional<std::string> result;
  if (mosquitto_connect(m, socket, 0, 10) == MOSQ_ERR_SUCCESS) {
    char *topics[] = {const_cast<char *>("kivipc/broker/unsaved"),
                      const_cast<char *>(r.marker.c_str())};
    mosquitto_subscribe_multiple(m, nullptr, 2, topics, 0, 0, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!r.done && std::chrono::steady_clock::now() < end)
      if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS) break;
    if (r.done) result = r.word;
    mosquitto_disconnect(m);
  }
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return result;
}

int run_status(const StatusArgs &a) {
  std::vector<LinkStatus> links;
  for (const Link &l : links_of({})) {
    bool named = a.links.empty();
    for (const std::string &w : a.links) named = named || names(w, l);
    if (named) links.push_back({l, {}, {}, {}, -1, -1, -1, false});
  }

  Collector collector;
  collector.links.resize(links.size());
  std::vector<Slot> slots;
  for (size_t i = 0; i < links.size(); ++i) slots.push_back({&collector, i});
  collector.refused_before = kivtest_undecodable();
  // Declared after the collector, so that the endpoint, whose destruction
  // removes any registration a failed stop left behind, goes first.
  Endpoint ep;
  if (!open_endpoint(ep)) return kFailed;

  int status = kOk;
  size_t started = 0;
  for (; started < links.size(); ++started) {
    const int r = listen_link(ep.h, links[started].link, on_current, &slots[started]);
    if (r < 0) {
      complain("status " + link_name(links[started].link) + ": " + describe(r));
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
  const std::optional<std::string> unsaved = broker_unsaved();
  const bool saves = !unsaved || *unsaved == "ok";
  const int result = all_up && saves && (any || !a.links.empty()) ? kOk : kNotUp;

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

// ---- history ---------------------------------------------------------------------

namespace {

struct Kept {
  kivmeta_value meta;
  Reading reading;
};

struct Walk {
  const Channel *channel;
  const config_struct_desc *desc;
  std::vector<Kept> kept;
  bool failed = false;
};

const config_struct_desc *descriptor_of(const Channel &channel) {
  const std::string name = std::string(channel.word) + "_sync";
  for (const config_struct_desc *d = OZSYNC_STATES_struct; d->kind != CONFIG_KIND_END;
       ++d)
    if (d->name && name == d->name) return d;
  return nullptr;
}

// A decoded record, freed with the codec on every path.
struct Decoded {
  const config_struct_desc *desc;
  void *record;
  ~Decoded() { config_freestruct(desc, &record); }
};

int keep(const kivmeta_value *meta, const void *bytes, size_t len, void *ctx) {
  Walk &w = *static_cast<Walk *>(ctx);
  try {
    // Bytes from another process: the codec is where they are checked.
    Decoded d{w.desc, config_buf2struct(bytes, len, OZSYNC_STATES_struct, w.desc)};
    Kept k{*meta, {}};
    if (d.record) k.reading = read_record(w.channel->type, d.record);
    w.kept.push_back(std::move(k));
    return 0;
  } catch (...) {
    w.failed = true;
    return 1;
  }
}

}  // namespace

int run_history(const StatusArgs &a) {
  if (!a.port.empty() && a.link != "ata") {
    complain("--port goes with ata alone");
    return kUsage;
  }
  const std::string wanted = a.link == "ata" ? "ata" + (a.port.empty() ? "0" : a.port) : a.link;
  std::optional<Link> link;
  for (const Link &l : links_of({}))
    if (link_name(l) == wanted) link = l;
  if (!link) return kUsage;  // not reached: the word was checked
  const config_struct_desc *desc = descriptor_of(*link->channel);
  if (!desc) {
    complain(std::string("no descriptor for ") + link->channel->word);
    return kFailed;
  }

  Endpoint ep;
  if (!open_endpoint(ep)) return kFailed;
  Walk walk{link->channel, desc, {}, false};
  const int64_t count = kivmeta_history(ep.h, state_key(*link).c_str(), keep, &walk);
  if (count < 0) {
    complain("history " + link_name(*link) + ": " + describe(static_cast<int>(count)));
    return exit_for(static_cast<int>(count));
  }
  if (walk.failed) {
    complain("history " + link_name(*link) + ": out of memory");
    return kFailed;
  }
  if (walk.kept.empty()) {
    complain("no " + link_name(*link) + " changes kept");
    return kNotUp;
  }

  const Clocks now = clocks_now();
  std::vector<Row> rows{{{"TIME"}, {"#"}, {"FROM"}, {"TO"}, {"RATES(kbit/s)"}, {"PUBLISHER"}}};
  std::string json;
  for (size_t i = 0; i < walk.kept.size(); ++i) {
    const Kept &k = walk.kept[i];
    // The oldest value kept is only where the next change came from,
    // unless it is the first publication since boot.
    const bool first = k.meta.seq == 1 && !k.meta.update;
    if (i == 0 && !first) continue;
    // The newest update, when kept, follows its change: from that state.
    const Kept *before =
        i > 0 && walk.kept[i - 1].meta.seq + (k.meta.update ? 0 : 1) == k.meta.seq
            ? &walk.kept[i - 1]
            : nullptr;
    const std::optional<std::string> at = published_at(k.meta.published_ns, now);
    if (a.json) {
      const bool decoded = k.reading.decodes;
      JsonObject o;
      o.text("link", link_name(*link))
          .number("seq", static_cast<long long>(k.meta.seq))
          .boolean("update", k.meta.update != 0)
          .text("published_at", at)
          .raw("from", before ? state_json(before->reading) : "null")
          .raw("to", state_json(k.reading))
          .number("rate_ds", decoded ? std::optional<long long>(k.reading.ds) : std::nullopt)
          .number("rate_us", decoded ? std::optional<long long>(k.reading.us) : std::nullopt)
          .text("publisher", publisher_of(k.meta));
      json += o.line();
      continue;
    }
    std::string publisher = "-";
    if (k.meta.publisher[0]) {
      publisher.clear();
      append_text_string(publisher, k.meta.publisher);
    }
    Cell from{first ? "-" : "?"};
    if (before) from = {state_text(before->reading), colour_of(before->reading)};
    rows.push_back({{at.value_or("-")},
                    {std::to_string(k.meta.seq) + (k.meta.update ? " update" : "")},
                    from,
                    {state_text(k.reading), colour_of(k.reading)},
                    {rates_text(k.reading)},
                    {publisher}});
  }
  return write_out(a.json ? json : layout(rows, colour_wanted())) ? kOk : kFailed;
}

// ---- listen ----------------------------------------------------------------------

bool colour_wanted() {
  const char *no_colour = getenv("NO_COLOR");
  const char *term = getenv("TERM");
  return isatty(STDOUT_FILENO) && !(no_colour && *no_colour) &&
         !(term && strcmp(term, "dumb") == 0);
}

void mark_delivered(std::string &line, const LineForm &form, int32_t sync_state) {
  kivmeta_value meta;
  if (kivmeta_delivering(&meta) != 0) meta = {-1, 0, -1, 0, 0, "", ""};
  const Clocks now = clocks_now();
  if (form.json) {
    if (!form.publication || line.empty() || line.back() != '}') return;
    line.pop_back();
    JsonObject o;
    o.text("published_at", published_at(meta.published_ns, now))
        .text("publisher", publisher_of(meta));
    // The object's own braces go; its members join the record's.
    std::string members = o.line();
    line += ',' + members.substr(1, members.size() - 3) + '}';
    return;
  }
  if (form.colour) {
    // The state follows the channel word.
    Reading r;
    r.decodes = true;
    r.state = sync_state;
    const size_t at = line.find(' ');
    const char *colour = colour_of(r);
    if (colour && at != std::string::npos) {
      const size_t end = std::min(line.find(' ', at + 1), line.size());
      line.insert(end, kReset);
      line.insert(at + 1, colour);
    }
  }
  if (form.time) line = published_at(meta.published_ns, now).value_or("-") + ' ' + line;
}

// ---- Arguments -------------------------------------------------------------------

void define_status(CLI::App &app, StatusArgs &a) {
  a.status = app.add_subcommand(
      "status", "One line per link: its state, rates, technology, SINCE (how long it "
                "has been in that state), AGE (how long since it was last "
                "published), CHANGES (changes of state since boot), UPDATES "
                "(publications in the same state, counted apart) and its publisher");
  a.status->add_option("link", a.links, "Links to show (all when none is named); "
                                        "ata stands for ata0 to ata3")
      ->check(CLI::IsMember(link_words()))
      ->type_name("LINK");
  a.status->add_flag("--json", a.json, "One JSON object per link");
  a.status->add_flag("--prometheus", a.prometheus,
                     "The links in Prometheus's text format (node_exporter's textfile "
                     "collector reads it)")
      ->excludes("--json");
  a.status->add_flag("--live", a.live,
                     "A link whose publisher is gone is not up (for the exit status)");
  a.status->footer(
      "Exit status: 0 when every link named (without names: every link that has a "
      "record, one at least) is in showtime, 1 when one is not or the broker "
      "cannot save (a last line says why), 3 other failure.");

  a.history = app.add_subcommand(
      "history", "The link's last changes since boot, oldest first, with their times, "
                 "and its newest update (new rates in the same state) after them");
  a.history->add_option("link", a.link, "The link (ata is ata0 unless --port says)")
      ->check(CLI::IsMember(link_words()))
      ->type_name("LINK")
      ->required();
  a.history->add_option("--port", a.port, "ATA port (default 0)")
      ->check(CLI::IsMember({"0", "1", "2", "3"}))
      ->type_name("PORT");
  a.history->add_flag("--json", a.json, "One JSON object per change");
}

}  // namespace ozcli
