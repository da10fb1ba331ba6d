// The ozsync command, run as users run it: its output, messages and exit
// status for good and bad arguments, and records crossing between processes
// through a private broker.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <ozsync/ozsync.h>

#include "cli_support.h"

namespace {

using namespace clitest;
using namespace std::chrono_literals;

// ---- Without a broker -------------------------------------------------------

struct UsageCase {
  std::vector<std::string> args;
  const char *why;
  std::string message;  // part of the stderr text
};

TEST(CliArguments, BadArgumentsAreUsageErrors) {
  const UsageCase cases[] = {
      {{}, "no subcommand",
       "A subcommand (status, history, notify, listen, get, schema or fleet)"},
      {{"publish"}, "no such subcommand", "publish"},
      {{"notify"}, "no channel", "A channel (ata, cable, wifi, dsl, fiber, mobile"},
      {{"notify", "tv", "--state", "1"}, "no such channel", "tv"},
      {{"notify", "dsl"}, "the state is required", "--state is required"},
      {{"notify", "dsl", "--state", "bogus"}, "unknown state name", "'bogus'"},
      {{"notify", "dsl", "--state", "5x"}, "not a number", "'5x'"},
      {{"notify", "dsl", "--state", "4294967296"}, "state beyond 32 bits", "4294967296"},
      {{"notify", "dsl", "--state", "1", "--ds", "-1"}, "negative rate", "'-1'"},
      {{"notify", "dsl", "--state", "1", "--ds", "0x10"}, "hexadecimal", "'0x10'"},
      {{"notify", "meshwan", "--state", "1", "--us", "4294967296"},
       "mesh WAN rates are 32 bits", "4294967296"},
      // Records carry 32 bits on every target: the tool refuses what the
      // library would publish cut.
      {{"notify", "dsl", "--state", "showtime", "--standard", "vdsl", "--ds", "99999999999"},
       "a DSL rate beyond 32 bits", "'99999999999' is not a decimal number from 0 to 4294967295"},
      {{"notify", "dsl", "--state", "1", "--phy-us", "4294967296"},
       "a DSL physical rate beyond 32 bits", "4294967296"},
      {{"notify", "fiber", "--state", "1", "--us", "4294967296"},
       "a fiber rate beyond 32 bits", "4294967296"},
      {{"notify", "mobile", "--state", "1", "--ds", "4294967296"},
       "a mobile rate beyond 32 bits", "4294967296"},
      {{"notify", "ata", "--state", "1", "--us", "4294967296"},
       "an ATA rate beyond 32 bits", "4294967296"},
      {{"notify", "cable", "--state", "1", "--pktlen", "4294967296"},
       "a packet length beyond 32 bits", "4294967296"},
      {{"notify", "wifi", "--state", "1", "--avg-ds", "4294967296"},
       "an average rate beyond 32 bits", "4294967296"},
      {{"notify", "fiber", "--state", "1", "--standard", "vdsl"},
       "a DSL standard on fiber", "'vdsl'"},
      {{"notify", "dsl", "--state", "1", "--standard", "gpon"},
       "a fiber standard on DSL", "'gpon'"},
      {{"notify", "mobile", "--state", "1", "--rat", "6g"}, "unknown technology", "'6g'"},
      {{"notify", "mobile", "--state", "1", "--quality", "3"},
       "an option of another channel", "--quality"},
      {{"notify", "ata", "--state", "1", "--port", "-1"}, "negative port", "'-1'"},
      {{"listen", "tv"}, "unknown channel", "tv"},
      {{"listen", "--count", "0"}, "count below 1", "'0'"},
      {{"listen", "--timeout", "0"}, "timeout not above 0", "'0'"},
      {{"listen", "--timeout", "soon"}, "timeout not a number", "'soon'"},
      {{"get"}, "no channel", "channel is required"},
      {{"get", "dsl", "fiber"}, "two channels", "fiber"},
      {{"get", "ata", "--port", "4"}, "a port no listener can hear", "'4'"},
      {{"schema", "--yaml"}, "unknown option", "--yaml"},
      // The command defines only the subcommand and channel that a line
      // names, unless another word names one too: CLI11 then takes that as
      // a second one, as it did when every subcommand was defined.
      {{"notify", "dsl", "--state", "1", "wifi"}, "a second channel", "--state is required"},
      {{"schema", "--json", "notify"}, "a second subcommand", "A channel (ata"},
  };
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(c.why);
    // A broker that does not exist: usage is checked before any connection.
    const Result r = ozsync(c.args, "/nonexistent/kivipc.sock");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("ozsync: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(CliArguments, WithoutBrokerEveryCommandThatNeedsOneFails) {
  const std::vector<std::string> cases[] = {
      {"notify", "dsl", "--state", "showtime", "--standard", "vdsl"},
      {"notify", "meshwan", "--state", "off"},
      {"listen"},
      {"listen", "dsl", "--count", "1"},
      {"get", "dsl"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    for (const std::optional<std::string> &broker : {std::optional<std::string>(),
                                                      std::optional<std::string>("")}) {
      const Result r = ozsync(args, broker);
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("no broker configured"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("KIVIPC_BROKER"), std::string::npos) << r.err;
    }
  }
  // The schema is the library's own: it needs no broker.
  EXPECT_EQ(ozsync({"schema"}).status, 0);
}

// Each subcommand's help names its own options, one for every member of the
// channel's input.
TEST(CliArguments, EverySubcommandHasHelp) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{}, {"notify", "listen", "get", "schema"}},
      {{"notify"}, {"ata", "cable", "wifi", "dsl", "fiber", "mobile", "meshwan"}},
      {{"notify", "ata"}, {"--state", "--ds", "--us", "--port", "--ifname"}},
      {{"notify", "cable"}, {"--state", "--ds", "--us", "--pktlen", "--initstate"}},
      {{"notify", "wifi"},
       {"--state", "--ds", "--us", "--avg-ds", "--avg-us", "--quality", "--ifname"}},
      {{"notify", "dsl"},
       {"--state", "--ds", "--us", "--standard", "--phy-ds", "--phy-us", "vdsl"}},
      {{"notify", "fiber"},
       {"--state", "--ds", "--us", "--standard", "--max-frame-size", "xgspon"}},
      {{"notify", "mobile"},
       {"--state", "--ds", "--us", "--opmode", "--rat", "--max-cnt", "4g-lte"}},
      {{"notify", "meshwan"}, {"--state", "--ds", "--us", "showtime"}},
      {{"listen"}, {"--json", "--count", "--timeout"}},
      {{"get"}, {"--json", "--port", "--timeout"}},
      {{"schema"}, {"--json"}},
  };
  for (const auto &[path, words] : cases) {
    std::vector<std::string> args = path;
    args.push_back("--help");
    std::string usage = "Usage: ozsync";
    for (const auto &p : path) usage += " " + p;
    SCOPED_TRACE(usage);
    const Result r = ozsync(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(usage + " "), std::string::npos) << r.out;
    for (const auto &w : words) EXPECT_NE(r.out.find(w), std::string::npos) << w;
  }
  // Options of one channel do not leak into another's help.
  EXPECT_EQ(ozsync({"notify", "meshwan", "--help"}).out.find("--standard"),
            std::string::npos);
}

// The printed schema is the library's exported tables, entry by entry.
TEST(CliSchema, JsonAndTextFollowTheExportedTables) {
  const Result json = ozsync({"schema", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::vector<Object> parsed = parse_json_lines(json.out);
  ASSERT_EQ(parsed.size(), 1u);
  const Object &o = parsed[0];

  const Result text = ozsync({"schema"});
  ASSERT_EQ(text.status, 0);
  const std::vector<std::string> lines = lines_of(text.out);

  size_t i = 0;
  for (const config_struct_desc *d = OZSYNC_STATES_struct; d->kind != CONFIG_KIND_END;
       ++d, ++i) {
    SCOPED_TRACE(d->name);
    const std::string at = "structs." + std::to_string(i) + ".";
    EXPECT_EQ(o.at(at + "name"), S(d->name));
    EXPECT_EQ(o.at(at + "kind"), I(d->kind));
    EXPECT_EQ(o.at(at + "size"), I(d->size));
    EXPECT_EQ(o.at(at + "config_offset"), I(d->config_offset));
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string &l) {
                             return l.rfind(std::string(d->name) + ": kind " +
                                                std::to_string(d->kind) + ", " +
                                                std::to_string(d->size) + " bytes",
                                            0) == 0;
                           }),
              lines.end());
    size_t k = 0;
    for (const config_member_desc *m = d->members; m->name; ++m, ++k) {
      const std::string mat = at + "members." + std::to_string(k) + ".";
      EXPECT_EQ(o.at(mat + "name"), S(m->name));
      EXPECT_EQ(o.at(mat + "type"), I(m->type));
      EXPECT_EQ(o.at(mat + "offset"), I(m->offset));
      EXPECT_EQ(o.at(mat + "size"), I(m->size));
      EXPECT_EQ(o.at(mat + "struct_name"), m->struct_name ? S(m->struct_name) : "null");
    }
    EXPECT_EQ(o.count(at + "members." + std::to_string(k) + ".name"), 0u);
  }
  EXPECT_EQ(o.count("structs." + std::to_string(i) + ".name"), 0u);

  size_t e = 0;
  for (const config_enum_entry *en = OZSYNC_STATES_sync_types_enum; en->name; ++en, ++e) {
    EXPECT_EQ(o.at("enums.0.entries." + std::to_string(e) + ".name"), S(en->name));
    EXPECT_EQ(o.at("enums.0.entries." + std::to_string(e) + ".value"), I(en->value));
  }
  EXPECT_EQ(e, 8u);
}

// ---- With a broker ----------------------------------------------------------

struct RoundTrip {
  std::vector<std::string> notify;
  std::vector<std::string> get;
  Object want;  // the whole JSON record
};

// A private broker for one test, started and stopped with scripts/broker.
class CliBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ozsync-cli.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Result r = Child({"/bin/sh", script(), "start", dir_, "--for",
                      std::to_string(getpid())},
                     std::nullopt)
                   .finish();
    ASSERT_EQ(r.status, 0) << r.err;
    // It prints the listeners' socket; the tests also publish, through the
    // socket that may write every state.
    socket_ = dir_ + "/all/kivipc.sock";
  }
  void TearDown() override {
    if (!dir_.empty()) {
      Child({"/bin/sh", script(), "stop", dir_}, std::nullopt).finish();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  static std::string script() { return OZSYNC_SOURCE_DIR "/scripts/broker"; }

  Result run(const std::vector<std::string> &args) { return ozsync(args, socket_); }
  // `ozsync listen` with args that take in mesh WAN, known to be subscribed
  // when this returns: mesh WAN is the channel it subscribes to last, so
  // once the mesh WAN record retained here reaches it, every channel it
  // listens for is subscribed.
  std::unique_ptr<Child> ready_listener(std::vector<std::string> args) {
    EXPECT_EQ(run({"notify", "meshwan", "--state", "off"}).status, 0);
    args.insert(args.begin(), "listen");
    auto child = std::make_unique<Child>(with_program(args), socket_);
    const std::optional<std::string> first = child->line();
    EXPECT_TRUE(first && first->find("meshwan") != std::string::npos)
        << first.value_or("(nothing)");
    return child;
  }

  void round_trips(const std::vector<RoundTrip> &cases);

  std::string dir_, socket_;
};

Object::value_type names(const char *member, const char *text) {
  return {std::string(member) + "_name", text ? S(text) : "null"};
}

// Publishes each record from one process that then exits and reads it from
// another, from what the broker retained: every member, the library's names
// for the enumerated ones, and nothing else.
void CliBroker::round_trips(const std::vector<RoundTrip> &cases) {
  for (const RoundTrip &c : cases) {
    std::vector<std::string> notify{"notify"};
    notify.insert(notify.end(), c.notify.begin(), c.notify.end());
    std::vector<std::string> get{"get"};
    get.insert(get.end(), c.get.begin(), c.get.end());
    get.push_back("--json");
    SCOPED_TRACE(testing::PrintToString(notify));

    const Result pub = run(notify);
    ASSERT_EQ(pub.status, 0) << pub.err;
    // The command says nothing; the library's own report of an out-of-range
    // state may reach stderr (with its priority prefix) where no syslog
    // daemon listens.
    EXPECT_EQ(pub.out + std::regex_replace(pub.err, std::regex("<3>[^\n]*\n"), ""), "");
    const Result got = run(get);
    ASSERT_EQ(got.status, 0) << got.err;
    const std::vector<Object> records = parse_json_lines(got.out);
    ASSERT_EQ(records.size(), 1u) << got.out;
    EXPECT_EQ(records[0], c.want);
  }
}

TEST_F(CliBroker, EveryChannelCrossesWithEveryMember) {
  round_trips({
      {{"ata", "--port", "3", "--state", "training", "--ds", "1000", "--us", "200",
        "--ifname", "eth3"},
       {"ata", "--port", "3"},
       {{"channel", S("ata")}, {"sync_type", I(sync_type_ata)}, {"sync_state", I(3)},
        names("sync_state", ozsync_state2str(3)), {"sync_rate_ds", I(1000)},
        {"sync_rate_us", I(200)}, {"nr", I(3)}, {"ifname", S("eth3")}}},
      {{"cable", "--state", "showtime", "--ds", "800", "--us", "200", "--pktlen", "150",
        "--initstate", "ranging done"},
       {"cable"},
       {{"channel", S("cable")}, {"sync_type", I(sync_type_cable)}, {"sync_state", I(5)},
        names("sync_state", ozsync_state2str(5)), {"sync_rate_ds", I(800)},
        {"sync_rate_us", I(200)}, {"initstate", S("ranging done")},
        {"extended_packet_length", I(150)}}},
      {{"wifi", "--state", "sensing", "--ds", "300", "--us", "100", "--avg-ds", "250",
        "--avg-us", "90", "--quality", "-40", "--ifname", "wlan0"},
       {"wifi"},
       {{"channel", S("wifi")}, {"sync_type", I(sync_type_wifi)}, {"sync_state", I(2)},
        names("sync_state", ozsync_state2str(2)), {"sync_rate_ds", I(300)},
        {"sync_rate_us", I(100)}, {"rate_ds_avg", I(250)}, {"rate_us_avg", I(90)},
        {"quality", I(-40)}, {"ifname", S("wlan0")}}},
      {{"dsl", "--state", "showtime", "--standard", "vdsl", "--ds", "100000", "--us",
        "40000", "--phy-ds", "116000", "--phy-us", "46000"},
       {"dsl"},
       {{"channel", S("dsl")}, {"sync_type", I(sync_type_dsl)}, {"sync_state", I(5)},
        names("sync_state", ozsync_state2str(5)), {"sync_rate_ds", I(100000)},
        {"sync_rate_us", I(40000)}, {"dsl_standard", I(2)},
        names("dsl_standard", ozsync_dsl_standard2str(2)), {"phy_rate_us", I(46000)},
        {"phy_rate_ds", I(116000)}}},
      {{"fiber", "--state", "showtime", "--standard", "XGS-PON", "--ds", "10000000",
        "--us", "2500000", "--max-frame-size", "9000"},
       {"fiber"},
       {{"channel", S("fiber")}, {"sync_type", I(sync_type_fiber)}, {"sync_state", I(5)},
        names("sync_state", ozsync_state2str(5)), {"sync_rate_ds", I(10000000)},
        {"sync_rate_us", I(2500000)}, {"fiber_standard", I(6)},
        names("fiber_standard", ozsync_fiber_standard2str(6)),
        {"max_frame_size", I(9000)}}},
      {{"mobile", "--state", "showtime", "--opmode", "net", "--rat", "lte", "--ds",
        "50000", "--us", "20000", "--max-cnt", "-1"},
       {"mobile"},
       {{"channel", S("mobile")}, {"sync_type", I(sync_type_mobile)},
        {"sync_state", I(5)}, names("sync_state", ozsync_state2str(5)),
        {"sync_rate_ds", I(50000)}, {"sync_rate_us", I(20000)}, {"opmode", I(2)},
        names("opmode", ozsync_mobile_opmode2str(2)), {"rat", I(7)},
        names("rat", ozsync_mobile_rat2str(7)), {"dp_count", I(-1)}}},
      // The mesh WAN channel publishes any state; one without a name has
      // none in the record either.
      {{"meshwan", "--state", "9", "--ds", "4294967295", "--us", "7"},
       {"meshwan"},
       {{"channel", S("meshwan")}, {"sync_type", I(sync_type_meshwan)},
        {"sync_state", I(9)}, names("sync_state", nullptr),
        {"sync_rate_ds", I(4294967295)}, {"sync_rate_us", I(7)}}},
  });
}

// Numbers without names, spellings of names, and what the library fills in
// for options left out.
TEST_F(CliBroker, NamesNumbersAndDefaultsCross) {
  round_trips({
      // A number without a name of its own, and the largest rate a record
      // carries.
      {{"dsl", "--state", "3", "--standard", "5", "--ds", "4294967295"},
       {"dsl"},
       {{"channel", S("dsl")}, {"sync_type", I(sync_type_dsl)}, {"sync_state", I(3)},
        names("sync_state", ozsync_state2str(3)), {"sync_rate_ds", I(4294967295)},
        {"sync_rate_us", I(0)}, {"dsl_standard", I(5)}, names("dsl_standard", nullptr),
        {"phy_rate_us", I(0)}, {"phy_rate_ds", I(0)}}},
      // Without a frame size the library's default applies, not 0.
      {{"fiber", "--state", "off", "--standard", "gpon"},
       {"fiber"},
       {{"channel", S("fiber")}, {"sync_type", I(sync_type_fiber)}, {"sync_state", I(1)},
        names("sync_state", ozsync_state2str(1)), {"sync_rate_ds", I(0)},
        {"sync_rate_us", I(0)}, {"fiber_standard", I(5)},
        names("fiber_standard", ozsync_fiber_standard2str(5)),
        {"max_frame_size", I(1514)}}},
      // Names in other spellings; without --rat the technology is unknown
      // (255), not 0, which would claim GSM.
      {{"mobile", "--state", "No-Sync", "--opmode", "VLAN"},
       {"mobile"},
       {{"channel", S("mobile")}, {"sync_type", I(sync_type_mobile)},
        {"sync_state", I(6)}, names("sync_state", ozsync_state2str(6)),
        {"sync_rate_ds", I(0)}, {"sync_rate_us", I(0)}, {"opmode", I(3)},
        names("opmode", ozsync_mobile_opmode2str(3)), {"rat", I(255)},
        names("rat", ozsync_mobile_rat2str(255)), {"dp_count", I(0)}}},
      {{"mobile", "--state", "showtime", "--rat", "5G Standalone"},
       {"mobile"},
       {{"channel", S("mobile")}, {"sync_type", I(sync_type_mobile)},
        {"sync_state", I(5)}, names("sync_state", ozsync_state2str(5)),
        {"sync_rate_ds", I(0)}, {"sync_rate_us", I(0)}, {"opmode", I(0)},
        names("opmode", ozsync_mobile_opmode2str(0)), {"rat", I(12)},
        names("rat", ozsync_mobile_rat2str(12)), {"dp_count", I(0)}}},
  });
}

// The readable line: channel, state name, then member=value with the
// library's names, and strings quoted whenever they are not one plain word.
TEST_F(CliBroker, ReadableLinesNameEveryMember) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"notify", "dsl", "--state", "showtime", "--standard", "vdsl", "--ds", "100000",
        "--us", "40000", "--phy-ds", "116000", "--phy-us", "46000"},
       std::string("dsl showtime sync_rate_ds=100000 sync_rate_us=40000 dsl_standard=") +
           ozsync_dsl_standard2str(2) + " phy_rate_us=46000 phy_rate_ds=116000"},
      {{"notify", "mobile", "--state", "training", "--rat", "lte", "--opmode", "serial"},
       std::string("mobile training sync_rate_ds=0 sync_rate_us=0 opmode=") +
           ozsync_mobile_opmode2str(1) + " rat=\"" + ozsync_mobile_rat2str(7) +
           "\" dp_count=0"},
      {{"notify", "cable", "--state", "off", "--initstate", "a=b \"c\""},
       "cable off sync_rate_ds=0 sync_rate_us=0 initstate=\"a=b \\\"c\\\"\" "
       "extended_packet_length=0"},
      {{"notify", "ata", "--port", "1", "--state", "1"},
       "ata off sync_rate_ds=0 sync_rate_us=0 nr=1 ifname=\"\""},
      {{"notify", "meshwan", "--state", "-1"}, "meshwan -1 sync_rate_ds=0 sync_rate_us=0"},
  };
  for (const auto &[notify, line] : cases) {
    SCOPED_TRACE(line);
    ASSERT_EQ(run(notify).status, 0);
    std::vector<std::string> get{"get", notify[1]};
    if (notify[1] == "ata") get.insert(get.end(), {"--port", "1"});
    const Result got = run(get);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, line + "\n");
  }
}

// Whatever bytes a string holds, each record stays one line of valid JSON
// and comes back as it was published.
TEST_F(CliBroker, StringsSurviveJsonEscaping) {
  const std::string names[] = {
      "tab\there", "quote\"and\\backslash", "new\nline", "caf\xc3\xa9 \xe2\x82\xac",
      "\x01\x1f\x7f", "",
  };
  for (const std::string &ifname : names) {
    SCOPED_TRACE(testing::PrintToString(ifname));
    ASSERT_EQ(run({"notify", "wifi", "--state", "off", "--ifname", ifname}).status, 0);
    const Result got = run({"get", "wifi", "--json"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(lines_of(got.out).size(), 1u);
    const std::vector<Object> records = parse_json_lines(got.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("ifname"), S(ifname));
    // The readable line quotes it the same way, on one line.
    const Result text = run({"get", "wifi"});
    EXPECT_EQ(lines_of(text.out).size(), 1u) << text.out;
  }
  // Bytes that are not UTF-8 become U+FFFD rather than breaking the line.
  ASSERT_EQ(run({"notify", "wifi", "--state", "off", "--ifname", "a\xff" "b\xc3"}).status,
            0);
  const std::vector<Object> records = parse_json_lines(run({"get", "wifi", "--json"}).out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("ifname"), S("a\xef\xbf\xbd" "b\xef\xbf\xbd"));
}

TEST_F(CliBroker, ListenHearsAnotherProcessesRecordsInOrder) {
  std::unique_ptr<Child> listener = ready_listener({"dsl", "meshwan", "--count", "3", "--json"});
  ASSERT_EQ(run({"notify", "dsl", "--state", "training", "--standard", "vdsl"}).status, 0);
  ASSERT_EQ(run({"notify", "dsl", "--state", "showtime", "--standard", "vdsl", "--ds",
                 "100000"})
                .status,
            0);
  const Result r = listener->finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<Object> records = parse_json_lines(r.out);
  ASSERT_EQ(records.size(), 2u) << r.out;
  EXPECT_EQ(records[0].at("sync_state_name"), S("training"));
  EXPECT_EQ(records[1].at("sync_state_name"), S("showtime"));
  EXPECT_EQ(records[1].at("sync_rate_ds"), I(100000));
}

// Without channels every channel is heard, ATA on all four ports.
TEST_F(CliBroker, ListenWithoutChannelsHearsThemAll) {
  std::unique_ptr<Child> listener = ready_listener({"--count", "7"});
  const std::vector<std::string> notifies[] = {
      {"ata", "--port", "0", "--state", "off"},
      {"ata", "--port", "3", "--state", "off"},
      {"cable", "--state", "off"},
      {"wifi", "--state", "off"},
      {"fiber", "--state", "off"},
      {"mobile", "--state", "off"},
  };
  for (const auto &args : notifies) {
    std::vector<std::string> notify{"notify"};
    notify.insert(notify.end(), args.begin(), args.end());
    ASSERT_EQ(run(notify).status, 0);
  }
  const Result r = listener->finish();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  const char *expected[] = {"ata off", "ata off", "cable off",
                            "wifi off", "fiber off", "mobile off"};
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  EXPECT_NE(lines[0].find("nr=0"), std::string::npos);
  EXPECT_NE(lines[1].find("nr=3"), std::string::npos);

  // Seven retained records arrive as the listener subscribes, faster than
  // it can stop: --count still prints exactly N.
  const Result two = run({"listen", "--count", "2"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(lines_of(two.out).size(), 2u) << two.out;
}

TEST_F(CliBroker, ListenEndsOnTimeoutOrSignal) {
  ASSERT_EQ(run({"notify", "dsl", "--state", "off"}).status, 0);

  // The deadline before the count: a failure, with what was heard printed.
  Result r = run({"listen", "dsl", "--count", "2", "--timeout", "0.5"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(lines_of(r.out).size(), 1u);
  EXPECT_NE(r.err.find("timed out after 1 of 2 records"), std::string::npos) << r.err;

  // A deadline alone is a normal end.
  r = run({"listen", "dsl", "--timeout", "0.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 1u);

  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::unique_ptr<Child> listener = ready_listener({"meshwan"});
    listener->signal(sig);
    r = listener->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// Refusals by the library exit 1 and publish nothing; so does asking for a
// record that no one published.
TEST_F(CliBroker, RefusalsAndMissingRecordsExitOne) {
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"notify", "dsl", "--state", "showtime"}, "showtime needs a known standard"},
      {{"notify", "fiber", "--state", "showtime", "--standard", "unknown"},
       "showtime needs a known standard"},
      {{"notify", "dsl", "--state", "8", "--standard", "adsl"}, "8 is not a sync state"},
  };
  for (const auto &[args, why] : refused) {
    SCOPED_TRACE(why);
    const Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("refused by the library"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  for (const char *channel : {"dsl", "fiber"}) {
    const Result r = run({"get", channel, "--timeout", "0.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("no ") + channel + " record"), std::string::npos)
        << r.err;
  }
  // ATA ports are records of their own.
  ASSERT_EQ(run({"notify", "ata", "--port", "1", "--state", "off"}).status, 0);
  EXPECT_EQ(run({"get", "ata", "--port", "1", "--timeout", "0.5"}).status, 0);
  const Result r = run({"get", "ata", "--port", "2", "--timeout", "0.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no ata port 2 record"), std::string::npos) << r.err;
}

// Bytes an ordinary CBOR encoder writes that the codec refuses (a half
// float rate), published under DSL's state as a foreign program would, from
// this process through the host.
TEST_F(CliBroker, AValueThatDoesNotDecodeIsToldNotShown) {
  const std::string half_float("\xa1\x66" "common" "\xa1\x6c" "sync_rate_ds" "\xf9\x3c\x00",
                               25);
  const std::string told =
      "ozsync: STATE_DSL_SYNC_STATE: a value of 25 bytes does not decode as dsl_sync: "
      "a float, boolean or undefined in member sync_rate_ds";
  auto publish_foreign = [&] {
    setenv("KIVIPC_BROKER", socket_.c_str(), 1);
    kivipc_handle h = kivipc_create("cli-foreign");
    unsetenv("KIVIPC_BROKER");
    const int r = h ? kivipc_state_set(h, "STATE_DSL_SYNC_STATE", half_float.data(),
                                       half_float.size())
                    : -1;
    kivipc_destroy(h);
    return r;
  };
  auto count = [](const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(publish_foreign(), 0);

  // get prints no defaults for it, says why and fails.
  for (const char *json : {"", "--json"}) {
    SCOPED_TRACE(json);
    std::vector<std::string> args{"get", "dsl"};
    if (*json) args.push_back(json);
    const Result r = run(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count(r.err, told), 1u) << r.err;
  }

  // listen says so for the retained value and for one published while it
  // listens, and goes on with the records that decode.
  std::unique_ptr<Child> listener = ready_listener({"dsl", "meshwan", "--count", "2", "--json"});
  ASSERT_EQ(publish_foreign(), 0);
  ASSERT_EQ(run({"notify", "dsl", "--state", "training", "--standard", "vdsl"}).status, 0);
  const Result r = listener->finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, told), 2u) << r.err;
  const std::vector<Object> records = parse_json_lines(r.out);
  ASSERT_EQ(records.size(), 1u) << r.out;
  EXPECT_EQ(records[0].at("channel"), S("dsl"));
  EXPECT_EQ(records[0].at("sync_state_name"), S("training"));

  // A value that decodes again is a record like any other.
  EXPECT_EQ(run({"get", "dsl"}).status, 0);
}

TEST_F(CliBroker, UnreachableBrokerIsAFailure) {
  const std::string gone = dir_ + "/gone.sock";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"notify", "meshwan", "--state", "off"},
        std::vector<std::string>{"get", "dsl"}, std::vector<std::string>{"listen"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = ozsync(args, gone);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("cannot connect to the broker at " + gone +
                         ": no broker socket at " + gone),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
