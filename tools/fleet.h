// `ozsync fleet`: the devices' records as the centre of a fleet holds them.
// It reads fleet/<device>/kivipc/state/<state> from the central broker
// (MQTT 3.1.1 over TLS, a user name and a password file) and decodes each
// record with the library's schema, as the other subcommands print them.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ozcli {

struct FleetArgs {
  CLI::App *app = nullptr;
  std::string host;
  int port = 8883;
  std::string cafile = "/etc/ssl/certs/ca-certificates.crt";
  std::string user;
  std::string password_file;
  std::vector<std::string> devices;  // none: every device
  bool follow = false;
  bool json = false;
  long long count = 0;     // follow: exit after this many records (0: no limit)
  double timeout = 0;      // 0: list 30 s, follow without end
  double quiet = 1.0;      // list: done after this long without a record
  std::string serve;       // HOST:PORT: answer /metrics there (tools/metrics.h)
};

// Adds the subcommand and its options to the program.
void define_fleet(CLI::App &app, FleetArgs &args);
// Runs it; the program's exit status.
int run_fleet(const FleetArgs &args);

}  // namespace ozcli
