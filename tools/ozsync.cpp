// ozsync: publish, watch and inspect the sync records of a device's WAN
// links from the command line, through the library's own channel functions.
//
// Exit status: 0 success, 1 refused by the library (and `get` finding no
// record, `status` a link that is not up), 2 usage error, 3 any other
// failure (`get` finding a value that does not decode among them). Messages
// go to stderr.
#include <pthread.h>
#include <signal.h>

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
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <kivmeta.h>

#include "tools/fleet.h"
#include "tools/format.h"
#include "tools/links.h"
#include "tools/options.h"
#include "tools/status.h"

namespace {

using ozcli::Channel;
using ozcli::decimal;
using ozcli::Endpoint;
using ozcli::Link;

enum Exit { kOk = 0, kRefused = 1, kUsage = 2, kFailed = 3 };

void complain(const std::string &message) {
  fprintf(stderr, "ozsync: %s\n", message.c_str());
}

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

// A name of the library's value-to-text function, or a number.
CLI::Validator named(const ozcli::Names &names) {
  return CLI::Validator(
      [&names](std::string &text) -> std::string {
        std::optional<int32_t> v = ozcli::parse_value(names, text);
        if (!v) return "'" + text + "' is neither " + ozcli::name_list(names) +
                       " nor a number";
        text = std::to_string(*v);
        return {};
      },
      "");
}

// Every member of every channel's input; each channel's subcommand binds the
// options that its input has.
struct NotifyArgs {
  int32_t state = 0;
  uint64_t ds = 0, us = 0;
  uint32_t port = 0;
  std::string ifname;
  uint64_t pktlen = 0;
  std::string initstate;
  uint64_t avg_ds = 0, avg_us = 0;
  int32_t quality = 0;
  int32_t standard = 0;
  uint64_t phy_ds = 0, phy_us = 0;
  uint32_t max_frame_size = 0;
  CLI::Option *max_frame_size_opt = nullptr;
  int32_t opmode = 0;
  int32_t rat = 255;  // the library's "UNKNOWN": 0 would claim GSM
  int32_t max_cnt = 0;
};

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
  CLI::App *notify = nullptr;
  std::vector<std::pair<CLI::App *, const Channel *>> notify_channels;
  CLI::App *listen = nullptr;
  CLI::App *get = nullptr;
  CLI::App *schema = nullptr;
  NotifyArgs notify_args;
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

// Records carry every rate, and cable's packet length, in 32 bits on every
// target, and the library publishes only the low 32 bits of a wider value:
// the tool refuses such a value rather than publish it cut.
constexpr uint64_t kRecordMax = UINT32_MAX;

// An integer option: plain decimal from lo to hi.
template <typename T>
CLI::Option *add_number(CLI::App *sub, const char *flag, T &var, T lo, T hi,
                        const char *label, const std::string &help) {
  return sub->add_option(flag, var, help)->transform(decimal<T>(lo, hi))->type_name(label);
}

// An enumerated option: one of the library's names, or a number.
CLI::Option *add_named(CLI::App *sub, const char *flag, int32_t &var,
                       const ozcli::Names &names, const char *label,
                       const std::string &help) {
  return sub->add_option(flag, var, help + ": " + ozcli::name_list(names) + " or a number")
      ->transform(named(names))
      ->type_name(label);
}

void add_notify_channel(Command &cmd, const Channel &channel) {
  NotifyArgs &a = cmd.notify_args;
  CLI::App *sub = cmd.notify->add_subcommand(
      channel.word, std::string("Publish one ") + channel.word +
                        " record through ozsync_notify_" + channel.word);
  cmd.notify_channels.emplace_back(sub, &channel);

  const uint64_t max = kRecordMax;
  add_named(sub, "--state", a.state, ozcli::kStates, "STATE", "Sync state")->required();
  add_number<uint64_t>(sub, "--ds", a.ds, 0, max, "RATE", "Downstream sync rate");
  add_number<uint64_t>(sub, "--us", a.us, 0, max, "RATE", "Upstream sync rate");

  switch (channel.type) {
    case sync_type_ata:
      add_number<uint32_t>(sub, "--port", a.port, 0, UINT32_MAX, "PORT",
                           "ATA port number (listeners hear ports 0 to 3)");
      sub->add_option("--ifname", a.ifname, "Interface name")->type_name("NAME");
      break;
    case sync_type_cable:
      add_number<uint64_t>(sub, "--pktlen", a.pktlen, 0, max, "BYTES",
                           "Extended packet length");
      sub->add_option("--initstate", a.initstate, "Initialisation state, as text")
          ->type_name("TEXT");
      break;
    case sync_type_wifi:
      add_number<uint64_t>(sub, "--avg-ds", a.avg_ds, 0, max, "RATE",
                           "Average downstream rate");
      add_number<uint64_t>(sub, "--avg-us", a.avg_us, 0, max, "RATE",
                           "Average upstream rate");
      add_number<int32_t>(sub, "--quality", a.quality, INT32_MIN, INT32_MAX, "N",
                          "Quality value");
      sub->add_option("--ifname", a.ifname, "Interface name")->type_name("NAME");
      break;
    case sync_type_dsl:
      add_named(sub, "--standard", a.standard, ozcli::kDslStandards, "STANDARD",
                "Line standard");
      add_number<uint64_t>(sub, "--phy-ds", a.phy_ds, 0, max, "RATE",
                           "Downstream physical rate");
      add_number<uint64_t>(sub, "--phy-us", a.phy_us, 0, max, "RATE",
                           "Upstream physical rate");
      break;
    case sync_type_fiber:
      add_named(sub, "--standard", a.standard, ozcli::kFiberStandards, "STANDARD",
                "Fiber standard");
      a.max_frame_size_opt =
          add_number<uint32_t>(sub, "--max-frame-size", a.max_frame_size, 0, UINT32_MAX,
                               "BYTES", "Largest frame size (default: the library's)");
      break;
    case sync_type_mobile:
      add_named(sub, "--opmode", a.opmode, ozcli::kOpmodes, "MODE", "Operating mode");
      add_named(sub, "--rat", a.rat, ozcli::kRats, "RAT",
                "Radio access technology (default unknown)");
      add_number<int32_t>(sub, "--max-cnt", a.max_cnt, INT32_MIN, INT32_MAX, "N",
                          "The count published as dp_count");
      break;
    default:
      break;
  }
}

void define(CLI::App &app, Command &cmd) {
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

  cmd.notify = app.add_subcommand("notify", "Publish one record of a channel");
  for (const Channel &c : ozcli::kChannels) add_notify_channel(cmd, c);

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

  cmd.schema = app.add_subcommand("schema", "Print the exported schema tables");
  cmd.schema->add_flag("--json", cmd.schema_json, "One JSON object");
}

// ---- Results ---------------------------------------------------------------

// The library's own refusals are 1 and -1; other negative results are errno
// values from the host's state service.
// A refusal, by the library or by the broker (not authorized), exits 1.
int exit_for(int result) {
  if (result == 0) return kOk;
  return result > 0 || result == -1 || result == -EACCES ? kRefused : kFailed;
}

std::string describe(int result) {
  if (result > 0 || result == -1)
    return "refused by the library (result " + std::to_string(result) + ")";
  if (result == -EACCES) return "refused by the broker: this client is not authorized";
  return strerror(-result);
}

// ---- notify ----------------------------------------------------------------

int publish(kivipc_handle ep, const Channel &channel, const NotifyArgs &a) {
  switch (channel.type) {
    case sync_type_ata:
      return ozsync_notify_ata(ep, a.port, a.state, a.ds, a.us, a.ifname.c_str());
    case sync_type_cable:
      return ozsync_notify_cable(ep, a.state, a.ds, a.us, a.pktlen,
                                 a.initstate.c_str());
    case sync_type_wifi: {
      ozsync_wifi_info info{};
      info.version = 1;
      info.rate_ds = a.ds;
      info.rate_us = a.us;
      info.rate_ds_avg = a.avg_ds;
      info.rate_us_avg = a.avg_us;
      info.quality = a.quality;
      info.ifname = a.ifname.c_str();
      return ozsync_notify_wifi(ep, a.state, &info);
    }
    case sync_type_dsl: {
      ozsync_dsl_info info{};
      info.version = 1;
      info.standard = a.standard;
      info.rate_ds = a.ds;
      info.rate_us = a.us;
      info.phy_rate_ds = a.phy_ds;
      info.phy_rate_us = a.phy_us;
      return ozsync_notify_dsl(ep, a.state, &info);
    }
    case sync_type_fiber: {
      ozsync_fiber_info info{};
      // Version 2 carries the frame size; version 1 leaves it to the library.
      info.version = *a.max_frame_size_opt ? 2 : 1;
      info.standard = a.standard;
      info.rate_ds = a.ds;
      info.rate_us = a.us;
      info.max_frame_size = a.max_frame_size;
      return ozsync_notify_fiber(ep, a.state, &info);
    }
    case sync_type_mobile: {
      ozsync_mobile_info info{};
      info.version = 1;
      info.opmode = a.opmode;
      info.rat = a.rat;
      info.rate_ds = a.ds;
      info.rate_us = a.us;
      info.max_cnt = a.max_cnt;
      return ozsync_notify_mobile(ep, a.state, &info);
    }
    case sync_type_meshwan:
      return ozsync_notify_meshwan(ep, a.state, static_cast<uint32_t>(a.ds),
                                   static_cast<uint32_t>(a.us));
    default:
      return -1;
  }
}

int run_notify(const Channel &channel, const NotifyArgs &a) {
  Endpoint ep;
  if (!ozcli::open_endpoint(ep)) return kFailed;
  const int r = publish(ep.h, channel, a);
  if (r == 0) return kOk;
  std::string why = describe(r);
  // DSL and fiber give 1 for their consistency rule alone.
  if (r == 1) {
    if (a.state < SYNC_UNKNOWN || a.state > SYNC_BAD_CABLE)
      why += ": " + std::to_string(a.state) + " is not a sync state";
    else
      why += ": showtime needs a known standard";
  }
  complain(std::string("notify ") + channel.word + ": " + why);
  return exit_for(r);
}

// ---- listen and get --------------------------------------------------------

// Where the callbacks print to. They run on the host's dispatch thread, one
// at a time; the waiting thread is woken with SIGUSR1 when enough arrived.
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
               (r == -EACCES ? "the broker does not let this client read it" : describe(r)));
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

int run(int argc, char **argv) {
  CLI::App app{"", "ozsync"};
  Command cmd;
  define(app, cmd);
  ozcli::FleetArgs fleet;
  ozcli::define_fleet(app, fleet);
  ozcli::StatusArgs status;
  ozcli::define_status(app, status);
  try {
    app.parse(argc, argv);
    // Checked here rather than by CLI11, which would report a mistyped
    // subcommand as a missing one.
    if (app.get_subcommands().empty())
      throw CLI::RequiredError(
          "A subcommand (status, history, notify, listen, get, schema or fleet)");
    if (*cmd.notify && cmd.notify->get_subcommands().empty())
      throw CLI::RequiredError("A channel (" + join(channel_words()) + ")");
  } catch (const CLI::ParseError &e) {
    // Help and version are successes, printed on stdout; the rest is usage.
    return app.exit(e, std::cout, std::cerr) == 0 ? kOk : kUsage;
  }

  if (*cmd.schema) {
    const std::string text = ozcli::format_schema(cmd.schema_json);
    fputs(text.c_str(), stdout);
    return fflush(stdout) == 0 ? kOk : kFailed;
  }
  if (*fleet.app) return ozcli::run_fleet(fleet);
  if (*status.status) return ozcli::run_status(status);
  if (*status.history) return ozcli::run_history(status);
  if (*cmd.listen) return run_listen(cmd.listen_args);
  if (*cmd.get) return run_get(cmd.get_args);
  for (const auto &[sub, channel] : cmd.notify_channels)
    if (*sub) return run_notify(*channel, cmd.notify_args);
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
