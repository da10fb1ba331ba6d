/*
 * Prints the changes kept for one link, as a table or as one JSON object per line. run_history()
 * resolves the link and its descriptor, then has kivmeta_history() call keep() for the kept
 * values; keep() decodes each one into a Walk. Only when the walk is complete are neighbouring
 * entries compared by sequence number, to tell which state each change came from. define_history()
 * must have bound and checked the arguments before run_history() uses them.
 */
#include "tools/history.h"

#include <optional>
#include <vector>

#include <kivconfig.h>
#include <kivmeta.h>
#include <ozsync/ozsync.h>

#include "tools/format.h"
#include "tools/json.h"
#include "tools/links.h"
#include "tools/reading.h"
#include "tools/report.h"
#include "tools/table.h"
#include "tools/when.h"

namespace ozcli {

namespace {

// One kept value: its metadata, and the reading decoded from its bytes.
struct Kept {
  kivmeta_value meta;
  Reading reading;
};

// Carries the state of one walk through the callback's ctx pointer. channel and desc are borrowed;
// failed tells run_history() that keep() ran into an exception.
struct Walk {
  const Channel *channel;
  const config_struct_desc *desc;
  std::vector<Kept> kept;
  bool failed = false;
};

// A decoded record, freed with the codec on every path.
struct Decoded {
  const config_struct_desc *desc;
  void *record;
  // Runs even when read_record() or push_back() throws, so the record is not leaked.
  ~Decoded() { config_freestruct(desc, &record); }
};

int keep(const kivmeta_value *meta, const void *bytes, size_t len, void *ctx) {
  Walk &w = *static_cast<Walk *>(ctx);
  // No exception may pass through kivmeta_history(), which calls this function, so each one is
  // turned into the flag and a nonzero return.
  try {
    // Bytes from another process: the codec is where they are checked.
    Decoded d{w.desc, config_buf2struct(bytes, len, OZSYNC_STATES_struct, w.desc)};
    Kept k{*meta, {}};
    // A value that the codec cannot decode is still kept, with a default Reading, so that its
    // sequence number stays available for the comparison with its neighbours.
    if (d.record) k.reading = read_record(w.channel->type, d.record);
    w.kept.push_back(std::move(k));
    return 0;
  } catch (...) {
    w.failed = true;
    return 1;
  }
}

}  // namespace

int run_history(const HistoryArgs &a) {
  if (!a.port.empty() && a.link != "ata") {
    complain("--port goes with ata alone");
    return kUsage;
  }
  // "ata" without a port gives "ata0" and with port 2 "ata2"; other words are used as they are.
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
  // A negative count is an error code, which also decides the exit status.
  if (count < 0) {
    complain("history " + link_name(*link) + ": " + describe(static_cast<int>(count), Asked::kRead));
    return exit_for(static_cast<int>(count));
  }
  if (walk.failed) {
    complain("history " + link_name(*link) + ": out of memory");
    return kFailed;
  }
  if (walk.kept.empty()) {
    complain("no " + link_name(*link) + " changes kept");
    return kRefused;
  }

  // Taken once, so that all rows are converted against the same moment.
  const Clocks now = clocks_now();
  std::vector<Row> rows{{{"TIME"}, {"#"}, {"FROM"}, {"TO"}, {"RATES(kbit/s)"}, {"PUBLISHER"}}};
  std::string json;
  for (size_t i = 0; i < walk.kept.size(); ++i) {
    const Kept &k = walk.kept[i];
    // The oldest value kept is only where the next change came from,
    // unless it is the first publication since boot.
    const bool first = k.meta.seq == 1 && !k.meta.update;
    // With 5, 6 and 7 kept, 5 gets no row and serves only as the origin of 6. With 1 and 2 kept,
    // both get a row.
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
      // Quotes a name with blanks, which would otherwise blur the table's columns.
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


// The options write into a through references, so it must outlive the parsing.
void define_history(CLI::App &app, HistoryArgs &a) {
  a.app = app.add_subcommand(
      "history", "The link's last changes since boot, oldest first, with their times, "
                 "and its newest update (new rates in the same state) after them");
  a.app->add_option("link", a.link, "The link (ata is ata0 unless --port says)")
      ->check(CLI::IsMember(link_words()))
      ->type_name("LINK")
      ->required();
  // Left empty when the option is absent, which is how run_history() tells a given port from the
  // default.
  a.app->add_option("--port", a.port, "ATA port (default 0)")
      ->check(CLI::IsMember({"0", "1", "2", "3"}))
      ->type_name("PORT");
  a.app->add_flag("--json", a.json, "One JSON object per change");
}

}  // namespace ozcli
