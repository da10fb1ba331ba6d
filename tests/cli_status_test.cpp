// `ozsync status`, `ozsync history` and `ozsync listen --time` over a private
// broker: who published each link's record and when, whether that process
// still runs, how many changes the link had, the exit status a script waits
// on, and colour only on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kivconfig.h>
#include <kivipc.h>
#include <kivmeta.h>
#include <ozsync/ozsync.h>

#include "broker_support.h"
#include "cli_support.h"
#include "foreign_client.h"
#include "tools/when.h"

namespace {

using namespace clitest;
using namespace std::chrono_literals;

int64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// "2024-05-01T12:34:56.789Z" in ms since the epoch; -1 when it is not
// that form.
int64_t iso_ms(const std::string &text) {
  tm t{};
  int ms = -1;
  char z = 0;
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &t.tm_year, &t.tm_mon,
             &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms, &z) != 8 ||
      z != 'Z' || text.size() != 24)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

// The words of a line of a table.
// A mobile record in showtime on that RAT, encoded as a foreign client
// that knows the schema would send it; empty when it cannot be.
std::string mobile_record(int32_t rat) {
  mobile_sync record{};
  record.common.sync_state = SYNC_SHOWTIME;
  record.rat = rat;
  char bytes[256];
  const int len = config_struct2buf(&record, bytes, sizeof bytes, OZSYNC_STATES_struct,
                                    OZSYNC_STATES_mobile_sync_struct);
  return len > 0 ? std::string(bytes, static_cast<size_t>(len)) : std::string();
}

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The JSON string value of an Object entry ("s:..."), or "" when it is not one.
std::string str(const Object &o, const std::string &key) {
  auto it = o.find(key);
  return it != o.end() && it->second.rfind("s:", 0) == 0 ? it->second.substr(2) : "";
}

class CliStatus : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.started()); }
  void TearDown() override { kivipc_destroy(own_); }

  Result run(const std::vector<std::string> &args) { return ozsync(args, broker_.socket()); }
  void notify(const std::vector<std::string> &args) {
    std::vector<std::string> all{"notify"};
    all.insert(all.end(), args.begin(), args.end());
    const Result r = run(all);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> peer(const std::vector<std::string> &args) {
    return test::peer_command(args);
  }
  // A peer program publishing on the broker, once it said so.
  std::unique_ptr<test::Peer> started_peer(const std::vector<std::string> &args) {
    auto p = std::make_unique<test::Peer>(args, std::map<std::string, std::string>{
                                                    {"KIVIPC_BROKER", broker_.socket()}});
    EXPECT_EQ(p->line(), "published");
    return p;
  }
  // This process as a publisher that runs for the whole test.
  kivipc_handle own(const char *name) {
    test::UseBroker use(broker_.socket());
    own_ = kivipc_create(name);
    EXPECT_NE(own_, nullptr);
    return own_;
  }

  // Every link's object of `status --json`, by link.
  std::map<std::string, Object> status_json() {
    const Result r = run({"status", "--json"});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    std::map<std::string, Object> by_link;
    for (const Object &o : parse_json_lines(r.out)) by_link[str(o, "link")] = o;
    return by_link;
  }
  // Asks again until the link's publisher is known to be alive or gone as
  // wanted: a connection's death reaches the broker a moment after the
  // process has gone.
  Object status_once(const std::string &link, const std::string &alive) {
    Object o;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      o = status_json()[link];
      if (o["publisher_alive"] == alive) break;
    }
    return o;
  }

  test::Broker broker_;
  kivipc_handle own_ = nullptr;
};

// ---- Time ------------------------------------------------------------------

TEST(CliStatusTime, AgesReadInTheirTwoLargestUnits) {
  const std::pair<int64_t, const char *> cases[] = {
      {0, "0s"},          {59, "59s"},        {60, "1m0s"},
      {192, "3m12s"},     {3599, "59m59s"},   {3600, "1h0m"},
      {86399, "23h59m"},  {86400, "1d0h"},    {2 * 86400 + 4 * 3600 + 3599, "2d4h"},
      {400 * 86400, "400d0h"},
  };
  for (const auto &[seconds, text] : cases) EXPECT_EQ(ozcli::age_text(seconds), text);
}

TEST(CliStatusTime, APublicationIsPlacedOnTheWallClockByItsAge) {
  // 1700000000 s is 2023-11-14T22:13:20Z; the boot clock stands at 10 s.
  const ozcli::Clocks now{10'000'000'000, 1'700'000'000'500'000'000};
  const std::pair<int64_t, std::optional<std::string>> cases[] = {
      {7'250'000'000, "2023-11-14T22:13:17.750Z"},
      {10'000'000'000, "2023-11-14T22:13:20.500Z"},
      {0, "2023-11-14T22:13:10.500Z"},
      {-1, std::nullopt},              // a foreign value: no time
      {10'000'000'001, std::nullopt},  // ahead of now: from an earlier boot
  };
  for (const auto &[published, text] : cases) {
    SCOPED_TRACE(published);
    EXPECT_EQ(ozcli::published_at(published, now), text);
    EXPECT_EQ(ozcli::age_ns(published, now).has_value(), text.has_value());
  }
  EXPECT_EQ(ozcli::age_ns(7'250'000'000, now), 2'750'000'000);
}

// ---- Arguments -------------------------------------------------------------

TEST(CliStatusArguments, BadArgumentsAreUsageErrorsAndABrokerIsNeeded) {
  const std::pair<std::vector<std::string>, std::string> usage[] = {
      {{"status", "tv"}, "tv"},
      {{"status", "ata4"}, "ata4"},
      {{"history"}, "link is required"},
      {{"history", "dsl", "fiber"}, "fiber"},
      {{"history", "ata", "--port", "4"}, "4"},
      {{"history", "dsl", "--port", "1"}, "--port goes with ata alone"},
      {{"history", "ata2", "--port", "1"}, "--port goes with ata alone"},
  };
  for (const auto &[args, message] : usage) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Result r = ozsync(args, "/nonexistent/kivipc.sock");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"history", "dsl"}}) {
    const Result r = ozsync(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("no broker configured"), std::string::npos) << r.err;
  }
  const Result help = ozsync({"status", "--help"});
  for (const char *word : {"--json", "--live", "LINK"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// ---- status and listen ----------------------------------------------------

TEST_F(CliStatus, APublicationsTimePublisherAndChangesAsStatusAndListenTellThem) {
  const int64_t before = wall_ms();
  notify({"dsl", "--state", "training", "--standard", "vdsl"});
  notify({"dsl", "--state", "showtime", "--standard", "vdsl", "--ds", "100000", "--us",
          "40000"});
  const int64_t after = wall_ms();

  Object dsl = status_json()["dsl"];
  EXPECT_EQ(dsl["state"], S("showtime"));
  EXPECT_EQ(dsl["sync_state"], I(SYNC_SHOWTIME));
  EXPECT_EQ(dsl["rate_ds"], I(100000));
  EXPECT_EQ(dsl["rate_us"], I(40000));
  EXPECT_EQ(dsl["technology"], S("vdsl"));
  EXPECT_EQ(dsl["changes"], I(2));
  EXPECT_EQ(dsl["publisher"], S("ozsync-cli"));
  // `ozsync notify` exits once it has published.
  EXPECT_EQ(dsl["publisher_alive"], "b:False");
  EXPECT_EQ(dsl["up"], "b:True");
  const int64_t at = iso_ms(str(dsl, "published_at"));
  EXPECT_GE(at, before - 5) << str(dsl, "published_at");
  EXPECT_LE(at, after + 5) << str(dsl, "published_at");
  const int64_t age = std::stoll(dsl["age_s"].substr(2));
  EXPECT_GE(age, 0);
  EXPECT_LE(age, (wall_ms() - before) / 1000 + 1);

  // The same in the table, whose columns line up under their heads.
  const Result table = run({"status"});
  const std::vector<std::string> lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 11u) << table.out;
  const std::string &head = lines[0];
  EXPECT_NE(head.find(" RATES(kbit/s) "), std::string::npos) << head;
  std::string row;
  for (const std::string &l : lines)
    if (l.rfind("dsl ", 0) == 0) row = l;
  const std::pair<const char *, std::string> cells[] = {
      {"STATE", "showtime"}, {"RATES", "100000/40000"}, {"TECH", "vdsl"},
      {"CHANGES", "2"},      {"PUBLISHER", "ozsync-cli (gone)"},
  };
  for (const auto &[column, cell] : cells) {
    const size_t x = head.find(column);
    ASSERT_NE(x, std::string::npos) << head;
    ASSERT_GT(row.size(), x) << row;
    EXPECT_EQ(row.compare(x, cell.size(), cell), 0) << column << "\n" << head << "\n" << row;
    EXPECT_EQ(row[x - 1], ' ');
  }
  EXPECT_EQ(words(lines[5]), (std::vector<std::string>{"cable", "no", "record"}));

  // listen --time leads with the same time; --json carries it and the
  // publisher.
  Result heard = run({"listen", "dsl", "--count", "1", "--time"});
  ASSERT_EQ(heard.status, 0) << heard.err;
  const size_t blank = heard.out.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_LE(std::abs(iso_ms(heard.out.substr(0, blank)) - at), 1) << heard.out;
  EXPECT_EQ(heard.out.substr(blank + 1, 13), "dsl showtime ");
  heard = run({"listen", "dsl", "--count", "1", "--json"});
  const std::vector<Object> records = parse_json_lines(heard.out);
  ASSERT_EQ(records.size(), 1u) << heard.out;
  EXPECT_LE(std::abs(iso_ms(str(records[0], "published_at")) - at), 1);
  EXPECT_EQ(records[0].at("publisher"), S("ozsync-cli"));
  EXPECT_EQ(records[0].at("sync_rate_ds"), I(100000));
}

// Whether each publisher runs, as one status shows it for every link: one
// that exits cleanly, one whose connection dies with it, one killed, one
// restarted after it was killed, this process itself, a foreign client's
// value (which the broker stamps with its time, a session and a number, but
// no publisher), and no record at all.
TEST_F(CliStatus, EachPublishersLifeAsStatusShowsIt) {
  notify({"cable", "--state", "showtime"});
  // Leaves without a word: the broker marks its connection gone.
  ASSERT_EQ(test::run(peer({"notify", "wifi", "1"}), {{"KIVIPC_BROKER", broker_.socket()}}),
            0);

  auto killed = started_peer({"state", "STATE_DSL_SYNC_STATE", "1", "stay"});
  EXPECT_EQ(status_once("dsl", "b:True")["publisher_alive"], "b:True");
  killed->kill_now();

  auto first = started_peer({"state", "STATE_FIBER_SYNC_STATE", "1", "stay"});
  first->kill_now();
  EXPECT_EQ(status_once("fiber", "b:False")["publisher_alive"], "b:False");
  auto restarted = started_peer({"state", "STATE_FIBER_SYNC_STATE", "2", "stay"});

  // A foreign client's record names no publisher.
  const std::string record = mobile_record(7);
  ASSERT_FALSE(record.empty());
  test::Foreign foreign(broker_.socket());
  ASSERT_TRUE(foreign.ok());
  ASSERT_TRUE(foreign.put("STATE_MOBILE_SYNC_STATE", record));
  ASSERT_NE(foreign.get("STATE_MOBILE_SYNC_STATE"), "(none)");

  ASSERT_EQ(ozsync_notify_meshwan(own("meshwan-daemon"), SYNC_SHOWTIME, 7, 3), 0);

  struct Want {
    const char *link;
    std::string state, publisher, alive, changes;
    bool timed;
  };
  const Want wants[] = {
      {"cable", S("showtime"), S("ozsync-cli"), "b:False", I(1), true},
      {"wifi", S("showtime"), S("ozsync_peer"), "b:False", I(1), true},
      // The raw value does not decode: told as such, never as a state.
      {"dsl", S("undecodable"), S("ozsync_peer"), "b:False", I(1), true},
      // "1" again from the restarted daemon is the same phase, an update:
      // two changes ("1", "2"), not three.
      {"fiber", S("undecodable"), S("ozsync_peer"), "b:True", I(2), true},
      // Its writer is still connected.
      {"mobile", S("showtime"), "null", "b:True", I(1), true},
      {"meshwan", S("showtime"), S("meshwan-daemon"), "b:True", I(1), true},
      {"ata0", "null", "null", "null", I(0), false},
  };
  for (const Want &w : wants) {
    SCOPED_TRACE(w.link);
    Object o = status_once(w.link, w.alive);
    EXPECT_EQ(o["state"], w.state);
    EXPECT_EQ(o["publisher"], w.publisher);
    EXPECT_EQ(o["publisher_alive"], w.alive);
    EXPECT_EQ(o["changes"], w.changes);
    EXPECT_EQ(o["published_at"] != "null", w.timed) << o["published_at"];
    EXPECT_EQ(o["age_s"] != "null", w.timed) << o["age_s"];
  }

  // The table marks what is gone and what has no record.
  const Result table = run({"status", "cable", "dsl", "fiber", "mobile", "ata0"});
  const std::vector<std::string> lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 6u) << table.out;
  using Words = std::vector<std::string>;
  // In the fixed order; each line's SINCE and AGE are left out (guesses here).
  auto without_age = [](Words w) {
    if (w.size() > 5) w.erase(w.begin() + 4, w.begin() + 6);
    return w;
  };
  EXPECT_EQ(lines[1], "ata0    no record");
  EXPECT_EQ(without_age(words(lines[2])),
            (Words{"cable", "showtime", "0/0", "-", "1", "0", "ozsync-cli", "(gone)"}));
  EXPECT_EQ(without_age(words(lines[3])),
            (Words{"dsl", "undecodable", "-", "-", "1", "0", "ozsync_peer", "(gone)"}));
  EXPECT_EQ(without_age(words(lines[4])),
            (Words{"fiber", "undecodable", "-", "-", "2", "1", "ozsync_peer"}));
  EXPECT_EQ(without_age(words(lines[5])),
            (Words{"mobile", "showtime", "0/0", "4g-lte", "1", "0", "-"}));
}

// What a program built on the installed interface hears of a state's
// publisher: each event with when it came.
struct PublisherEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> alive;

  static void note(kivipc_handle, const char *, int alive, void *ctx) {
    auto *e = static_cast<PublisherEvents *>(ctx);
    std::lock_guard<std::mutex> lock(e->mu);
    e->alive.push_back(alive);
    e->cv.notify_all();
  }
  static int value(kivipc_handle, const char *, const void *, size_t, void *) { return 0; }
  // Waits for the n-th event; how long it took, or -1 ms when none came.
  std::chrono::milliseconds wait(size_t n, int *alive_out,
                                 std::chrono::milliseconds limit = 5s) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return alive.size() >= n; })) return -1ms;
    *alive_out = alive[n - 1];
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }
};

// A daemon that promised beats and whose main loop hangs is not alive
// within its interval and a second, though its connection stands; alive
// again when the loop resumes; gone within a second once killed.
TEST_F(CliStatus, AHungDaemonIsNotAliveAndAKilledOneIsGone) {
  auto daemon = started_peer({"beat", "STATE_DSL_SYNC_STATE", "1000"});
  kivipc_handle h = own("watcher");
  ASSERT_EQ(kivipc_state_register_notifier(h, "STATE_DSL_SYNC_STATE",
                                           PublisherEvents::value, nullptr),
            0);
  PublisherEvents events;
  EXPECT_EQ(kivmeta_watch_publisher(h, "STATE_DSL_SYNC_STATE", nullptr, nullptr), 0);
  ASSERT_EQ(kivmeta_watch_publisher(h, "STATE_DSL_SYNC_STATE", PublisherEvents::note,
                                    &events),
            0);
  EXPECT_EQ(kivmeta_watch_publisher(h, "STATE_WIFI_SYNC_STATE", PublisherEvents::note,
                                    &events),
            -ENOENT);
  int alive = -1;
  ASSERT_GE(events.wait(1, &alive).count(), 0);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(status_once("dsl", "b:True")["publisher_alive"], "b:True");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(daemon->say("hang"));
    const std::chrono::milliseconds took = events.wait(2 + 2 * round, &alive);
    ASSERT_GE(took.count(), 0);
    EXPECT_EQ(alive, 0);
    EXPECT_LE(took, 2000ms);
    EXPECT_GE(took, 700ms);  // not before its interval
    EXPECT_EQ(status_json()["dsl"]["publisher_alive"], "b:False");
    ASSERT_TRUE(daemon->say("resume"));
    EXPECT_LE(events.wait(3 + 2 * round, &alive), 1000ms);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(status_json()["dsl"]["publisher_alive"], "b:True");
  }

  daemon->kill_now();
  const std::chrono::milliseconds took = events.wait(6, &alive);
  ASSERT_GE(took.count(), 0);
  EXPECT_LE(took, 1000ms);
  EXPECT_EQ(alive, 0);
  std::lock_guard<std::mutex> lock(events.mu);
  EXPECT_EQ(events.alive.size(), 6u);
}

// `listen` says when the broker goes away and when it is back, as a line
// and as an object, and goes on with the records.
TEST_F(CliStatus, ListenSaysWhenTheBrokerGoesAndIsBack) {
  notify({"dsl", "--state", "showtime", "--standard", "vdsl"});
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    std::vector<std::string> args{"listen", "dsl"};
    if (json) args.push_back("--json");
    Child listener(with_program(args), broker_.socket());
    const std::optional<std::string> first = listener.line();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("showtime"), std::string::npos) << *first;
    broker_.crash();
    EXPECT_EQ(listener.line(5s), json ? R"({"broker":"gone"})" : "broker gone");
    ASSERT_TRUE(broker_.start());
    EXPECT_EQ(listener.line(15s), json ? R"({"broker":"back"})" : "broker back");
    notify({"dsl", "--state", "training", "--standard", "vdsl"});
    for (int i = 0; i < 3; ++i) {
      const std::optional<std::string> l = listener.line(5s);
      ASSERT_TRUE(l);
      if (l->find("training") != std::string::npos) break;
      ASSERT_LT(i, 2) << *l;
    }
    notify({"dsl", "--state", "showtime", "--standard", "vdsl"});
    listener.signal(SIGTERM);
    EXPECT_EQ(listener.finish().status, 0);
  }
}

// A value with no time, publisher, session or number, as a foreign client's
// comes through a broker without the guard plugin: each is told unknown,
// never guessed.
TEST(CliStatusUnknown, AValueWithoutMetaIsToldAsSuch) {
  test::PlainBroker plain;
  ASSERT_TRUE(plain.started());
  const std::string record = mobile_record(7);
  ASSERT_FALSE(record.empty());
  test::Foreign foreign(plain.socket());
  ASSERT_TRUE(foreign.ok());
  ASSERT_TRUE(foreign.put("STATE_MOBILE_SYNC_STATE", record));
  ASSERT_TRUE(foreign.acknowledged());

  const Result table = ozsync({"status", "mobile"}, plain.socket());
  const std::vector<std::string> lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 2u) << table.out;
  EXPECT_EQ(words(lines[1]),
            (std::vector<std::string>{"mobile", "showtime", "0/0", "4g-lte", "-", "-", "0", "?", "-"}));
  const std::vector<Object> status =
      parse_json_lines(ozsync({"status", "mobile", "--json"}, plain.socket()).out);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].at("publisher_alive"), "null");
  EXPECT_EQ(status[0].at("changes"), I(0));
  EXPECT_EQ(status[0].at("since_s"), "null");
  EXPECT_EQ(status[0].at("updates"), "null");
  // listen --time has no time for it, and says so.
  const Result heard = ozsync({"listen", "mobile", "--count", "1", "--time"}, plain.socket());
  EXPECT_EQ(heard.out.rfind("- mobile showtime ", 0), 0u) << heard.out;
  const std::vector<Object> records =
      parse_json_lines(ozsync({"listen", "mobile", "--count", "1", "--json"}, plain.socket()).out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("published_at"), "null");
  EXPECT_EQ(records[0].at("publisher"), "null");
}

// 0 when every named link is in showtime, 1 when one is not; --live also
// takes a link whose publisher is gone for down, but not one whose
// publisher is unknown.
TEST_F(CliStatus, ExitStatusSaysWhetherTheLinksAreUp) {
  EXPECT_EQ(run({"status"}).status, 1) << "no record at all";

  ozsync_dsl_info vdsl{};
  vdsl.version = 1;
  vdsl.standard = 2;
  ASSERT_EQ(ozsync_notify_dsl(own("dsl-daemon"), SYNC_SHOWTIME, &vdsl), 0);
  notify({"fiber", "--state", "showtime", "--standard", "gpon"});
  notify({"cable", "--state", "training"});
  const std::string record = mobile_record(0);
  ASSERT_FALSE(record.empty());
  test::Foreign foreign(broker_.socket());
  ASSERT_TRUE(foreign.put("STATE_MOBILE_SYNC_STATE", record));
  ASSERT_NE(foreign.get("STATE_MOBILE_SYNC_STATE"), "(none)");

  struct Case {
    std::vector<std::string> links;
    int plain, live;
  };
  const Case cases[] = {
      {{"dsl"}, 0, 0},             // its publisher runs
      {{"fiber"}, 0, 1},           // its publisher is gone
      {{"mobile"}, 0, 0},          // a foreign value: not known to be gone
      {{"dsl", "fiber"}, 0, 1},
      {{"cable"}, 1, 1},           // training
      {{"dsl", "cable"}, 1, 1},
      {{"ata0"}, 1, 1},            // no record
      {{"ata"}, 1, 1},             // ata0 to ata3, none with a record
      {{"dsl", "meshwan"}, 1, 1},
      {{}, 1, 1},                  // every link with a record: cable is training
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"status"};
    args.insert(args.end(), c.links.begin(), c.links.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const Result plain = run(args);
    EXPECT_EQ(plain.status, c.plain) << plain.out << plain.err;
    args.push_back("--live");
    EXPECT_EQ(run(args).status, c.live);
  }

  // Without names, the links that have no record do not count.
  notify({"cable", "--state", "showtime"});
  EXPECT_EQ(run({"status"}).status, 0);
  EXPECT_EQ(run({"status", "--live"}).status, 1);
  // The objects say why.
  std::map<std::string, Object> links = status_json();
  EXPECT_EQ(links["cable"]["up"], "b:True");
  EXPECT_EQ(links["ata0"]["up"], "b:False");
  EXPECT_EQ(links.size(), 10u);
}

// ---- history -------------------------------------------------------------

// 40 publications, one of them a value that does not decode, read by a
// process that starts afterwards: the newest 32 changes, oldest first, each
// with the state it came from.
// A rate update is not a change: SINCE and CHANGES stand, AGE moves.
TEST_F(CliStatus, ARateUpdateMovesAgeButNotSinceOrChanges) {
  notify({"dsl", "--state", "training", "--standard", "vdsl"});
  notify({"dsl", "--state", "showtime", "--standard", "vdsl", "--ds", "1000"});
  std::this_thread::sleep_for(1100ms);
  const int64_t updated = wall_ms();
  notify({"dsl", "--state", "showtime", "--standard", "vdsl", "--ds", "2000"});
  Object dsl = status_json()["dsl"];
  const int64_t asked = wall_ms();
  EXPECT_EQ(dsl["rate_ds"], I(2000));
  EXPECT_EQ(dsl["changes"], I(2));
  EXPECT_EQ(dsl["updates"], I(1));
  ASSERT_EQ(dsl["since_s"].rfind("i:", 0), 0u) << dsl["since_s"];
  ASSERT_EQ(dsl["age_s"].rfind("i:", 0), 0u) << dsl["age_s"];
  // AGE counts from the update, SINCE from the change a second before it.
  const long long since = std::stoll(dsl["since_s"].substr(2)),
                  age = std::stoll(dsl["age_s"].substr(2));
  EXPECT_LE(age, (asked - updated) / 1000);
  EXPECT_GE(since, age + 1);
  // The history shows the two changes and the newest update beside them.
  const std::vector<Object> kept = parse_json_lines(run({"history", "dsl", "--json"}).out);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1].at("update"), "b:False");
  EXPECT_EQ(kept[1].at("rate_ds"), I(1000));
  EXPECT_EQ(kept[2].at("update"), "b:True");
  EXPECT_EQ(kept[2].at("seq"), I(2));
  EXPECT_EQ(kept[2].at("from"), S("showtime"));
  EXPECT_EQ(kept[2].at("rate_ds"), I(2000));

  // A broker crash, and a database lost with it, change none of it.
  broker_.crash();
  std::filesystem::remove(broker_.dir() + "/db/kivipc.db");
  ASSERT_TRUE(broker_.start());
  dsl = status_json()["dsl"];
  EXPECT_EQ(dsl["rate_ds"], I(2000));
  EXPECT_EQ(dsl["changes"], I(2));
  EXPECT_EQ(dsl["updates"], I(1));
  EXPECT_GE(std::stoll(dsl["since_s"].substr(2)), 1);
  EXPECT_EQ(parse_json_lines(run({"history", "dsl", "--json"}).out).size(), 3u);
}

// Three writers of one state (`ozsync notify`, a peer process and this
// process) number one history; 200 updates between 40 changes push none out.
TEST_F(CliStatus, HistoryKeepsTheNewest32ChangesInOrder) {
  auto state_of = [](int n) { return n % 2 ? "training" : "showtime"; };
  constexpr int kBad = 20;
  kivipc_handle self = own("rates-daemon");
  int updates = 0;
  for (int n = 1; n <= 40; ++n) {
    if (n == kBad) {
      ASSERT_EQ(test::run(peer({"state", "STATE_DSL_SYNC_STATE", "1", "exit"}),
                          {{"KIVIPC_BROKER", broker_.socket()}}),
                0);
      continue;
    }
    notify({"dsl", "--state", state_of(n), "--standard", "vdsl", "--ds", std::to_string(n)});
    // Rates within the state, from another writer: updates, not changes.
    for (int k = 0; k < (n == 40 ? 10 : 5); ++k, ++updates) {
      ozsync_dsl_info info{};
      info.version = 1;
      info.standard = 2;  // DSL_VDSL
      info.rate_ds = 1000 + static_cast<uint64_t>(updates);
      ASSERT_EQ(ozsync_notify_dsl(self, n % 2 ? SYNC_TRAINING : SYNC_SHOWTIME, &info), 0);
    }
  }
  ASSERT_EQ(updates, 200);
  Object dsl = status_json()["dsl"];
  EXPECT_EQ(dsl["changes"], I(40));
  EXPECT_EQ(dsl["updates"], I(200));
  EXPECT_EQ(dsl["rate_ds"], I(1199));

  const Result r = run({"history", "dsl", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Object> changes = parse_json_lines(r.out);
  // The newest update follows the 32 changes.
  ASSERT_EQ(changes.size(), 33u) << r.out;
  EXPECT_EQ(changes.back().at("update"), "b:True");
  EXPECT_EQ(changes.back().at("seq"), I(40));
  EXPECT_EQ(changes.back().at("rate_ds"), I(1199));
  EXPECT_EQ(changes.back().at("publisher"), S("rates-daemon"));
  changes.pop_back();
  int64_t last = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    const int n = static_cast<int>(i) + 9;
    SCOPED_TRACE(n);
    const Object &c = changes[i];
    EXPECT_EQ(c.at("seq"), I(n));
    EXPECT_EQ(c.at("to"), n == kBad ? S("undecodable") : S(state_of(n)));
    EXPECT_EQ(c.at("from"), n - 1 == kBad ? S("undecodable") : S(state_of(n - 1)));
    EXPECT_EQ(c.at("rate_ds"), n == kBad ? "null" : I(n));
    EXPECT_EQ(c.at("publisher"), n == kBad ? S("ozsync_peer") : S("ozsync-cli"));
    const int64_t at = iso_ms(str(c, "published_at"));
    EXPECT_GE(at, last);
    last = at;
  }

  const Result text = run({"history", "dsl"});
  const std::vector<std::string> lines = lines_of(text.out);
  ASSERT_EQ(lines.size(), 34u) << text.out;
  EXPECT_EQ(lines[0].rfind("TIME ", 0), 0u) << lines[0];
  // The rates say their unit.
  EXPECT_NE(lines[0].find(" RATES(kbit/s) "), std::string::npos) << lines[0];
  using Words = std::vector<std::string>;
  Words w = words(lines[1]);
  ASSERT_EQ(w.size(), 6u) << lines[1];
  EXPECT_EQ(w[0], str(changes[0], "published_at"));
  EXPECT_EQ(Words(w.begin() + 1, w.end()),
            (Words{"9", "showtime", "training", "9/0", "ozsync-cli"}));
  w = words(lines[12]);
  ASSERT_EQ(w.size(), 6u) << lines[12];
  EXPECT_EQ(Words(w.begin() + 1, w.end()),
            (Words{"20", "training", "undecodable", "-", "ozsync_peer"}));

  // A few publications since boot: the first has nothing before it.
  notify({"fiber", "--state", "off"});
  const std::vector<Object> fiber = parse_json_lines(run({"history", "fiber", "--json"}).out);
  ASSERT_EQ(fiber.size(), 1u);
  EXPECT_EQ(fiber[0].at("from"), "null");
  EXPECT_EQ(fiber[0].at("to"), S("off"));

  const Result none = run({"history", "ata", "--port", "3"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no ata3 changes kept"), std::string::npos) << none.err;
}

// ---- Colour --------------------------------------------------------------

// Runs the program with stdout on a terminal of its own; what it wrote
// there. Each entry of env sets a variable, or unsets it when it has none.
std::string on_terminal(const std::vector<std::string> &args,
                        const std::map<std::string, std::optional<std::string>> &env) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "(no pty)";
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::vector<std::string> vars;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) vars.push_back(entry);
  }
  for (const auto &[key, value] : env)
    if (value) vars.push_back(key + "=" + *value);
  std::vector<std::string> argv = with_program(args);
  std::vector<char *> a, v;
  for (auto &s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto &s : vars) v.push_back(s.data());
  v.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 1);
    execve(a[0], a.data(), v.data());
    _exit(127);
  }
  close(slave);
  std::string out;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < end;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    out.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  return out;
}

TEST_F(CliStatus, StatesAreColouredOnATerminalOnly) {
  notify({"dsl", "--state", "showtime", "--standard", "vdsl"});
  notify({"fiber", "--state", "no_sync"});
  const std::string green = "\x1b[32mshowtime\x1b[0m", red = "\x1b[31mno_sync\x1b[0m";
  using Env = std::map<std::string, std::optional<std::string>>;
  const Env terminal{{"KIVIPC_BROKER", broker_.socket()}, {"NO_COLOR", std::nullopt},
                     {"TERM", "xterm"}};
  auto with = [&](const std::string &key, std::optional<std::string> value) {
    Env e = terminal;
    e[key] = std::move(value);
    return e;
  };
  struct Case {
    const char *why;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> coloured;  // none: no colour at all
  };
  const Case cases[] = {
      {"status", {"status", "dsl", "fiber"}, terminal, {green, red}},
      {"an empty NO_COLOR is unset", {"status", "dsl"}, with("NO_COLOR", ""), {green}},
      {"NO_COLOR", {"status", "dsl", "fiber"}, with("NO_COLOR", "1"), {}},
      {"a dumb terminal", {"status", "dsl"}, with("TERM", "dumb"), {}},
      {"JSON", {"status", "dsl", "--json"}, terminal, {}},
      {"history", {"history", "fiber"}, terminal, {red}},
      {"listen", {"listen", "dsl", "--count", "1"}, terminal, {green}},
      {"get", {"get", "fiber"}, terminal, {red}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string out = on_terminal(c.args, c.env);
    EXPECT_TRUE(out.find("showtime") != std::string::npos ||
                out.find("no_sync") != std::string::npos)
        << out;
    for (const std::string &colour : c.coloured)
      EXPECT_NE(out.find(colour), std::string::npos) << out;
    if (c.coloured.empty()) {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
  }
  // Never through a pipe.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"history", "fiber"},
        std::vector<std::string>{"listen", "--count", "2"}}) {
    const Result r = run(args);
    EXPECT_NE(r.out.find("no_sync"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  }
}

// A reader the broker refuses is told so, and every reading subcommand
// exits 1 as for the library's refusals: here a listener whose guard lets a
// connection hold one subscription, which the host's own marker takes, so
// the broker refuses the state's (not authorized).
TEST(CliRefusedReader, IsToldItMayNotReadAndExitsOne) {
  const char *guard = std::getenv("KIVIPC_GUARD");
  ASSERT_TRUE(guard && *guard) << "KIVIPC_GUARD names the broker's guard";
  test::Broker broker(std::string("listener 0 @DIR@/narrow.sock\nallow_anonymous true\n") +
                      "plugin " + guard +
                      "\nplugin_opt_role listen\nplugin_opt_store @DIR@/guard\n"
                      "plugin_opt_max_subscriptions 1\n");
  ASSERT_TRUE(broker.started());
  ASSERT_EQ(ozsync({"notify", "dsl", "--state", "showtime", "--standard", "vdsl"},
                   broker.socket())
                .status,
            0);
  const std::string narrow = broker.dir() + "/narrow.sock";
  const std::vector<std::string> reads[] = {
      {"get", "dsl", "--timeout", "2"}, {"listen", "dsl", "--count", "1", "--timeout", "2"},
      {"status", "dsl"}, {"status", "--prometheus"}, {"history", "dsl"}};
  for (const auto &args : reads) {
    const Result r = ozsync(args, narrow);
    SCOPED_TRACE(args[0] + " " + args[1]);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the broker does not let this client read it"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no dsl record"), std::string::npos) << r.err;
  }
  // Through the listeners' socket the same record reads.
  EXPECT_EQ(ozsync({"get", "dsl"}, broker.listen_socket()).status, 0);
}

}  // namespace

// A broker that cannot save has lost its crash safety: `status` says so in
// every form and is not content until it saves again, however the links are.
TEST_F(CliStatus, ABrokerThatCannotSaveIsShownUntilItSavesAgain) {
  notify({"dsl", "--state", "showtime", "--standard", "vdsl"});
  ASSERT_EQ(run({"status", "dsl"}).status, 0);
  EXPECT_NE(run({"status", "--prometheus"}).out.find("\nozsync_broker_saves 1\n"),
            std::string::npos);
  // Nothing can be written where the guard's store was.
  const std::string store = broker_.dir() + "/guard";
  std::filesystem::rename(store, store + ".away");
  std::ofstream(store) << "";
  const std::string why = "cannot write the guard's store " + store + ": Not a directory";
  Result table;
  for (auto end = std::chrono::steady_clock::now() + 6s;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
    table = run({"status", "dsl"});
    if (table.status != 0) break;
  }
  EXPECT_EQ(table.status, 1);
  const auto lines = lines_of(table.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "broker   cannot save: " + why);
  const Result json = run({"status", "dsl", "--json"});
  EXPECT_EQ(json.status, 1);
  const auto objects = parse_json_lines(json.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].at("up"), "b:True") << "the link itself is up";
  EXPECT_EQ(objects[1].at("broker"), S("unsaved"));
  EXPECT_EQ(objects[1].at("why"), S(why));
  const Result metrics = run({"status", "--prometheus"});
  EXPECT_EQ(metrics.status, 1);
  EXPECT_NE(metrics.out.find("\nozsync_broker_saves 0\n"), std::string::npos) << metrics.out;

  std::filesystem::remove(store);
  std::filesystem::rename(store + ".away", store);
  Result back;
  for (auto end = std::chrono::steady_clock::now() + 6s;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
    back = run({"status", "dsl"});
    if (back.status == 0) break;
  }
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out.find("cannot save"), std::string::npos);
}
