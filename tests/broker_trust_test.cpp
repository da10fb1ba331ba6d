// What the library believes of what comes from a broker. On a broker
// without the guard plugin (test::PlainBroker) every peer's word reaches the
// client as it was written, so the client's own rules are all that stands:
// forged times, numbers, session words and history slots are refused. On
// the shipped broker (test::Broker, with the plugin) the broker's word
// replaces the writer's, a reader cannot push a writer off, and the newest
// value of two writers ends current through crashes.
#include <gtest/gtest.h>

#include <kivipc.h>
#include <kivmeta.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_support.h"
#include "foreign_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Broker;
using test::Foreign;
using test::Heard;
using test::PlainBroker;
using test::UseBroker;

using test::boot_ns;

using test::set;

// Every value a registration was handed, with its meta.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, kivmeta_value>> got;

  // The meta of the value when it arrives within `limit`.
  bool wait(const std::string &value, kivmeta_value *meta,
            std::chrono::milliseconds limit = 5s) {
    for (auto end = Clock::now() + limit; Clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto &[v, m] : got)
        if (v == value) {
          *meta = m;
          return true;
        }
    }
    return false;
  }
};

int note(kivipc_handle, const char *, const void *bytes, size_t len,
         void *user) {
  auto *s = static_cast<Seen *>(user);
  kivmeta_value meta{};
  if (kivmeta_delivering(&meta) != 0) return 0;
  std::lock_guard<std::mutex> lock(s->mu);
  s->got.emplace_back(std::string(static_cast<const char *>(bytes), len), meta);
  return 0;
}

struct Kept {
  std::vector<uint64_t> seqs;
  std::vector<std::string> values;
};

int keep(const kivmeta_value *meta, const void *bytes, size_t len, void *ctx) {
  auto *k = static_cast<Kept *>(ctx);
  k->seqs.push_back(meta->seq);
  k->values.emplace_back(static_cast<const char *>(bytes), len);
  return 0;
}

// ---- a broker that passes on whatever peers write ---------------------------

class OnAPlainBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.started());
    ASSERT_TRUE(writer.ok());
    h = kivipc_create("trusting nobody");
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override { kivipc_destroy(h); }

  PlainBroker broker;
  UseBroker use{broker.socket()};
  Foreign writer{broker.socket()};
  kivipc_handle h = nullptr;
};

TEST_F(OnAPlainBroker, PropertiesAreBelievedOnlyByTheirRules) {
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.claims", note, &seen), 0);
  const std::string boot = test::boot_id();
  ASSERT_EQ(boot.size(), 32u);
  const std::string other_boot = std::string(31, '0') + (boot[31] == '1' ? "2" : "1");
  const int64_t now = boot_ns();
  const std::string past = std::to_string(now - 1000000000);
  const std::string ahead = std::to_string(now + int64_t{3600} * 1000000000);
  struct Row {
    const char *why;
    Foreign::Properties props;
    int64_t published_ns;  // -1: unknown
    std::string publisher, session;
    uint64_t seq;
  };
  const std::string word = "0123456789abcdef";
  const Row rows[] = {
      {"all valid",
       {{"kivipc-published-ns", past}, {"kivipc-boot", boot},
        {"kivipc-publisher", "daemon"}, {"kivipc-session", word},
        {"kivipc-seq", "9223372036854775807"}},
       now - 1000000000, "daemon", word, 9223372036854775807u},
      {"a time ahead of this boot's clock",
       {{"kivipc-published-ns", ahead}, {"kivipc-boot", boot}}, -1, "", "", 0},
      {"a time of another boot",
       {{"kivipc-published-ns", past}, {"kivipc-boot", other_boot}}, -1, "", "", 0},
      {"a time with no boot", {{"kivipc-published-ns", past}}, -1, "", "", 0},
      {"a boot in capitals",
       {{"kivipc-published-ns", past}, {"kivipc-boot", [&] {
          std::string b = boot;
          for (char &c : b) c = static_cast<char>(toupper(c));
          return b;
        }()}},
       boot.find_first_of("abcdef") == std::string::npos ? now - 1000000000 : -1,
       "", "", 0},
      {"a time given twice",
       {{"kivipc-published-ns", past}, {"kivipc-published-ns", past},
        {"kivipc-boot", boot}},
       -1, "", "", 0},
      {"a time past 64 bits",
       {{"kivipc-published-ns", "99999999999999999999"}, {"kivipc-boot", boot}},
       -1, "", "", 0},
      {"a time with a sign",
       {{"kivipc-published-ns", "-5"}, {"kivipc-boot", boot}}, -1, "", "", 0},
      {"a time of no kind",
       {{"kivipc-published-ns", "12ab"}, {"kivipc-boot", boot}}, -1, "", "", 0},
      {"a number of 2^63", {{"kivipc-seq", "9223372036854775808"}}, -1, "", "", 0},
      {"a number with a blank", {{"kivipc-seq", " 7"}}, -1, "", "", 0},
      {"a session that is a filter", {{"kivipc-session", "#"}}, -1, "", "", 0},
      {"a session with a level", {{"kivipc-session", "01234567/9abcdef"}}, -1, "",
       "", 0},
      {"a session in capitals", {{"kivipc-session", "0123456789ABCDEF"}}, -1, "",
       "", 0},
      {"a session too long", {{"kivipc-session", word + "0"}}, -1, "", "", 0},
      {"a publisher too long",
       {{"kivipc-publisher", std::string(KIVIPC_NAME_MAX + 1, 'p')}}, -1, "", "", 0},
      {"a publisher not in ASCII", {{"kivipc-publisher", "caf\xc3\xa9"}}, -1,
       "", "", 0},
      {"the longest publisher",
       {{"kivipc-publisher", std::string(KIVIPC_NAME_MAX, 'p')}}, -1,
       std::string(KIVIPC_NAME_MAX, 'p'), "", 0},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string value = "row " + std::to_string(n++);
    ASSERT_TRUE(writer.put("T.claims", value, r.props));
    kivmeta_value m{};
    ASSERT_TRUE(seen.wait(value, &m));
    EXPECT_EQ(m.published_ns, r.published_ns);
    EXPECT_EQ(std::string(m.publisher), r.publisher);
    EXPECT_EQ(std::string(m.session), r.session);
    EXPECT_EQ(m.seq, r.seq);
  }
}

// A time in state counts only as a time of this boot no later than its
// value's, and a count of updates only beside a change number.
TEST_F(OnAPlainBroker, TimeInStateAndUpdatesAreBelievedOnlyByTheirRules) {
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.since", note, &seen), 0);
  const std::string boot = test::boot_id();
  const int64_t at = boot_ns() - 1000000000;
  const std::string value_at = std::to_string(at);
  const std::string before = std::to_string(at - 5), later = std::to_string(at + 5);
  struct Row {
    const char *why;
    Foreign::Properties props;
    int64_t since_ns;
    uint64_t updates;
    int update;
  };
  const Foreign::Properties timed = {{"kivipc-published-ns", value_at},
                                     {"kivipc-boot", boot}, {"kivipc-seq", "4"}};
  auto with = [&](Foreign::Properties more) {
    Foreign::Properties p = timed;
    p.insert(p.end(), more.begin(), more.end());
    return p;
  };
  const Row rows[] = {
      {"an update", with({{"kivipc-since-ns", before}, {"kivipc-updates", "7"}}),
       at - 5, 7, 1},
      {"a change", with({{"kivipc-since-ns", value_at}, {"kivipc-updates", "7"}}), at, 7,
       0},
      {"a time in state after its value", with({{"kivipc-since-ns", later}}), -1, 0, 0},
      {"a time in state given twice",
       with({{"kivipc-since-ns", before}, {"kivipc-since-ns", before}}), -1, 0, 0},
      {"a time in state without a time",
       {{"kivipc-since-ns", before}, {"kivipc-boot", boot}}, -1, 0, 0},
      {"updates without a change number",
       {{"kivipc-published-ns", value_at}, {"kivipc-boot", boot}, {"kivipc-updates", "7"}},
       -1, 0, 0},
      {"updates of no kind", with({{"kivipc-updates", "-1"}}), -1, 0, 0},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string value = "row " + std::to_string(n++);
    ASSERT_TRUE(writer.put("T.since", value, r.props));
    kivmeta_value m{};
    ASSERT_TRUE(seen.wait(value, &m));
    EXPECT_EQ(m.since_ns, r.since_ns);
    EXPECT_EQ(m.updates, r.updates);
    EXPECT_EQ(m.update, r.update);
  }
}

TEST_F(OnAPlainBroker, AForeignValueHasNoMetaAndNoHistory) {
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.foreign", note, &seen), 0);
  ASSERT_TRUE(writer.put("T.foreign", "from afar"));
  kivmeta_value m{};
  ASSERT_TRUE(seen.wait("from afar", &m));
  EXPECT_EQ(m.published_ns, -1);
  EXPECT_STREQ(m.publisher, "");
  EXPECT_STREQ(m.session, "");
  EXPECT_EQ(m.seq, 0u);
  EXPECT_EQ(kivmeta_session_alive(h, m.session), -ENOENT);
  Kept kept;
  EXPECT_EQ(kivmeta_history(h, "T.foreign", keep, &kept), 0);
  EXPECT_TRUE(kept.values.empty());
}

TEST_F(OnAPlainBroker, AForgedHistorySlotHidesNoOther) {
  const std::string boot = test::boot_id();
  const std::string at = std::to_string(boot_ns() - 1000);
  auto slot = [&](int index, const std::string &seq, const std::string &value) {
    ASSERT_TRUE(writer.publish("kivipc/history/T.kept/" + std::to_string(index),
                               value,
                               {{"kivipc-seq", seq},
                                {"kivipc-published-ns", at},
                                {"kivipc-boot", boot}}));
  };
  for (int n = 1; n <= 5; ++n) slot(n, std::to_string(n), "v" + std::to_string(n));
  // The number 2^63-1 at the slot it names, one at a slot it does not
  // name, one past 63 bits, and one of no kind.
  slot(static_cast<int>(INT64_MAX % KIVMETA_HISTORY_KEPT),
       std::to_string(INT64_MAX), "forged top");
  slot(9, "8", "misplaced");
  slot(20, "18446744073709551615", "past 63 bits");
  slot(21, "21x", "no number");
  ASSERT_TRUE(writer.acknowledged());
  Kept kept;
  EXPECT_EQ(kivmeta_history(h, "T.kept", keep, &kept), 5);
  EXPECT_EQ(kept.seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(kept.values, (std::vector<std::string>{"v1", "v2", "v3", "v4", "v5"}));

  // A process that holds the state's value believes no slot past its number
  // by more than the slots kept, however many agree.
  ASSERT_TRUE(writer.put("T.kept", "current", {{"kivipc-seq", "5"}}));
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.kept", note, &seen), 0);
  kivmeta_value m{};
  ASSERT_TRUE(seen.wait("current", &m));
  for (int n = 100; n < 100 + KIVMETA_HISTORY_KEPT; ++n)
    slot(n % KIVMETA_HISTORY_KEPT, std::to_string(n), "later " + std::to_string(n));
  ASSERT_TRUE(writer.acknowledged());
  Kept bounded;
  EXPECT_EQ(kivmeta_history(h, "T.kept", keep, &bounded), 0);
  EXPECT_TRUE(bounded.values.empty());
}

TEST_F(OnAPlainBroker, ASessionWordIsCheckedBeforeItBecomesATopic) {
  // Words a reader could find: any of them answers a filter of "#" or "+".
  ASSERT_TRUE(writer.publish("kivipc/session/0123456789abcdef", "alive"));
  ASSERT_TRUE(writer.publish("kivipc/session/00000000000000aa", "gone"));
  ASSERT_TRUE(writer.publish("kivipc/session/00000000000000bb", "exited"));
  ASSERT_TRUE(writer.publish("kivipc/session/00000000000000cc", "maybe"));
  ASSERT_TRUE(writer.acknowledged());
  struct Row {
    const char *session;
    int alive;
  };
  const Row rows[] = {
      {"0123456789abcdef", 1},  {"00000000000000aa", 0},
      {"00000000000000bb", 0},  {"00000000000000cc", -ENOENT},
      {"00000000000000dd", -ENOENT},
      {"#", -ENOENT},           {"+", -ENOENT},
      {"", -ENOENT},            {"0123456789ABCDEF", -ENOENT},
      {"0123456789abcde/", -ENOENT}, {"0123456789abcdef0", -ENOENT},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.session);
    EXPECT_EQ(kivmeta_session_alive(h, r.session), r.alive);
  }
}

// A session's beats as a peer may forge them: only a record the plugin
// could have written makes a running session late.
TEST_F(OnAPlainBroker, ASessionsBeatsAreBelievedOnlyByTheirRules) {
  const std::string word = "0123456789abcdef";
  ASSERT_TRUE(writer.publish("kivipc/session/" + word, "alive"));
  const std::string boot = test::boot_id();
  struct Row {
    std::string record;
    int alive;
  };
  const Row rows[] = {
      {"1000 " + std::to_string(boot_ns()) + " " + boot, 1},
      {"1000 1 " + boot, 0},
      {"1000 9223372036854775807 " + boot, 1},
      {"3600001 1 " + boot, 1},
      {"0 1 " + boot, 1},
      {"1000 1 " + std::string(32, '0'), 1},
      {"1000 -1 " + boot, 1},
      {"1000 1", 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.record);
    ASSERT_TRUE(writer.publish("kivipc/alive/" + word, r.record));
    ASSERT_TRUE(writer.acknowledged());
    EXPECT_EQ(kivmeta_session_alive(h, word.c_str()), r.alive);
  }
}

// Without the plugin any peer may write the broker's word on saving: what
// comes back is printable, and a word no plugin could write is none.
TEST_F(OnAPlainBroker, TheWordOnSavingIsReadAsAPeersWord) {
  const std::string topic = "kivipc/broker/unsaved";
  char why[64] = "untouched";
  EXPECT_EQ(kivmeta_broker_unsaved(h, why, sizeof why), -ENOENT) << "nobody wrote it";
  EXPECT_STREQ(why, "untouched");
  struct Row {
    std::string word;
    long result;
    std::string read;
  };
  const Row rows[] = {
      {"ok", 0, ""},
      {"disk full", 9, "disk full"},
      {"\x1b[2Jgone\n\xff", 10, "?[2Jgone??"},
      {std::string(40, 'w') + "\t" + std::string(40, 'x'), 81,
       std::string(40, 'w') + "?" + std::string(22, 'x')},
      {std::string(KIVIPC_VALUE_MAX, 'y'), KIVIPC_VALUE_MAX, std::string(63, 'y')},
      {std::string(KIVIPC_VALUE_MAX + 1, 'y'), -ENOENT, "untouched"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.word.substr(0, 20));
    ASSERT_TRUE(writer.publish(topic, r.word));
    ASSERT_TRUE(writer.acknowledged());
    snprintf(why, sizeof why, "untouched");
    EXPECT_EQ(kivmeta_broker_unsaved(h, why, sizeof why), r.result);
    EXPECT_EQ(std::string(why), r.read);
  }
  // Cleared: no word again.
  ASSERT_TRUE(writer.publish(topic, ""));
  ASSERT_TRUE(writer.acknowledged());
  EXPECT_EQ(kivmeta_broker_unsaved(h, nullptr, 0), -ENOENT);
}

TEST_F(OnAPlainBroker, AProcessWritesNoHistoryAndNoSessionWord) {
  // The broker's plugin alone writes them; a client that did would let any
  // peer of its role forge them too.
  EXPECT_EQ(test::run(test::peer_command({"state", "T.own", "3", "exit"})), 0);
  EXPECT_EQ(writer.topics("kivipc/#", 300ms),
            std::vector<std::string>{"kivipc/state/T.own"});
}

TEST_F(OnAPlainBroker, NothingAValueCarriesLetsAClientPushItsWriterOff) {
  // Every reader sees a value's properties: were one of them the writer's
  // client id, a client connecting with it would throw the writer off.
  test::Peer w({"writer", "T.taken", "-"});
  ASSERT_EQ(w.line(), "ready");
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.taken", note, &seen), 0);
  ASSERT_TRUE(w.say("0"));
  ASSERT_EQ(w.line(), "0 0");
  ASSERT_EQ(writer.get("T.taken"), "0");
  const Foreign::Properties props = writer.properties("kivipc/state/T.taken");
  EXPECT_GE(props.size(), 3u) << "time, boot and publisher";
  int i = 1;
  for (const auto &[key, value] : props) {
    SCOPED_TRACE(key);
    Foreign thief(broker.socket(), value);
    ASSERT_TRUE(thief.ok());
    const std::string v = std::to_string(i++);
    ASSERT_TRUE(w.say(v));
    EXPECT_EQ(w.line(), "0 " + v);
  }
  kivmeta_value m{};
  EXPECT_TRUE(seen.wait(std::to_string(i - 1), &m));
}

TEST_F(OnAPlainBroker, AnUnknownTimeBlocksNoReassertion) {
  // A value at the broker whose time is ahead of this boot's clock, or of
  // another boot, says nothing about being newer: after a restart the
  // writer's own value goes out again.
  const std::string boot = test::boot_id();
  const std::string other_boot = std::string(31, '0') + (boot[31] == '1' ? "2" : "1");
  const std::string ahead = std::to_string(boot_ns() + int64_t{3600} * 1000000000);
  struct Row {
    const char *why;
    Foreign::Properties props;
  };
  const Row rows[] = {
      {"ahead of the clock", {{"kivipc-published-ns", ahead}, {"kivipc-boot", boot}}},
      {"of another boot", {{"kivipc-published-ns", ahead}, {"kivipc-boot", other_boot}}},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string state = "T.mine" + std::to_string(n++);
    ASSERT_EQ(set(h, state.c_str(), "mine"), 0);
    {
      Foreign forger(broker.socket());
      ASSERT_TRUE(forger.ok());
      ASSERT_TRUE(forger.put(state, "forged", r.props));
      ASSERT_TRUE(forger.acknowledged());
    }
    ASSERT_TRUE(broker.restart());
    Foreign reader(broker.socket());
    ASSERT_TRUE(reader.ok());
    std::string held = reader.get(state, 500ms);
    for (auto end = Clock::now() + 10s; held != "mine" && Clock::now() < end;
         std::this_thread::sleep_for(20ms))
      held = reader.get(state, 500ms);
    EXPECT_EQ(held, "mine");
  }
}

// ---- the shipped broker, with its guard -------------------------------------

class OnTheGuardedBroker : public test::OnItsBroker {};

TEST_F(OnTheGuardedBroker, AForeignValueCarriesTheBrokersWord) {
  kivipc_handle h = kivipc_create("foreign watcher");
  ASSERT_NE(h, nullptr);
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.foreign", note, &seen), 0);
  Foreign writer(broker.socket());
  ASSERT_TRUE(writer.ok());
  const int64_t before = boot_ns();
  ASSERT_TRUE(writer.put("T.foreign", "from afar"));
  kivmeta_value m{};
  ASSERT_TRUE(seen.wait("from afar", &m));
  EXPECT_GE(m.published_ns, before);
  EXPECT_LE(m.published_ns, boot_ns());
  EXPECT_STREQ(m.publisher, "");
  EXPECT_TRUE(test::is_session_word(m.session)) << m.session;
  EXPECT_EQ(m.seq, 1u);
  // Its word follows the value: alive while the writer is connected.
  int alive = kivmeta_session_alive(h, m.session);
  for (auto end = Clock::now() + 5s; alive != 1 && Clock::now() < end;
       std::this_thread::sleep_for(10ms))
    alive = kivmeta_session_alive(h, m.session);
  EXPECT_EQ(alive, 1);
  Kept kept;
  int64_t count = kivmeta_history(h, "T.foreign", keep, &kept);
  for (auto end = Clock::now() + 5s; count != 1 && Clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    kept = {};
    count = kivmeta_history(h, "T.foreign", keep, &kept);
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(kept.values, std::vector<std::string>{"from afar"});
  kivipc_destroy(h);
}

TEST_F(OnTheGuardedBroker, TheBrokerReplacesWhatAWriterClaims) {
  kivipc_handle h = kivipc_create("claims watcher");
  ASSERT_NE(h, nullptr);
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.claims", note, &seen), 0);
  Foreign writer(broker.socket());
  ASSERT_TRUE(writer.ok());
  const int64_t before = boot_ns();
  const std::string ahead = std::to_string(before + int64_t{3600} * 1000000000);
  ASSERT_TRUE(writer.put("T.claims", "claims",
                         {{"kivipc-published-ns", ahead},
                          {"kivipc-boot", test::boot_id()},
                          {"kivipc-session", "#"},
                          {"kivipc-seq", std::to_string(INT64_MAX)}}));
  kivmeta_value m{};
  ASSERT_TRUE(seen.wait("claims", &m));
  EXPECT_GE(m.published_ns, before);
  EXPECT_LE(m.published_ns, boot_ns());
  EXPECT_TRUE(test::is_session_word(m.session)) << m.session;
  EXPECT_EQ(m.seq, 1u);
  kivipc_destroy(h);
}

TEST_F(OnTheGuardedBroker, AClientWithAValuesSessionWordPushesNoWriterOff) {
  // The writer's session word is public (every value carries it); were it
  // the writer's client id, a client connecting with it would throw the
  // writer off the broker.
  test::Peer writer({"writer", "T.taken", "-"});
  ASSERT_EQ(writer.line(), "ready");
  kivipc_handle h = kivipc_create("takeover watcher");
  ASSERT_NE(h, nullptr);
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.taken", note, &seen), 0);
  ASSERT_TRUE(writer.say("1"));
  ASSERT_EQ(writer.line(), "0 1");
  kivmeta_value m{};
  ASSERT_TRUE(seen.wait("1", &m));
  ASSERT_TRUE(test::is_session_word(m.session)) << m.session;
  for (int i = 2; i <= 6; ++i) {
    Foreign thief(broker.listen_socket(), m.session);
    ASSERT_TRUE(thief.ok());
    ASSERT_TRUE(writer.say(std::to_string(i)));
    EXPECT_EQ(writer.line(), "0 " + std::to_string(i));
  }
  EXPECT_EQ(kivmeta_session_alive(h, m.session), 1);
  kivmeta_value last{};
  EXPECT_TRUE(seen.wait("6", &last));
  EXPECT_STREQ(last.session, m.session) << "the writer's connection was lost";
  kivipc_destroy(h);
}

TEST_F(OnTheGuardedBroker, ASessionEndsExitedOrGoneAsItEnded) {
  kivipc_handle h = kivipc_create("ends watcher");
  ASSERT_NE(h, nullptr);
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.ends", note, &seen), 0);
  Foreign reader(broker.socket());
  ASSERT_TRUE(reader.ok());
  struct Row {
    const char *how;
    const char *value;
    bool killed;
    const char *word;
  };
  const Row rows[] = {{"exits", "1", false, "exited"},
                      {"is killed", "2", true, "gone"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.how);
    test::Peer peer({"state", "T.ends", r.value, r.killed ? "stay" : "exit"});
    ASSERT_EQ(peer.line(), "published");
    kivmeta_value m{};
    ASSERT_TRUE(seen.wait(r.value, &m));
    ASSERT_TRUE(test::is_session_word(m.session));
    if (r.killed)
      peer.kill_now();
    else
      EXPECT_EQ(peer.wait(), 0);
    const std::string topic = std::string("kivipc/session/") + m.session;
    std::string word = reader.read(topic, 1s);
    for (auto end = Clock::now() + 5s; word != r.word && Clock::now() < end;
         std::this_thread::sleep_for(20ms))
      word = reader.read(topic, 1s);
    EXPECT_EQ(word, r.word);
  }
  kivipc_destroy(h);
}

TEST_F(OnTheGuardedBroker, EveryValueTheBrokerTakesReachesAListener) {
  // Names are bounded, so the longest name, state and value fit in what a
  // listener accepts, with every property the broker adds.
  EXPECT_EQ(kivipc_create(std::string(KIVIPC_NAME_MAX + 1, 'n').c_str()), nullptr);
  EXPECT_EQ(kivipc_create(std::string(900, 'n').c_str()), nullptr);
  const std::string name(KIVIPC_NAME_MAX, 'n');
  kivipc_handle publisher = kivipc_create(name.c_str());
  ASSERT_NE(publisher, nullptr);
  kivipc_handle listener = kivipc_create("long listener");
  ASSERT_NE(listener, nullptr);
  const std::string state = "T." + std::string(KIVIPC_STATE_NAME_MAX - 2, 's');
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(listener, state.c_str(), note, &seen),
            0);
  const std::string value(KIVIPC_VALUE_MAX, 'v');
  ASSERT_EQ(set(publisher, state.c_str(), value), 0);
  kivmeta_value m{};
  ASSERT_TRUE(seen.wait(value, &m));
  EXPECT_EQ(std::string(m.publisher), name);
  // Its history slot, the longest topic, is heard too.
  Kept kept;
  int64_t count = kivmeta_history(listener, state.c_str(), keep, &kept);
  for (auto end = Clock::now() + 5s; count != 1 && Clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    kept = {};
    count = kivmeta_history(listener, state.c_str(), keep, &kept);
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(kept.values, std::vector<std::string>{value});
  kivipc_destroy(publisher);
  kivipc_destroy(listener);
}

// The database the broker keeps its retained values in.
std::string database(const Broker &broker) {
  for (auto &e : std::filesystem::recursive_directory_iterator(broker.dir()))
    if (e.path().extension() == ".db") return e.path();
  return {};
}

TEST_F(OnTheGuardedBroker, TheNewestOfTwoWritersEndsCurrentThroughCrashes) {
  // Two live writers of one state publish in turn; after each crash, and
  // after a restart on an emptied database, both re-assert their own newest
  // value: the newest of all must end current, and no listener may hear an
  // older value after a newer.
  test::Peer a({"writer", "T.two", "-"}), b({"writer", "T.two", "-"});
  ASSERT_EQ(a.line(), "ready");
  ASSERT_EQ(b.line(), "ready");
  kivipc_handle h = kivipc_create("two writers' listener");
  ASSERT_NE(h, nullptr);
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(h, "T.two", note, &seen), 0);
  test::Peer *writers[] = {&a, &b};
  // A writer is back once it can publish again (a state of its own).
  auto back = [](test::Peer &w, const std::string &probe) {
    for (auto end = Clock::now() + 10s; Clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (w.say(probe + "=up") && w.line() == "0 " + probe + "=up") return true;
    return false;
  };
  int next = 100;
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    std::string last;
    for (int i = 0; i < 5; ++i, ++next) {
      // Ends with either writer's value, in turn.
      test::Peer &w = *writers[(i + trial) % 2];
      last = std::to_string(next);
      ASSERT_TRUE(w.say(last));
      ASSERT_EQ(w.line(), "0 " + last);
    }
    if (trial % 2) {
      ASSERT_TRUE(broker.stop());
      std::filesystem::remove(database(broker));
    } else {
      broker.crash();
    }
    ASSERT_TRUE(broker.start());
    EXPECT_TRUE(back(a, "T.a"));
    EXPECT_TRUE(back(b, "T.b"));
    Foreign reader(broker.listen_socket());
    ASSERT_TRUE(reader.ok());
    std::string held = reader.get("T.two", 500ms);
    for (auto end = Clock::now() + 10s; held != last && Clock::now() < end;
         std::this_thread::sleep_for(20ms))
      held = reader.get("T.two", 500ms);
    EXPECT_EQ(held, last);
    // Both writers have re-asserted by now; still the newest holds.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reader.get("T.two", 500ms), last);
    kivmeta_value m{};
    EXPECT_TRUE(seen.wait(last, &m));
  }
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    for (size_t i = 1; i < seen.got.size(); ++i)
      EXPECT_LT(std::stoi(seen.got[i - 1].first), std::stoi(seen.got[i].first))
          << "older after newer, or a value twice";
  }
  kivipc_destroy(h);
}

}  // namespace
