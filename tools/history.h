// `ozsync history`: a link's recent changes since boot, with their times and
// publishers, decoded from the values the host keeps (kivmeta.h).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace ozcli {

struct HistoryArgs {
  CLI::App *app = nullptr;
  std::string link;
  std::string port;  // ATA: "" for the default
  bool json = false;
};

void define_history(CLI::App &app, HistoryArgs &args);
// The program's exit status.
int run_history(const HistoryArgs &args);

}  // namespace ozcli
