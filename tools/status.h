// `ozsync status`: which links are up, since when, who said so and whether
// that process still runs, from what the host keeps with each value
// (kivmeta.h).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ozcli {

struct StatusArgs {
  CLI::App *app = nullptr;
  std::vector<std::string> links;  // the links named, none for all
  bool json = false;
  bool prometheus = false;  // Prometheus's text format (tools/metrics.h)
  bool live = false;
};

void define_status(CLI::App &app, StatusArgs &args);
// The program's exit status.
int run_status(const StatusArgs &args);

}  // namespace ozcli
