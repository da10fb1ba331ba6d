// `ozsync notify <channel>`: one record of a channel, published through the
// channel's own function, its options read from one table per channel.
#pragma once

#include <memory>
#include <span>

#include <CLI/CLI.hpp>

namespace ozcli {

struct NotifyArgs;

// The subcommand and one subcommand per channel; the arguments live as long
// as the handle.
struct Notify {
  CLI::App *app = nullptr;
  std::unique_ptr<NotifyArgs> args;
  Notify();
  ~Notify();
};

// Given the words after `notify`: when the first names a channel and no
// other word names one, only that channel's subcommand is made (what a
// process that publishes one record needs); otherwise every channel's.
void define_notify(CLI::App &app, Notify &notify, std::span<char *const> words = {});
// Whether a channel was named, so that run_notify has one to publish.
bool notify_channel_named(const Notify &notify);
// The program's exit status.
int run_notify(const Notify &notify);

}  // namespace ozcli
