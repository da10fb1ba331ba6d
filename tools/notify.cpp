// Every channel's options are rows of one table: the flag, the member of
// the channel's input that it sets, and the values it takes. The options of
// a channel's subcommand and the input it publishes are both read from it,
// so an option cannot be offered that fills nothing, nor a member be filled
// that no option offers.
#include "tools/notify.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <ozsync/ozsync.h>

#include "tools/format.h"
#include "tools/links.h"
#include "tools/options.h"
#include "tools/report.h"

namespace ozcli {
namespace {

// Records carry every rate, and cable's packet length, in 32 bits on every
// target, and the library publishes only the low 32 bits of a wider value:
// the tool refuses such a value rather than publish it cut.
constexpr uint64_t kRecordMax = UINT32_MAX;

// The inputs of the channels whose functions take their values one by one.
struct AtaInput {
  uint32_t port = 0;
  unsigned long rate_ds = 0, rate_us = 0;
  const char *ifname = "";
};
struct CableInput {
  unsigned long rate_ds = 0, rate_us = 0, pktlen = 0;
  const char *initstate = "";
};
struct MeshwanInput {
  uint32_t rate_ds = 0, rate_us = 0;
};

// What a channel's option takes: a decimal number in [lo, hi], one of the
// library's names or a number, or text as it is.
struct Values {
  int64_t lo = 0;
  uint64_t hi = 0;
  const Names *names = nullptr;
  bool text = false;
};
constexpr Values number(int64_t lo, uint64_t hi) { return {lo, hi, nullptr, false}; }
constexpr Values rate() { return number(0, kRecordMax); }
constexpr Values named_by(const Names &names) { return {0, 0, &names, false}; }
constexpr Values text() { return {0, 0, nullptr, true}; }

template <typename>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// Sets the member from the option's checked value (canonical decimal for
// numbers and names); text is kept by the caller for the publication.
template <auto M>
void put(void *input, const std::string &value) {
  using Info = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  T &member = static_cast<Info *>(input)->*M;
  if constexpr (std::is_same_v<T, const char *>)
    member = value.c_str();
  else
    std::from_chars(value.data(), value.data() + value.size(), member);
}

// Version 2 of fiber's input carries the frame size; version 1 leaves it to
// the library.
void put_frame_size(void *input, const std::string &value) {
  put<&ozsync_fiber_info::max_frame_size>(input, value);
  static_cast<ozsync_fiber_info *>(input)->version = 2;
}

struct Field {
  const char *flag;
  void (*member)(void *input, const std::string &value);
  Values values;
  const char *label;
  const char *help;
};

template <typename Info>
constexpr Field kDs = {"--ds", put<&Info::rate_ds>, rate(), "RATE", "Downstream sync rate"};
template <typename Info>
constexpr Field kUs = {"--us", put<&Info::rate_us>, rate(), "RATE", "Upstream sync rate"};

constexpr Field kAtaFields[] = {
    kDs<AtaInput>,
    kUs<AtaInput>,
    {"--port", put<&AtaInput::port>, number(0, UINT32_MAX), "PORT",
     "ATA port number (listeners hear ports 0 to 3)"},
    {"--ifname", put<&AtaInput::ifname>, text(), "NAME", "Interface name"},
};
constexpr Field kCableFields[] = {
    kDs<CableInput>,
    kUs<CableInput>,
    {"--pktlen", put<&CableInput::pktlen>, rate(), "BYTES", "Extended packet length"},
    {"--initstate", put<&CableInput::initstate>, text(), "TEXT",
     "Initialisation state, as text"},
};
constexpr Field kWifiFields[] = {
    kDs<ozsync_wifi_info>,
    kUs<ozsync_wifi_info>,
    {"--avg-ds", put<&ozsync_wifi_info::rate_ds_avg>, rate(), "RATE",
     "Average downstream rate"},
    {"--avg-us", put<&ozsync_wifi_info::rate_us_avg>, rate(), "RATE",
     "Average upstream rate"},
    {"--quality", put<&ozsync_wifi_info::quality>, number(INT32_MIN, INT32_MAX), "N",
     "Quality value"},
    {"--ifname", put<&ozsync_wifi_info::ifname>, text(), "NAME", "Interface name"},
};
constexpr Field kDslFields[] = {
    kDs<ozsync_dsl_info>,
    kUs<ozsync_dsl_info>,
    {"--standard", put<&ozsync_dsl_info::standard>, named_by(kDslStandards), "STANDARD",
     "Line standard"},
    {"--phy-ds", put<&ozsync_dsl_info::phy_rate_ds>, rate(), "RATE",
     "Downstream physical rate"},
    {"--phy-us", put<&ozsync_dsl_info::phy_rate_us>, rate(), "RATE",
     "Upstream physical rate"},
};
constexpr Field kFiberFields[] = {
    kDs<ozsync_fiber_info>,
    kUs<ozsync_fiber_info>,
    {"--standard", put<&ozsync_fiber_info::standard>, named_by(kFiberStandards), "STANDARD",
     "Fiber standard"},
    {"--max-frame-size", put_frame_size, number(0, UINT32_MAX), "BYTES",
     "Largest frame size (default: the library's)"},
};
constexpr Field kMobileFields[] = {
    kDs<ozsync_mobile_info>,
    kUs<ozsync_mobile_info>,
    {"--opmode", put<&ozsync_mobile_info::opmode>, named_by(kOpmodes), "MODE",
     "Operating mode"},
    {"--rat", put<&ozsync_mobile_info::rat>, named_by(kRats), "RAT",
     "Radio access technology (default unknown)"},
    {"--max-cnt", put<&ozsync_mobile_info::max_cnt>, number(INT32_MIN, INT32_MAX), "N",
     "The count published as dp_count"},
};
constexpr Field kMeshwanFields[] = {kDs<MeshwanInput>, kUs<MeshwanInput>};

// The channels' functions, all with one shape.
int notify_ata(kivipc_handle ep, ozsync_state s, const AtaInput *in) {
  return ozsync_notify_ata(ep, in->port, s, in->rate_ds, in->rate_us, in->ifname);
}
int notify_cable(kivipc_handle ep, ozsync_state s, const CableInput *in) {
  return ozsync_notify_cable(ep, s, in->rate_ds, in->rate_us, in->pktlen, in->initstate);
}
int notify_meshwan(kivipc_handle ep, ozsync_state s, const MeshwanInput *in) {
  return ozsync_notify_meshwan(ep, s, in->rate_ds, in->rate_us);
}

// What an input holds before its options are put in: the version the tool
// writes, and the library's "unknown" RAT, since 0 would claim GSM.
template <typename Info>
Info fresh() {
  Info in{};
  if constexpr (requires { in.version; }) in.version = 1;
  if constexpr (std::is_same_v<Info, ozsync_mobile_info>) in.rat = 255;
  if constexpr (std::is_same_v<Info, ozsync_wifi_info>) in.ifname = "";
  return in;
}

using Given = std::vector<std::optional<std::string>>;

template <typename Info, int (*Notify)(kivipc_handle, ozsync_state, const Info *)>
int send(kivipc_handle ep, ozsync_state state, std::span<const Field> fields,
         const Given &given) {
  Info in = fresh<Info>();
  for (size_t i = 0; i < fields.size(); ++i)
    if (given[i]) fields[i].member(&in, *given[i]);
  return Notify(ep, state, &in);
}

struct Notifier {
  sync_types type;
  std::span<const Field> fields;
  int (*send)(kivipc_handle, ozsync_state, std::span<const Field>, const Given &);
};

constexpr Notifier kNotifiers[] = {
    {sync_type_ata, kAtaFields, send<AtaInput, notify_ata>},
    {sync_type_cable, kCableFields, send<CableInput, notify_cable>},
    {sync_type_wifi, kWifiFields, send<ozsync_wifi_info, ozsync_notify_wifi>},
    {sync_type_dsl, kDslFields, send<ozsync_dsl_info, ozsync_notify_dsl>},
    {sync_type_fiber, kFiberFields, send<ozsync_fiber_info, ozsync_notify_fiber>},
    {sync_type_mobile, kMobileFields, send<ozsync_mobile_info, ozsync_notify_mobile>},
    {sync_type_meshwan, kMeshwanFields, send<MeshwanInput, notify_meshwan>},
};

CLI::Option *add_field(CLI::App *sub, const Field &f, std::string &value) {
  const Values v = f.values;
  std::string help = f.help;
  if (v.names) help += ": " + name_list(*v.names) + " or a number";
  CLI::Option *opt = sub->add_option(f.flag, value, help)->type_name(f.label);
  if (v.names)
    opt->transform(named(*v.names));
  else if (!v.text)
    opt->transform(decimal_range(v.lo, v.hi));
  return opt;
}

}  // namespace

// One channel's subcommand: its options' values as given, and the options,
// row by row of its table.
struct ChannelCommand {
  CLI::App *app = nullptr;
  const Channel *channel = nullptr;
  const Notifier *notifier = nullptr;
  std::vector<std::string> values;
  std::vector<CLI::Option *> options;
};

struct NotifyArgs {
  std::string state;
  std::vector<ChannelCommand> channels;
};

Notify::Notify() : args(std::make_unique<NotifyArgs>()) {}
Notify::~Notify() = default;

void define_notify(CLI::App &app, Notify &n, std::span<char *const> words) {
  n.app = app.add_subcommand("notify", "Publish one record of a channel");
  NotifyArgs &a = *n.args;
  a.channels.reserve(std::size(kNotifiers));
  auto a_channel = [](const char *word) {
    return std::any_of(std::begin(kNotifiers), std::end(kNotifiers), [word](const Notifier &x) {
      return std::strcmp(word, find_channel(x.type)->word) == 0;
    });
  };
  const char *only = nullptr;
  if (!words.empty() && a_channel(words[0]) &&
      std::none_of(words.begin() + 1, words.end(), a_channel))
    only = words[0];
  for (const Notifier &notifier : kNotifiers) {
    const Channel *channel = find_channel(notifier.type);
    if (only && std::strcmp(only, channel->word) != 0) continue;
    ChannelCommand &c = a.channels.emplace_back();
    c.channel = channel;
    c.notifier = &notifier;
    c.app = n.app->add_subcommand(channel->word, std::string("Publish one ") + channel->word +
                                                     " record through ozsync_notify_" +
                                                     channel->word);
    const std::string state_help = "Sync state: " + name_list(kStates) + " or a number";
    c.app->add_option("--state", a.state, state_help)
        ->transform(named(kStates))
        ->type_name("STATE")
        ->required();
    // Sized first: the options keep the addresses of the values.
    c.values.resize(notifier.fields.size());
    for (size_t i = 0; i < notifier.fields.size(); ++i)
      c.options.push_back(add_field(c.app, notifier.fields[i], c.values[i]));
  }
}

bool notify_channel_named(const Notify &n) { return !n.app->get_subcommands().empty(); }

int run_notify(const Notify &n) {
  const NotifyArgs &a = *n.args;
  const ChannelCommand *c = nullptr;
  for (const ChannelCommand &each : a.channels)
    if (*each.app) c = &each;
  if (!c) return kUsage;  // not reached: a channel is required
  int32_t state = 0;
  std::from_chars(a.state.data(), a.state.data() + a.state.size(), state);
  Given given(c->values.size());
  for (size_t i = 0; i < given.size(); ++i)
    if (*c->options[i]) given[i] = c->values[i];

  // This process publishes once and ends: its connection needs no thread
  // of its own to keep it (KIVIPC_BROKER_BRIEF, README), unless the caller
  // said otherwise.
  setenv("KIVIPC_BROKER_BRIEF", "1", 0);
  Endpoint ep;
  if (!open_endpoint(ep)) return kFailed;
  const int r = c->notifier->send(ep.h, state, c->notifier->fields, given);
  if (r == 0) return kOk;
  std::string why = describe(r, Asked::kWrite);
  // DSL and fiber give 1 for their consistency rule alone.
  if (r == 1) {
    if (state < SYNC_UNKNOWN || state > SYNC_BAD_CABLE)
      why += ": " + std::to_string(state) + " is not a sync state";
    else
      why += ": showtime needs a known standard";
  }
  complain(std::string("notify ") + c->channel->word + ": " + why);
  return exit_for(r);
}

}  // namespace ozcli
