// ozsync: publish, watch and inspect the sync records of a device's WAN
// links from the command line, through the library's own channel functions.
//
// Exit status: 0 success, 1 refused by the library (and `get` finding no
// record, `status` a link that is not up), 2 usage error, 3 any other
// failure (`get` finding a value that does not decode among them). Messages
// go to stderr.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <kivmeta.h>

#include "tools/decoration.h"
#include "tools/fleet.h"
#include "tools/format.h"
#include "tools/history.h"
#include "tools/links.h"
#include "tools/notify.h"
#include "tools/options.h"
#include "tools/report.h"
#include "tools/status.h"
#include "tools/table.h"

namespace {

using ozcli::Channel;
using ozcli::decimal;
using ozcli::Endpoint;
using ozcli::Link;

using ozcli::Asked;
using ozcli::complain;
using ozcli::describe;
using ozcli::exit_for;
using ozcli::kFailed;
using ozcli::kOk;
using ozcli::kRefused;
using ozcli::kUsage;

// ---- Arguments -------------------------------------------------------------

// A time in seconds, fractions allowed. The bound keeps the deadline within
// what the clock can count.
CLI::Validator seconds() {
  constexpr double kMax = 1e7;
  return CLI::Validator(
      [](std::string &text) -> std::string {
        char *end = nullptr;
        errno = 0;
        const double v = strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || errno != 0 || !(v > 0 && v <= kMax))
          return "'" + text + "' is not a number of seconds above 0 and up to " +
                 std::to_string(static_cast<long>(kMax));
        return {};
      },
      "");
}

struct ListenArgs {
  std::vector<std::string> channels;
  bool json = false;
  bool time = false;
  int64_t count = 0;
  double timeout = 0;
  CLI::Option *timeout_opt = nullptr;
};

struct GetArgs {
  std::string channel;
  uint32_t port = 0;
  bool json = false;
  double timeout = 2.0;
};

struct Command {
  ozcli::Notify notify;
  CLI::App *listen = nullptr;
  CLI::App *get = nullptr;
  CLI::App *schema = nullptr;
  ListenArgs listen_args;
  GetArgs get_args;
  bool schema_json = false;
};

std::vector<std::string> channel_words() {
  std::vector<std::string> words;
  for (const Channel &c : ozcli::kChannels) words.emplace_back(c.word);
  return words;
}

std::string join(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// An integer option: plain decimal from lo to hi.
template <typename T>
CLI::Option *add_number(CLI::App *sub, const char *flag, T &var, T lo, T hi,
                        const char *label, const std::string &help) {
  return sub->add_option(flag, var, help)->transform(decimal<T>(lo, hi))->type_name(label);
}

// The words of the subcommands, in the order help lists them.
constexpr const char *kSubcommands[] = {"notify", "listen", "get",    "schema",
                                        "fleet",  "status", "history"};

// Which subcommands to define: the one that the first word names, alone,
// since a short-lived `ozsync notify` spends a good part of its start making
// every subcommand's options; all of them for any other command line (help,
// the version, a mistyped word, or another subcommand's name further on,
// which CLI11 would take as a second subcommand), so that help and errors
// see everything.
struct Wanted {
  const char *only = nullptr;
  // The words after it (which name the channel of `notify`).
  std::span<char *const> rest;
  bool operator()(const char *sub) const { return !only || std::strcmp(only, sub) == 0; }
};

Wanted wanted_by(int argc, char **argv) {
  Wanted w;
  if (argc < 2) return w;
  const std::span<char *const> rest(argv + 2, argv + argc);
  auto named = [](const char *word) {
    return std::any_of(std::begin(kSubcommands), std::end(kSubcommands),
                       [word](const char *sub) { return std::strcmp(word, sub) == 0; });
  };
  if (named(argv[1]) && std::none_of(rest.begin(), rest.end(), named)) {
    w.only = argv[1];
    w.rest = rest;
  }
  return w;
}

void define_listen(CLI::App &app, Command &cmd) {
  ListenArgs &l = cmd.listen_args;
  cmd.listen = app.add_subcommand(
      "listen", "Print every record of the channels (all when none is named)");
  cmd.listen->add_option("channel", l.channels, "Channels to listen for")
      ->check(CLI::IsMember(channel_words()))
      ->type_name("CHANNEL");
  cmd.listen->add_flag("--json", l.json,
                       "One JSON object per line, with published_at and publisher");
  cmd.listen->add_flag("--time", l.time, "Each line begins with the time of publication");
  add_number<int64_t>(cmd.listen, "--count", l.count, 1, INT64_MAX, "N",
                      "Exit after N records");
  l.timeout_opt = cmd.listen->add_option("--timeout", l.timeout, "Exit after SECONDS")
                      ->check(seconds())
                      ->type_name("SECONDS");
}

void define_get(CLI::App &app, Command &cmd) {
  GetArgs &g = cmd.get_args;
  cmd.get = app.add_subcommand("get", "Print a channel's current record and exit");
  cmd.get->add_option("channel", g.channel, "The channel")
      ->check(CLI::IsMember(channel_words()))
      ->type_name("CHANNEL")
      ->required();
  add_number<uint32_t>(cmd.get, "--port", g.port, 0, ozcli::kAtaPorts - 1, "PORT",
                       "ATA port (default 0)");
  cmd.get->add_flag("--json", g.json, "One JSON object");
  cmd.get->add_option("--timeout", g.timeout,
                      "How long to wait for the record (default 2)")
      ->check(seconds())
      ->type_name("SECONDS");
}

void define(CLI::App &app, Command &cmd, const Wanted &wanted) {
  app.description(
      "Publish, watch and inspect the sync records of the device's WAN links.");
  app.footer(
      "The broker is the one whose socket KIVIPC_BROKER names.\n"
      "Exit status: 0 success, 1 refused by the library, no record or (status) a "
      "link not up, 2 usage error, 3 other failure (for get, a value that does not "
      "decode).");
  app.failure_message([](const CLI::App *, const CLI::Error &e) {
    return std::string("ozsync: ") + e.what() + "\nRun with --help for more information.\n";
  });
  app.set_version_flag("--version", OZSYNC_VERSION);

  if (wanted("notify")) ozcli::define_notify(app, cmd.notify, wanted.rest);
  if (wanted("listen")) define_listen(app, cmd);
  if (wanted("get")) define_get(app, cmd);
  if (wanted("schema")) {
    cmd.schema = app.add_subcommand("schema", "Print the exported schema tables");
    cmd.schema->add_flag("--json", cmd.schema_json, "One JSON object");
  }
}

// ---- listen and get --------------------------------------------------------

// Where the callbacks print to. They run on the host's dispatch threads,
// those of two states perhaps at once, so under mu; the waiting thread is
// woken with SIGUSR1 when enough arrived.
struct Sink {
  std::mutex mu;
  ozcli::LineForm form;
  int64_t limit = 0;  // 0: no limit
  int64_t seen = 0;
  bool write_failed = false;
  int write_errno = 0;
  pthread_t waiter{};
  // Values that did not decode, which arrived here. `get` ends at the first.
  int64_t undecodable = 0;
  bool end_on_undecodable = false;
};

// Why the value being delivered did not decode, as the host says it; empty
// when it decoded.
std::string refusal() {
  const long n = kivmeta_undecodable(nullptr, 0);
  if (n <= 0) return {};
  std::string why(static_cast<size_t>(n) + 1, '\0');
  kivmeta_undecodable(why.data(), why.size());
  why.resize(static_cast<size_t>(n));
  return why;
}

void on_record(sync_types type, void *record, void *context) {
  Sink &sink = *static_cast<Sink *>(context);
  try {
    // A record that stands for a value that did not decode is not printed:
    // its defaults are nobody's record.
    const std::string why = refusal();
    std::lock_guard<std::mutex> lock(sink.mu);
    if (!why.empty()) {
      complain(why + "; listeners get defaults in its place");
      ++sink.undecodable;
      if (sink.end_on_undecodable) pthread_kill(sink.waiter, SIGUSR1);
      return;
    }
    std::string line = ozcli::format_record(type, record, sink.form.json);
    ozcli::mark_delivered(line, sink.form, static_cast<common_sync *>(record)->sync_state);
    line += '\n';
    if (sink.write_failed || (sink.limit && sink.seen >= sink.limit)) return;
    if (fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        fflush(stdout) != 0) {
      sink.write_failed = true;
      sink.write_errno = errno;
      pthread_kill(sink.waiter, SIGUSR1);
      return;
    }
    if (++sink.seen == sink.limit) pthread_kill(sink.waiter, SIGUSR1);
  } catch (...) {
    // Out of memory: this record is lost, the listener goes on.
  }
}

// The broker went away or is back: a line of its own (an object in JSON),
// not counted as a record, so that a reader knows the records may be old
// until it is back.
void on_broker(kivipc_handle, int up, void *context) {
  Sink &sink = *static_cast<Sink *>(context);
  const char *line = sink.form.json ? (up ? "{\"broker\":\"back\"}\n" : "{\"broker\":\"gone\"}\n")
                                    : (up ? "broker back\n" : "broker gone\n");
  std::lock_guard<std::mutex> lock(sink.mu);
  if (sink.write_failed) return;
  if (fputs(line, stdout) < 0 || fflush(stdout) != 0) {
    sink.write_failed = true;
    sink.write_errno = errno;
    pthread_kill(sink.waiter, SIGUSR1);
  }
}

enum class End { kEnough, kTimeout, kSignal };

// Waits for the callbacks' wake-up, SIGINT or SIGTERM, or the deadline.
End wait_for_end(const sigset_t &signals, std::optional<double> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeout.value_or(0)));
  for (;;) {
    int sig;
    if (!timeout) {
      sig = sigwaitinfo(&signals, nullptr);
    } else {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return End::kTimeout;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1000000000),
                        static_cast<long>(ns % 1000000000)};
      sig = sigtimedwait(&signals, nullptr, &ts);
    }
    if (sig == SIGUSR1) return End::kEnough;
    if (sig == SIGINT || sig == SIGTERM) return End::kSignal;
    // EAGAIN (the deadline) is noticed at the top; EINTR just waits again.
  }
}

struct Outcome {
  int status = kOk;
  End end = End::kSignal;
  int64_t seen = 0;
  int64_t undecodable = 0;
};

// Listens on one endpoint for every subscription, prints records until the
// limit, the timeout or a signal, and stops every listener it started.
Outcome listen_until(const std::vector<Link> &subs, const ozcli::LineForm &form,
                     int64_t limit,
                     std::optional<double> timeout, bool end_on_undecodable) {
  // Blocked before the endpoint exists, so that the host's threads inherit
  // the mask and the signals reach only the wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Outcome out;
  // Declared first so that it outlives the endpoint, whose destruction
  // removes any registration a failed stop left behind.
  Sink sink;
  sink.form = form;
  sink.limit = limit;
  sink.waiter = pthread_self();
  sink.end_on_undecodable = end_on_undecodable;
  Endpoint ep;
  if (!ozcli::open_endpoint(ep)) {
    out.status = kFailed;
    return out;
  }

  // `get` ends at its one record; `listen` goes on through a broker that
  // goes away, and says so.
  if (!end_on_undecodable) kivmeta_watch_broker(ep.h, on_broker, &sink);
  size_t started = 0;
  for (; started < subs.size(); ++started) {
    const Link &s = subs[started];
    const int r = ozcli::listen_link(ep.h, s, on_record, &sink);
    if (r < 0) {
      complain(std::string("listen ") + s.channel->word + ": " +
               describe(r, Asked::kRead));
      out.status = exit_for(r);
      // A failed registration may leave its listener bound; stop it too.
      ++started;
      break;
    }
  }
  if (out.status == kOk) out.end = wait_for_end(signals, timeout);
  for (size_t i = 0; i < started; ++i) ozcli::stop_link(ep.h, subs[i]);

  // The callbacks have all returned once the listeners are stopped.
  std::lock_guard<std::mutex> lock(sink.mu);
  out.seen = sink.seen;
  out.undecodable = sink.undecodable;
  if (sink.write_failed) {
    complain(std::string("cannot write the records: ") + strerror(sink.write_errno));
    out.status = kFailed;
  }
  return out;
}

int run_listen(const ListenArgs &a) {
  std::optional<double> timeout;
  if (*a.timeout_opt) timeout = a.timeout;
  // A value that does not decode is told on stderr; listening goes on.
  ozcli::LineForm form;
  form.json = a.json;
  form.time = a.time;
  form.publication = true;
  form.colour = ozcli::colour_wanted();
  const Outcome o = listen_until(ozcli::links_of(a.channels), form, a.count, timeout, false);
  if (o.status != kOk) return o.status;
  if (o.end == End::kTimeout && a.count && o.seen < a.count) {
    complain("timed out after " + std::to_string(o.seen) + " of " +
             std::to_string(a.count) + " records");
    return kFailed;
  }
  return kOk;
}

int run_get(const GetArgs &a) {
  const Channel *channel = ozcli::find_channel(a.channel);
  ozcli::LineForm form;
  form.json = a.json;
  form.colour = ozcli::colour_wanted();
  const Outcome o = listen_until({{channel, a.port}}, form, 1, a.timeout, true);
  if (o.status != kOk) return o.status;
  if (o.undecodable && o.seen == 0) return kFailed;  // told on stderr already
  if (o.seen == 0) {
    std::string what = a.channel;
    if (channel->type == sync_type_ata) what += " port " + std::to_string(a.port);
    complain("no " + what + " record");
    return kRefused;
  }
  return kOk;
}

// Whether the subcommand was defined and given.
bool chosen(const CLI::App *sub) { return sub && *sub; }

int run(int argc, char **argv) {
  CLI::App app{"", "ozsync"};
  const Wanted wanted = wanted_by(argc, argv);
  Command cmd;
  define(app, cmd, wanted);
  ozcli::FleetArgs fleet;
  if (wanted("fleet")) ozcli::define_fleet(app, fleet);
  ozcli::StatusArgs status;
  if (wanted("status")) ozcli::define_status(app, status);
  ozcli::HistoryArgs history;
  if (wanted("history")) ozcli::define_history(app, history);
  try {
    app.parse(argc, argv);
    // Checked here rather than by CLI11, which would report a mistyped
    // subcommand as a missing one.
    if (app.get_subcommands().empty())
      throw CLI::RequiredError(
          "A subcommand (status, history, notify, listen, get, schema or fleet)");
    if (chosen(cmd.notify.app) && !ozcli::notify_channel_named(cmd.notify))
      throw CLI::RequiredError("A channel (" + join(channel_words()) + ")");
  } catch (const CLI::ParseError &e) {
    // Help and version are successes, printed on stdout; the rest is usage.
    return app.exit(e, std::cout, std::cerr) == 0 ? kOk : kUsage;
  }

  if (chosen(cmd.schema)) {
    const std::string text = ozcli::format_schema(cmd.schema_json);
    fputs(text.c_str(), stdout);
    return fflush(stdout) == 0 ? kOk : kFailed;
  }
  if (chosen(fleet.app)) return ozcli::run_fleet(fleet);
  if (chosen(status.app)) return ozcli::run_status(status);
  if (chosen(history.app)) return ozcli::run_history(history);
  if (chosen(cmd.listen)) return run_listen(cmd.listen_args);
  if (chosen(cmd.get)) return run_get(cmd.get_args);
  if (chosen(cmd.notify.app)) return ozcli::run_notify(cmd.notify);
  return kUsage;  // not reached: a subcommand is required
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    complain(e.what());
  } catch (...) {
    complain("unexpected failure");
  }
  return kFailed;
}
