// `ozsync status` and `ozsync history`: which links are up, since when, who
// said so and whether that process still runs, and each link's recent
// changes; and what `listen` adds to a record's line (its publication time
// and publisher). All of it comes from what the host keeps with each value
// (kivmeta.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ozcli {

struct StatusArgs {
  CLI::App *status = nullptr;
  CLI::App *history = nullptr;
  std::vector<std::string> links;  // status: the links named, none for all
  bool json = false;
  bool prometheus = false;  // status: Prometheus's text format (tools/metrics.h)
  bool live = false;
  std::string link;  // history
  std::string port;  // history, ATA: "" for the default
};

// Adds both subcommands and their options to the program.
void define_status(CLI::App &app, StatusArgs &args);
// Run them; the program's exit status.
int run_status(const StatusArgs &args);
int run_history(const StatusArgs &args);

// Whether states are coloured: stdout is a terminal, NO_COLOR is unset or
// empty, and TERM is not "dumb".
bool colour_wanted();

// How `listen` and `get` print a record's line.
struct LineForm {
  bool json = false;
  bool time = false;         // text: the publication time leads the line
  bool publication = false;  // JSON: published_at and publisher
  bool colour = false;       // text: the state in colour
};

// Completes a line from format_record() for the value being delivered; to
// be called from the listener's callback, where the host tells who
// published the value and when.
void mark_delivered(std::string &line, const LineForm &form, int32_t sync_state);

}  // namespace ozcli
