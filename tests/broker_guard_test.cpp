// The broker's guard (broker/guard.cpp) on a private broker of the shipped
// configuration (scripts/broker start), seen by plain MQTT clients: what a
// value carries is the broker's word, not the writer's; an older value does
// not replace a newer one; every connection that wrote has a word that says
// whether it runs; and all of it outlives a broker crash and a lost database.
#include <gtest/gtest.h>

#include <kivipc.h>
#include <kivmeta.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_support.h"
#include "guard_client.h"
#include "raw_mqtt.h"

namespace {

using namespace std::chrono_literals;
using test::GuardClient;
using test::Message;
using test::Props;

using test::boot_id;
using test::boot_ns;

// What a fresh reader of the listeners' socket gets for `topic` (retained
// messages), within `limit`.
std::vector<Message> retained(const test::Broker &b, const std::string &filter,
                            size_t count, std::chrono::milliseconds limit = 3s) {
  GuardClient reader(b.listen_socket());
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(reader.subscribe(filter), 1);
  std::vector<Message> got;
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    got = reader.all();
    if (got.size() >= count) break;
  }
  return reader.all();
}

std::string retained_payload(const test::Broker &b, const std::string &topic) {
  auto got = retained(b, topic, 1);
  return got.empty() ? "(none)" : got.back().payload;
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.started()); }
  test::Broker broker_;
};

// Every claim a writer makes about a value is checked or replaced; the
// listener sees the broker's stamps and nothing else.
TEST_F(Guard, StampsReplaceWhatTheWriterClaims) {
  const int64_t past = boot_ns() - 1000000;
  const std::string far = std::to_string(boot_ns() + 3600LL * 1000000000 * 24);
  const std::string other_boot(32, '0');
  struct Case {
    const char *what;
    Props claims;
    bool time_kept;
  };
  const Case cases[] = {
      {"a time in the future", {{"kivipc-published-ns", far}}, false},
      {"a time of another boot",
       {{"kivipc-published-ns", std::to_string(past)},
        {"kivipc-boot", other_boot}},
       false},
      {"a time that is no number", {{"kivipc-published-ns", "12abc"}}, false},
      {"a time of 20 digits",
       {{"kivipc-published-ns", "99999999999999999999"}}, false},
      {"a negative time", {{"kivipc-published-ns", "-5"}}, false},
      {"no time at all", {}, false},
      {"a past time of this boot",
       {{"kivipc-published-ns", std::to_string(past)}, {"kivipc-boot", boot_id()}},
       true},
      {"a past time with no boot",
       {{"kivipc-published-ns", std::to_string(past)}}, true},
  };
  GuardClient listener(broker_.listen_socket());
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listener.subscribe("kivipc/state/#"), 1);
  GuardClient writer(broker_.socket());
  ASSERT_TRUE(writer.ok());
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string state = "T.stamp" + std::to_string(n++);
    Props props = c.claims;
    // Claims no writer may make at all, in every row.
    props.push_back({"kivipc-seq", "9223372036854775807"});
    props.push_back({"kivipc-session", "#"});
    props.push_back({"kivipc-publisher", "dsld"});
    props.push_back({"kivipc-other", "x"});
    props.push_back({"foo", std::string(2000, 'f')});
    const int64_t before = boot_ns();
    ASSERT_TRUE(GuardClient::taken(
        writer.publish("kivipc/state/" + state, "v", true, props)));
    auto got = listener.heard("kivipc/state/" + state);
    ASSERT_EQ(got.size(), 1u);
    const Message &h = got[0];
    const int64_t ns = std::stoll(h.prop("kivipc-published-ns"));
    if (c.time_kept) {
      EXPECT_EQ(ns, past);
    } else {
      EXPECT_GE(ns, before);
      EXPECT_LE(ns, boot_ns());
    }
    EXPECT_EQ(h.prop("kivipc-boot"), boot_id());
    EXPECT_EQ(h.prop("kivipc-seq"), "1");
    EXPECT_TRUE(test::is_session_word(h.prop("kivipc-session"))) << h.prop("kivipc-session");
    EXPECT_EQ(h.prop("kivipc-publisher"), "dsld");
    std::set<std::string> names;
    for (const auto &[k, v] : h.props) names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{"kivipc-publisher",
                                             "kivipc-published-ns",
                                             "kivipc-boot", "kivipc-session",
                                             "kivipc-seq", "kivipc-since-ns",
                                             "kivipc-updates"}));
    EXPECT_EQ(h.props.size(), 7u);
    // A change begins its state: its time in state starts with it.
    EXPECT_EQ(h.prop("kivipc-since-ns"), h.prop("kivipc-published-ns"));
    EXPECT_EQ(h.prop("kivipc-updates"), "0");
  }
  // A name that is too long, or holds what no name may, is dropped whole.
  for (const std::string &name : {std::string(65, 'n'), std::string("caf\xc3\xa9")}) {
    const std::string state = "T.stamp" + std::to_string(n++);
    ASSERT_TRUE(GuardClient::taken(writer.publish(
        "kivipc/state/" + state, "v", true, {{"kivipc-publisher", name}})));
    auto got = listener.heard("kivipc/state/" + state);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].prop("kivipc-publisher"), "");
  }
}

// One state, its numbers and its history: a value older than the held one
// is dropped (acknowledged, heard by no one, not kept), the held value
// again keeps its number, a newer one gets the next.
TEST_F(Guard, AnOlderValueIsDroppedAndTheSameValueKeepsItsNumber) {
  const std::string topic = "kivipc/state/STATE_DSL_SYNC_STATE";
  GuardClient listener(broker_.listen_socket());
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listener.subscribe(topic), 1);
  ASSERT_EQ(listener.subscribe("kivipc/history/STATE_DSL_SYNC_STATE/#"), 1);
  GuardClient dsl(broker_.writer_socket("dsl"));
  ASSERT_TRUE(dsl.ok());
  const int64_t t = boot_ns() - 1000000000;
  auto at = [](int64_t ns) {
    return Props{{"kivipc-published-ns", std::to_string(ns)}};
  };
  ASSERT_TRUE(GuardClient::taken(dsl.publish(topic, "showtime", true, at(t))));
  ASSERT_EQ(listener.heard(topic).size(), 1u);
  // Older: acknowledged as taken, but nobody hears it and it is not kept.
  EXPECT_TRUE(GuardClient::taken(dsl.publish(topic, "no_sync", true, at(t - 1))));
  // The same value at the same time: a re-assertion.
  ASSERT_TRUE(GuardClient::taken(dsl.publish(topic, "showtime", true, at(t))));
  auto got = listener.heard(topic, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].payload, "showtime");
  EXPECT_EQ(got[1].prop("kivipc-seq"), "1");
  // Newer: the next number.
  ASSERT_TRUE(GuardClient::taken(dsl.publish(topic, "training", true, at(t + 1))));
  got = listener.heard(topic, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].payload, "training");
  EXPECT_EQ(got[2].prop("kivipc-seq"), "2");
  for (const Message &h : listener.all()) EXPECT_NE(h.payload, "no_sync");
  EXPECT_EQ(retained_payload(broker_, topic), "training");
  // The history has one slot per number, published by the guard.
  auto slots = retained(broker_, "kivipc/history/STATE_DSL_SYNC_STATE/#", 2);
  std::map<std::string, std::string> by_topic;
  for (const Message &h : slots) by_topic[h.topic] = h.payload + "/" + h.prop("kivipc-seq");
  EXPECT_EQ(by_topic, (std::map<std::string, std::string>{
                          {"kivipc/history/STATE_DSL_SYNC_STATE/1", "showtime/1"},
                          {"kivipc/history/STATE_DSL_SYNC_STATE/2", "training/2"}}));
}

// A beat is timed by the broker's clock and kept under the connection's
// word, for the connection's own beats alone; withdrawn, or at the
// connection's end, it is cleared.
TEST_F(Guard, BeatsAreTimedByTheBrokerUnderTheSessionsWord) {
  GuardClient listener(broker_.listen_socket());
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listener.subscribe("kivipc/state/T.beat"), 1);
  ASSERT_EQ(listener.subscribe("kivipc/alive/#"), 1);
  std::string word;
  {
    GuardClient daemon(broker_.writer_socket("all"), "daemon");
    ASSERT_TRUE(daemon.ok());
    // Before its first value it has no word: the promise waits for one.
    const int64_t before = boot_ns();
    ASSERT_TRUE(GuardClient::taken(daemon.publish("kivipc/beat/daemon", "1000", false)));
    ASSERT_TRUE(GuardClient::taken(daemon.publish("kivipc/state/T.beat", "v", true)));
    auto got = listener.heard("kivipc/state/T.beat");
    ASSERT_EQ(got.size(), 1u);
    word = got[0].prop("kivipc-session");
    ASSERT_TRUE(test::is_session_word(word));
    const std::string topic = "kivipc/alive/" + word;
    auto beats = listener.heard(topic);
    ASSERT_EQ(beats.size(), 1u);
    std::istringstream in(beats[0].payload);
    int64_t interval = 0, at = 0;
    std::string boot;
    in >> interval >> at >> boot;
    EXPECT_EQ(interval, 1000);
    EXPECT_GE(at, before);
    EXPECT_LE(at, boot_ns());
    EXPECT_EQ(boot, boot_id());
    // Not an interval, or one beyond an hour: no beat.
    ASSERT_TRUE(GuardClient::taken(daemon.publish("kivipc/beat/daemon", "soon", false)));
    ASSERT_TRUE(GuardClient::taken(daemon.publish("kivipc/beat/daemon", "3600001", false)));
    ASSERT_TRUE(GuardClient::taken(daemon.publish("kivipc/beat/daemon", "1000", false)));
    beats = listener.heard(topic, 2);
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[1].payload.rfind("1000 ", 0), 0u) << beats[1].payload;
    // Withdrawn: cleared.
    ASSERT_TRUE(GuardClient::taken(daemon.publish("kivipc/beat/daemon", "0", false)));
    beats = listener.heard(topic, 3);
    ASSERT_EQ(beats.size(), 3u);
    EXPECT_EQ(beats[2].payload, "");
    ASSERT_TRUE(GuardClient::taken(daemon.publish("kivipc/beat/daemon", "500", false)));
    beats = listener.heard(topic, 4);
    ASSERT_EQ(beats.size(), 4u);
    EXPECT_EQ(beats[3].payload.rfind("500 ", 0), 0u) << beats[3].payload;
  }
  // The connection ended: its word says so, and its beats are cleared.
  auto beats = listener.heard("kivipc/alive/" + word, 5);
  ASSERT_EQ(beats.size(), 5u);
  EXPECT_EQ(beats[4].payload, "");
}

// A process of its own that writes a state and then waits to be killed.
class KilledWriter {
 public:
  KilledWriter(const std::string &socket, const std::string &topic) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], 0);
      execlp("mosquitto_pub", "mosquitto_pub", "--unix", socket.c_str(), "-V",
             "5", "-q", "1", "-r", "-t", topic.c_str(), "-l", nullptr);
      _exit(127);
    }
    close(fds[0]);
    in_ = fds[1];
  }
  ~KilledWriter() {
    if (in_ >= 0) close(in_);
    kill_now();
  }
  void say(const std::string &line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(in_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

// The word of a connection that said farewell says "exited", a killed
// one's "gone"; only the last 64 ended words are kept.
TEST_F(Guard, SessionWordsSayHowEachWriterEnded) {
  GuardClient listener(broker_.listen_socket());
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listener.subscribe("kivipc/state/#"), 1);
  ASSERT_EQ(listener.subscribe("kivipc/session/#"), 1);
  auto word_of = [&](const std::string &state) {
    auto got = listener.heard("kivipc/state/" + state);
    return got.empty() ? std::string() : got.back().prop("kivipc-session");
  };
  auto said = [&](const std::string &word, const std::string &what) {
    for (auto end = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      auto got = listener.heard("kivipc/session/" + word, 1, 0ms);
      if (!got.empty() && got.back().payload == what) return true;
    }
    return false;
  };

  std::string clean;
  {
    GuardClient writer(broker_.socket(), "clean-writer");
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(GuardClient::taken(writer.publish("kivipc/state/T.clean", "v", true)));
    clean = word_of("T.clean");
    ASSERT_TRUE(test::is_session_word(clean));
    EXPECT_TRUE(said(clean, "alive"));
    // Another client's farewell is refused; its own is taken.
    EXPECT_EQ(writer.publish("kivipc/farewell/someone-else", "", false), 135);
    EXPECT_EQ(writer.publish("kivipc/farewell/clean-writer", "", true), 135);
    EXPECT_TRUE(GuardClient::taken(
        writer.publish("kivipc/farewell/clean-writer", "", false)));
  }
  EXPECT_TRUE(said(clean, "exited"));

  std::string silent;
  {
    // Ended without a farewell: the guard cannot tell it from a crash.
    GuardClient writer(broker_.socket());
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(GuardClient::taken(writer.publish("kivipc/state/T.silent", "v", true)));
    silent = word_of("T.silent");
    ASSERT_TRUE(test::is_session_word(silent));
  }
  EXPECT_TRUE(said(silent, "gone"));

  {
    KilledWriter killed(broker_.socket(), "kivipc/state/T.killed");
    killed.say("v");
    const std::string word = word_of("T.killed");
    ASSERT_TRUE(test::is_session_word(word));
    EXPECT_TRUE(said(word, "alive"));
    killed.kill_now();
    EXPECT_TRUE(said(word, "gone"));
  }

  // 64 more ended words push the first three out: cleared, not kept.
  for (int i = 0; i < 64; ++i) {
    GuardClient writer(broker_.socket(), "w" + std::to_string(i));
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(GuardClient::taken(writer.publish("kivipc/state/T.many", std::to_string(i), true)));
    ASSERT_TRUE(GuardClient::taken(writer.publish("kivipc/farewell/w" + std::to_string(i), "", false)));
  }
  EXPECT_TRUE(said(clean, ""));
  EXPECT_TRUE(said(silent, ""));
  auto kept = retained(broker_, "kivipc/session/#", 64);
  std::set<std::string> words;
  for (const Message &h : kept) {
    EXPECT_EQ(h.payload, "exited") << h.topic;
    words.insert(h.topic);
  }
  EXPECT_EQ(words.size(), 64u);
  EXPECT_FALSE(words.count("kivipc/session/" + clean));
}

// The guard's store: a broker killed outright, started again on a database
// that is gone, holds the same value, count and history.
TEST_F(Guard, TheStoreOutlivesACrashAndALostDatabase) {
  const std::string topic = "kivipc/state/STATE_CABLE_SYNC_STATE";
  {
    GuardClient cable(broker_.writer_socket("cable"));
    ASSERT_TRUE(cable.ok());
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(GuardClient::taken(cable.publish(topic, "v" + std::to_string(i), true)));
    // The same phase again, twice: updates, kept beside the history.
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(GuardClient::taken(cable.publish(topic, "v3", true)));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    broker_.crash();
    // The database, if the broker got to write one, is lost too.
    std::filesystem::remove(broker_.dir() + "/db/kivipc.db");
    // The second time, as if the broker died while it wrote a record: the
    // log ends in one cut short.
    if (round == 1)
      std::ofstream(broker_.dir() + "/guard/log", std::ios::binary | std::ios::app)
          << std::string("\x40\x00\x00\x00\x12\x34\x56\x78\x01state", 14);
    ASSERT_TRUE(broker_.start());
    auto held = retained(broker_, topic, 1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].payload, "v3");
    EXPECT_EQ(held[0].prop("kivipc-seq"), "3");
    EXPECT_EQ(held[0].prop("kivipc-updates"), "2");
    auto slots = retained(broker_, "kivipc/history/STATE_CABLE_SYNC_STATE/#", 4);
    std::set<std::string> seen;
    for (const Message &h : slots)
      seen.insert(h.topic.substr(h.topic.rfind('/') + 1) + ":" + h.prop("kivipc-seq") + "=" +
                  h.payload + "+" + h.prop("kivipc-updates"));
    EXPECT_EQ(seen, (std::set<std::string>{"1:1=v1+0", "2:2=v2+0", "3:3=v3+0",
                                           "update:3=v3+2"}));
    // The time in state is the change's, kept with the update.
    std::map<std::string, const Message *> by_slot;
    for (const Message &h : slots) by_slot[h.topic.substr(h.topic.rfind('/') + 1)] = &h;
    ASSERT_TRUE(by_slot.count("3") && by_slot.count("update"));
    EXPECT_EQ(by_slot["update"]->prop("kivipc-since-ns"), by_slot["3"]->prop("kivipc-published-ns"));
    EXPECT_LT(std::stoll(by_slot["3"]->prop("kivipc-published-ns")),
              std::stoll(by_slot["update"]->prop("kivipc-published-ns")));
    EXPECT_EQ(held[0].prop("kivipc-since-ns"), by_slot["3"]->prop("kivipc-published-ns"));
  }
  GuardClient cable(broker_.writer_socket("cable"));
  ASSERT_TRUE(cable.ok());
  GuardClient listener(broker_.listen_socket());
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listener.subscribe(topic), 1);
  ASSERT_TRUE(GuardClient::taken(cable.publish(topic, "v3", true)));
  ASSERT_TRUE(GuardClient::taken(cable.publish(topic, "v4", true)));
  auto got = listener.heard(topic, 3);
  ASSERT_GE(got.size(), 2u);
  // The count of updates goes on, and so does the count of changes.
  EXPECT_EQ(got[got.size() - 2].prop("kivipc-seq"), "3");
  EXPECT_EQ(got[got.size() - 2].prop("kivipc-updates"), "3");
  EXPECT_EQ(got.back().payload, "v4");
  EXPECT_EQ(got.back().prop("kivipc-seq"), "4");
  EXPECT_EQ(got.back().prop("kivipc-updates"), "3");
}

// A state cleared (an empty value) stays cleared when the broker comes back
// on a lost database; its time still orders what comes next.
TEST_F(Guard, AClearedStateIsNotBroughtBack) {
  const std::string topic = "kivipc/state/STATE_WIFI_SYNC_STATE";
  {
    GuardClient wifi(broker_.writer_socket("wifi"));
    ASSERT_TRUE(wifi.ok());
    ASSERT_TRUE(GuardClient::taken(wifi.publish(topic, "up", true)));
    ASSERT_TRUE(GuardClient::taken(wifi.publish(topic, "", true)));
  }
  broker_.crash();
  std::filesystem::remove(broker_.dir() + "/db/kivipc.db");
  ASSERT_TRUE(broker_.start());
  EXPECT_EQ(retained_payload(broker_, topic), "(none)");
}

// A store written before updates were counted, in the layout of a file
// per slot (an upgrade: no log yet), is read: each change begins its
// state, and no update is counted yet.
TEST_F(Guard, AStoreOfTheFormerFormatIsTaken) {
  const std::string store = broker_.dir() + "/guard";
  ASSERT_TRUE(broker_.stop());
  std::filesystem::remove(store + "/log");
  auto u64 = [](uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  auto bytes = [&](const std::string &b) { return u64(b.size()) + b; };
  const int64_t at = boot_ns();
  std::filesystem::create_directories(store + "/s.T.former");
  std::filesystem::permissions(store + "/s.T.former", std::filesystem::perms::owner_all);
  std::ofstream(store + "/s.T.former/2", std::ios::binary)
      << "kivipc-guard-entry-1\n" << u64(2) << bytes(boot_id())
      << u64(static_cast<uint64_t>(at)) << bytes("dsld") << bytes("0123456789abcdef")
      << bytes("old");
  ASSERT_TRUE(broker_.start());
  GuardClient listener(broker_.listen_socket());
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listener.subscribe("kivipc/state/T.former"), 1);
  auto held = listener.heard("kivipc/state/T.former");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].payload, "old");
  EXPECT_EQ(held[0].prop("kivipc-seq"), "2");
  EXPECT_EQ(held[0].prop("kivipc-since-ns"), std::to_string(at));
  EXPECT_EQ(held[0].prop("kivipc-updates"), "0");
  GuardClient writer(broker_.socket());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(GuardClient::taken(writer.publish("kivipc/state/T.former", "old", true)));
  auto next = listener.heard("kivipc/state/T.former", 2);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[1].prop("kivipc-seq"), "2");
  EXPECT_EQ(next[1].prop("kivipc-updates"), "1");
}

// The store is read back after crashes: a record whose checksum fails is
// dropped with what follows it, a length beyond the file read no further,
// and the broker starts with what is whole (the store's own cases:
// tests/broker_store_test.cpp).
TEST_F(Guard, ABrokenStoreFileIsDroppedNotBelieved) {
  {
    GuardClient all(broker_.socket());
    ASSERT_TRUE(all.ok());
    for (const char *state : {"T.whole", "T.cut"})
      ASSERT_TRUE(GuardClient::taken(
          all.publish(std::string("kivipc/state/") + state, "v", true)));
  }
  const std::string log = broker_.dir() + "/guard/log";
  ASSERT_TRUE(broker_.stop());
  std::string bytes;
  {
    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    bytes = text.str();
  }
  // A byte of T.cut's record (its name, after its kind and length).
  const size_t at = bytes.find("T.cut");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 2] ^= 0x20;
  bytes += std::string("\xff\xff\xff\x7f", 4) + std::string(8, '\x01');
  std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_TRUE(broker_.start());
  GuardClient listener(broker_.listen_socket());
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listener.subscribe("kivipc/state/T.whole"), 1);
  auto held = listener.heard("kivipc/state/T.whole");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].prop("kivipc-seq"), "1");
  // A state whose file was dropped counts afresh.
  GuardClient writer(broker_.socket());
  ASSERT_TRUE(writer.ok());
  ASSERT_EQ(listener.subscribe("kivipc/state/T.cut"), 1);
  ASSERT_TRUE(GuardClient::taken(writer.publish("kivipc/state/T.cut", "w", true)));
  auto cut = listener.heard("kivipc/state/T.cut", 2);
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.back().payload, "w");
  EXPECT_EQ(cut.back().prop("kivipc-seq"), "1");
}

}  // namespace

// ---- the gate ----------------------------------------------------------------

// Silent sockets the child made and still finds open (the broker has not
// hung up on them).
size_t still_open(const std::vector<int> &fds) {
  size_t open = 0;
  for (int fd : fds) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    open += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return open;
}

// On a broker with a device's 1024 descriptors, an account of the
// listeners' socket that opens 1006 connections and never sends CONNECT
// keeps no writer from publishing and no other account's listener from
// connecting and hearing: the guard shuts its sockets beyond its bound
// down at once and the rest after the deadline; its CONNECTs beyond its
// bound are refused, another account's are not.
TEST(Gate, SilentConnectionsOfOneAccountLeaveWritersAndListenersRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a second account";
  test::Broker b;
  ASSERT_TRUE(b.started());
  // A device's descriptors, for the broker alone.
  rlimit device{1024, 1024};
  ASSERT_EQ(prlimit(b.pid(), RLIMIT_NOFILE, &device, nullptr), 0);
  // The second account (nobody) may reach the listeners' socket.
  ASSERT_EQ(chmod(b.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(b.listen_socket().c_str(), 0666), 0);
  int report[2], hold[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    close(hold[1]);
    alarm(30);
    signal(SIGPIPE, SIG_IGN);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    std::vector<int> fds;
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    for (int i = 0; i < 1006 && std::chrono::steady_clock::now() < give_up; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      strncpy(un.sun_path, b.listen_socket().c_str(), sizeof un.sun_path - 1);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&un), sizeof un) == 0)
        fds.push_back(fd);
      else if (fd >= 0)
        close(fd);
    }
    const auto opened = std::chrono::steady_clock::now();
    size_t open = fds.size();
    for (auto end = opened + 2s; open > 64 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      open = still_open(fds);
    long counts[4] = {static_cast<long>(fds.size()), static_cast<long>(open), 0, 0};
    if (write(report[1], counts, 2 * sizeof(long)) < 0) _exit(1);
    std::this_thread::sleep_until(opened + 6500ms);
    counts[2] = static_cast<long>(still_open(fds));
    for (int fd : fds) close(fd);
    // Connected clients: 64 of this account, and no more. Written by hand:
    // a forked child of a sanitized test may start no thread.
    test::raw::Fds clients;
    long taken = 0;
    for (int i = 0; i < 65; ++i) {
      const int fd = test::raw::raw_connect(b.listen_socket());
      if (fd < 0) continue;
      clients.fds.push_back(fd);
      taken += test::raw::send_all(fd, test::raw::connect_packet("n" + std::to_string(i))) &&
               test::raw::connack(fd, 5s) == 0;
    }
    counts[3] = taken;
    if (write(report[1], counts + 2, 2 * sizeof(long)) < 0) _exit(1);
    // Held until the other account has tried (the parent closes its end).
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }
    clients.close_all();
    _exit(0);
  }
  close(report[1]);
  close(hold[0]);
  long first[2] = {-1, -1};
  ASSERT_EQ(read(report[0], first, sizeof first), static_cast<ssize_t>(sizeof first));
  // Whatever the flood got accepted, the account keeps at most its bound.
  EXPECT_GT(first[0], 64);
  EXPECT_LE(first[1], 64);
  {
    GuardClient listener(b.listen_socket());
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(listener.subscribe("kivipc/state/STATE_DSL_SYNC_STATE"), 1);
    GuardClient writer(b.writer_socket("dsl"));
    ASSERT_TRUE(writer.ok());
    EXPECT_TRUE(GuardClient::taken(
        writer.publish("kivipc/state/STATE_DSL_SYNC_STATE", "during the flood", true)));
    auto heard = listener.heard("kivipc/state/STATE_DSL_SYNC_STATE");
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().payload, "during the flood");
  }
  long second[2] = {-1, -1};
  ASSERT_EQ(read(report[0], second, sizeof second), static_cast<ssize_t>(sizeof second));
  EXPECT_EQ(second[0], 0) << "silent sockets left open past the deadline";
  EXPECT_EQ(second[1], 64);
  // Another account, while that one holds its bound, is taken.
  GuardClient other(b.listen_socket());
  EXPECT_TRUE(other.ok());
  close(hold[1]);
  close(report[0]);
  EXPECT_EQ(test::wait_exit(child, 10s), 0);
}

// A broker that cannot save says so in a retained word that only the guard
// writes, and in its log, and takes the word back once it saves again; an
// idle broker, which saves nothing while nothing changes, saves fine.
TEST_F(Guard, ABrokerThatCannotSaveSaysSo) {
  const auto started = std::chrono::steady_clock::now();
  const std::string topic = "kivipc/broker/unsaved";
  // The word once it is the one expected (the probe may first see a
  // directory half replaced, with another reason), or the last one read.
  auto word = [&](const std::string &expected) {
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + 8s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(1s)) {
      got = retained_payload(broker_, topic);
      if (got == expected) break;
    }
    return got;
  };
  EXPECT_EQ(word("ok"), "ok");
  // Idle (no client either: each connection counts as a change) for
  // longer than three saves of a broker that saved every 2 s: its database
  // grows old, or is never written, and that is no fault.
  std::this_thread::sleep_until(started + 9s);
  const std::string database = broker_.dir() + "/db/kivipc.db";
  struct stat st {};
  if (stat(database.c_str(), &st) == 0) {
    EXPECT_LT(st.st_mtime, time(nullptr) - 6) << "the broker saved while idle";
  }
  EXPECT_EQ(retained_payload(broker_, topic), "ok");
  {
    std::ifstream log(broker_.dir() + "/broker.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str().find("cannot save"), std::string::npos) << text.str();
  }
  {
    // No client may write it, a writer of every topic included.
    GuardClient all(broker_.socket());
    ASSERT_TRUE(all.ok());
    EXPECT_FALSE(GuardClient::taken(all.publish(topic, "ok", true)));
  }
  // Each directory replaced by a file: nothing can be written there. Every
  // connection counts as a change to mosquitto, and a save that fails
  // crashes mosquitto 2.0.11 (a double free, at a later save): the
  // database's directory goes last, with no client after it but the word's
  // readers, and the word is read once a second.
  const struct {
    std::string dir, why;
  } cases[] = {
      {broker_.dir() + "/guard", "cannot write the guard's store "},
      {broker_.dir() + "/db", "cannot write the broker's database directory "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dir);
    std::filesystem::rename(c.dir, c.dir + ".away");
    std::ofstream(c.dir) << "";
    const std::string expected = c.why + c.dir + ": Not a directory";
    EXPECT_EQ(word(expected), expected);
    std::ifstream log(broker_.dir() + "/broker.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("kivipc-guard: the broker cannot save: " + c.why),
              std::string::npos)
        << text.str();
    std::filesystem::remove(c.dir);
    std::filesystem::rename(c.dir + ".away", c.dir);
    EXPECT_EQ(word("ok"), "ok");
  }
}

// The host reads the word through its own connection (kivmeta.h), as a
// command does: what keeps the broker from saving, cut to the room given,
// and 0 once it saves again.
TEST_F(Guard, TheHostReadsTheWordOnSaving) {
  test::UseBroker use(broker_.listen_socket());
  kivipc_handle h = kivipc_create("saving reader");
  ASSERT_NE(h, nullptr);
  // The word the host reads once it is `expected` ("" for "ok"), within
  // the time the guard takes to see a change.
  char why[256];
  auto read = [&](long expected) {
    long n = -1;
    for (auto end = std::chrono::steady_clock::now() + 8s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms))
      if ((n = kivmeta_broker_unsaved(h, why, sizeof why)) == expected) break;
    return n;
  };
  EXPECT_EQ(read(0), 0);
  EXPECT_STREQ(why, "");
  const std::string store = broker_.dir() + "/guard";
  std::filesystem::rename(store, store + ".away");
  std::ofstream(store) << "";
  const std::string expected = "cannot write the guard's store " + store + ": Not a directory";
  EXPECT_EQ(read(static_cast<long>(expected.size())), static_cast<long>(expected.size()));
  EXPECT_EQ(std::string(why), expected);
  char cut[8] = "";
  EXPECT_EQ(kivmeta_broker_unsaved(h, cut, sizeof cut), static_cast<long>(expected.size()));
  EXPECT_STREQ(cut, expected.substr(0, 7).c_str());
  std::filesystem::remove(store);
  std::filesystem::rename(store + ".away", store);
  EXPECT_EQ(read(0), 0);
  EXPECT_STREQ(why, "");
  kivipc_destroy(h);
}

// Where the broker's record of a client's socket does not match what the
// kernel says of it (as under another build of mosquitto), the gate shuts
// nothing down, and the broker's log says so.
TEST(Gate, ASocketItCannotTellShutsNothingDownAndSaysSo) {
  const char *guard = getenv("KIVIPC_GUARD");
  if (!guard) GTEST_SKIP() << "KIVIPC_GUARD names no guard";
  // A listener whose socket option names another file.
  test::Broker b(std::string("listener 0 @DIR@/extra.sock\nallow_anonymous true\n") +
                 "plugin " + guard +
                 "\nplugin_opt_role listen\nplugin_opt_store @DIR@/guard\n"
                 "plugin_opt_socket @DIR@/elsewhere.sock\n");
  ASSERT_TRUE(b.started());
  int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  strncpy(un.sun_path, b.listen_socket().c_str(), sizeof un.sun_path - 1);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
  {
    GuardClient client(b.dir() + "/extra.sock");
    EXPECT_TRUE(client.ok());
  }
  std::this_thread::sleep_for(6500ms);
  EXPECT_EQ(still_open({silent}), 1u) << "a socket was shut down blind";
  close(silent);
  std::ifstream log(b.dir() + "/broker.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("kivipc-guard: cannot tell a client's socket"), std::string::npos)
      << text.str();
}
