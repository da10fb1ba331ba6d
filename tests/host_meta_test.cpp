// Who published a state's value and when, whether that publisher runs, and
// the state's kept history (kivmeta.h), the same in process and over a
// broker.
#include <gtest/gtest.h>

#include <kivconfig.h>
#include <kivipc.h>
#include <kivmeta.h>
#include <kivtest.h>
#include <ozsync/ozsync.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/phase.h"
#include "waiting.h"

namespace {

int64_t boot_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Seen {
  std::mutex mu;
  std::vector<kivmeta_value> metas;
  std::vector<std::string> values;
};

int remember(kivipc_handle, const char *, const void *bytes, size_t len,
             void *user) {
  auto *seen = static_cast<Seen *>(user);
  kivmeta_value meta;
  EXPECT_EQ(kivmeta_delivering(&meta), 0);
  std::lock_guard<std::mutex> lock(seen->mu);
  seen->metas.push_back(meta);
  seen->values.emplace_back(static_cast<const char *>(bytes), len);
  return 0;
}

int set(kivipc_handle h, const char *state, const std::string &v) {
  return kivipc_state_set(h, state, v.data(), v.size());
}

class Meta : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher = kivipc_create("meta publisher");
    listener = kivipc_create("meta listener");
    ASSERT_NE(publisher, nullptr);
    ASSERT_NE(listener, nullptr);
  }
  void TearDown() override {
    kivipc_destroy(publisher);
    kivipc_destroy(listener);
    kivipc_flush();
  }
  kivipc_handle publisher = nullptr, listener = nullptr;
};

TEST_F(Meta, DeliveredValuesSayWhoPublishedThemAndWhen) {
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.meta", remember, &seen),
            0);
  const int64_t before = boot_ns();
  ASSERT_EQ(set(publisher, "T.meta", "up"), 0);
  const int64_t after = boot_ns();
  kivipc_flush();
  std::lock_guard<std::mutex> lock(seen.mu);
  ASSERT_EQ(seen.values, std::vector<std::string>{"up"});
  const kivmeta_value &m = seen.metas[0];
  EXPECT_GE(m.published_ns, before);
  EXPECT_LE(m.published_ns, after);
  EXPECT_STREQ(m.publisher, "meta publisher");
  // The first value is the state's first change, over the broker as in
  // process: its time in state begins with it.
  EXPECT_EQ(m.seq, 1u);
  EXPECT_EQ(m.since_ns, m.published_ns);
  EXPECT_EQ(m.updates, 0u);
  EXPECT_EQ(m.update, 0);
  ASSERT_STRNE(m.session, "");
  // Over a broker the session's word follows the first value at once.
  EXPECT_TRUE(test::eventually([&] {
    return kivmeta_session_alive(listener, m.session) == 1;
  }));

  kivmeta_value outside;
  EXPECT_EQ(kivmeta_delivering(&outside), -ENOENT);
  EXPECT_EQ(kivmeta_delivering(nullptr), -EINVAL);
  EXPECT_EQ(kivmeta_session_alive(listener, ""), -ENOENT);
  EXPECT_EQ(kivmeta_session_alive(nullptr, m.session), -EINVAL);
}

struct Kept {
  std::vector<kivmeta_value> metas;
  std::vector<std::string> values;
};

int keep(const kivmeta_value *meta, const void *bytes, size_t len, void *ctx) {
  auto *k = static_cast<Kept *>(ctx);
  k->metas.push_back(*meta);
  k->values.emplace_back(static_cast<const char *>(bytes), len);
  return 0;
}

TEST_F(Meta, HistoryKeepsTheNewestValuesInOrderForALaterReader) {
  for (int i = 1; i <= 40; ++i)
    ASSERT_EQ(set(publisher, "T.history", std::to_string(i)), 0);
  kivipc_destroy(publisher);
  publisher = nullptr;
  Kept kept;
  EXPECT_EQ(kivmeta_history(listener, "T.history", keep, &kept), 40);
  ASSERT_EQ(kept.values.size(), size_t{KIVMETA_HISTORY_KEPT});
  for (size_t i = 0; i < kept.values.size(); ++i) {
    const uint64_t seq = 40 - KIVMETA_HISTORY_KEPT + 1 + i;
    EXPECT_EQ(kept.metas[i].seq, seq);
    EXPECT_EQ(kept.values[i], std::to_string(seq));
    EXPECT_STREQ(kept.metas[i].publisher, "meta publisher");
    if (i) {
      EXPECT_GE(kept.metas[i].published_ns, kept.metas[i - 1].published_ns);
    }
  }

  Kept none;
  EXPECT_EQ(kivmeta_history(listener, "T.never", keep, &none), 0);
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(kivmeta_history(listener, "bad name", keep, &none), -EINVAL);
  EXPECT_EQ(kivmeta_history(listener, "T.history", nullptr, nullptr), -EINVAL);
  EXPECT_EQ(kivmeta_history(nullptr, "T.history", keep, &none), -EINVAL);
}

// A record as the codec writes one: {"common": {"sync_state": s, "rate": r}}.
std::string record(uint8_t state, uint16_t rate) {
  std::string b = "\xa1\x66" "common" "\xa2\x6a" "sync_state";
  b.push_back(static_cast<char>(state));  // below 24: one byte
  b += "\x64" "rate" "\x19";
  b.push_back(static_cast<char>(rate >> 8));
  b.push_back(static_cast<char>(rate & 0xff));
  return b;
}

// What tells a change from an update: the first member, down to the first
// that is not a map; anything else is a phase of its own.
// What a notifier asks about the value it is handed: whether it decoded.
struct Asked {
  bool decode = false;  // whether the notifier decodes the value first
  size_t cap = 0;       // the buffer it asks with; 0: none
  long rc = 0;
  std::string text;
};

int ask(kivipc_handle, const char *, const void *bytes, size_t len, void *user) {
  auto *a = static_cast<Asked *>(user);
  if (a->decode) {
    void *r = config_buf2struct(bytes, len, OZSYNC_STATES_struct,
                                OZSYNC_STATES_dsl_sync_struct);
    config_freestruct(OZSYNC_STATES_dsl_sync_struct, &r);
  }
  std::string buf(a->cap, '#');
  a->rc = kivmeta_undecodable(a->cap ? buf.data() : nullptr, a->cap);
  a->text = a->cap ? buf.substr(0, buf.find('\0')) : "";
  return 0;
}

// A notifier learns from the host, not from the log, that the value it
// decoded was refused, and why; each value is told of alone, so the rows
// run in order, a refusal followed by a value nothing refused.
TEST_F(Meta, ANotifierIsToldThatItsValueDidNotDecodeAndWhy) {
  // What ordinary encoders write: a half float rate.
  const std::string half_float("\xa1\x66" "common" "\xa1\x6c" "sync_rate_ds" "\xf9\x3c\x00",
                               25);
  const std::string why =
      "T.undecodable: a value of 25 bytes does not decode as dsl_sync: "
      "a float, boolean or undefined in member sync_rate_ds";
  struct Row {
    const char *what;
    std::string bytes;
    bool decode;
    size_t cap;
    long rc;
    std::string text;
  };
  const Row rows[] = {
      {"a record", "\xa0", true, 256, 0, ""},
      {"a refused value", half_float, true, 256, static_cast<long>(why.size()), why},
      {"the same bytes, not decoded", half_float, false, 256, 0, ""},
      {"cut to the buffer", half_float, true, 10, static_cast<long>(why.size()),
       why.substr(0, 9)},
      {"no buffer", half_float, true, 0, static_cast<long>(why.size()), ""},
  };
  Asked asked;
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.undecodable", ask, &asked), 0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    asked = Asked{row.decode, row.cap, -1, "(not called)"};
    ASSERT_EQ(set(publisher, "T.undecodable", row.bytes), 0);
    kivipc_flush();
    EXPECT_EQ(asked.rc, row.rc);
    EXPECT_EQ(asked.text, row.text);
  }
  ASSERT_EQ(kivipc_state_unregister_notifier(listener, "T.undecodable"), 0);

  // Outside a notifier there is no value to ask about, and a decode that
  // fails there is the caller's own.
  EXPECT_EQ(config_buf2struct(half_float.data(), half_float.size(), OZSYNC_STATES_struct,
                              OZSYNC_STATES_dsl_sync_struct),
            nullptr);
  char buf[4] = "xyz";
  EXPECT_EQ(kivmeta_undecodable(buf, sizeof buf), -ENOENT);
  EXPECT_STREQ(buf, "xyz");
}

TEST(Phase, TheFirstMemberDownToItsFirstScalarIsThePhase) {
  struct Row {
    std::string held, next;
    bool same;
  };
  const Row rows[] = {
      {record(5, 100), record(5, 200), true},     // rates moved
      {record(5, 100), record(4, 100), false},    // the state moved
      {record(5, 100), record(5, 100), true},
      {"up", "up", true},                         // not a map: the whole value
      {"up", "down", false},
      {"", record(5, 1), false},                  // a cleared state
      {record(5, 1).substr(0, 20), record(5, 1).substr(0, 20), true},
      // Cut inside its first member, or a head that claims more than is
      // there: the whole value, so that only the same bytes match.
      {record(5, 1).substr(0, 10), record(5, 1).substr(0, 10) + "x", false},
      {"\xa1\x7b\xff\xff\xff\xff\xff\xff\xff\xff", "\xa1\x7b\xff", false},
      {"\xa1\x9f", "\xa1\x9f", true},  // indefinite: the whole value
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.held) + " " + testing::PrintToString(r.next));
    EXPECT_EQ(kiv::same_phase(r.held, r.next), r.same);
  }
  EXPECT_EQ(kiv::phase_of(record(5, 100)), record(5, 100).substr(0, 21));
  // Deeper than the walk goes: the whole value.
  const std::string deep(40, '\xa1');
  EXPECT_EQ(kiv::phase_of(deep), deep);
}

// A republication in the same state is an update: it keeps the change's
// number and time in state, is counted apart, and pushes no change out of
// the history; the newest update follows the changes there.
TEST_F(Meta, UpdatesInAStateAreCountedApartAndPushNoChangeOut) {
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.phase", remember, &seen), 0);
  int updates = 0;
  for (int n = 1; n <= 40; ++n) {
    ASSERT_EQ(set(publisher, "T.phase", record(static_cast<uint8_t>(n % 2), 0)), 0);
    for (int k = 0; k < 5; ++k)
      ASSERT_EQ(set(publisher, "T.phase",
                    record(static_cast<uint8_t>(n % 2), static_cast<uint16_t>(++updates))),
                0);
  }
  kivipc_flush();
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_EQ(seen.metas.size(), 240u);
    const kivmeta_value &change = seen.metas[234], &update = seen.metas[235],
                        &last = seen.metas[239];
    EXPECT_EQ(change.seq, 40u);
    EXPECT_EQ(change.update, 0);
    EXPECT_EQ(change.since_ns, change.published_ns);
    EXPECT_EQ(change.updates, 195u);
    EXPECT_EQ(update.seq, 40u);
    EXPECT_EQ(update.update, 1);
    EXPECT_EQ(update.since_ns, change.published_ns);
    EXPECT_GT(update.published_ns, change.published_ns);
    EXPECT_EQ(update.updates, 196u);
    EXPECT_EQ(last.seq, 40u);
    EXPECT_EQ(last.since_ns, change.published_ns);
    EXPECT_EQ(last.updates, 200u);
  }
  Kept kept;
  EXPECT_EQ(kivmeta_history(listener, "T.phase", keep, &kept), 40);
  ASSERT_EQ(kept.values.size(), size_t{KIVMETA_HISTORY_KEPT} + 1);
  for (size_t i = 0; i < KIVMETA_HISTORY_KEPT; ++i) {
    const uint64_t seq = 40 - KIVMETA_HISTORY_KEPT + 1 + i;
    EXPECT_EQ(kept.metas[i].seq, seq);
    EXPECT_EQ(kept.metas[i].update, 0);
    EXPECT_EQ(kept.values[i], record(static_cast<uint8_t>(seq % 2), 0));
  }
  EXPECT_EQ(kept.metas.back().update, 1);
  EXPECT_EQ(kept.metas.back().seq, 40u);
  EXPECT_EQ(kept.values.back(), record(0, 200));

  // A change after it: the update is no longer kept.
  ASSERT_EQ(set(publisher, "T.phase", record(1, 7)), 0);
  kept = {};
  EXPECT_EQ(kivmeta_history(listener, "T.phase", keep, &kept), 41);
  ASSERT_EQ(kept.values.size(), size_t{KIVMETA_HISTORY_KEPT});
  EXPECT_EQ(kept.metas.back().update, 0);
  EXPECT_EQ(kept.metas.back().updates, 200u);
  // Its delivery ends before `seen` does.
  kivipc_flush();
  EXPECT_EQ(kivipc_state_unregister_notifier(listener, "T.phase"), 0);
}

// In process there is no broker, and no word on its saving; the shipped
// broker's plugin says "ok" while it saves.
TEST_F(Meta, TheBrokersWordOnSavingIsOursToAskFor) {
  char why[32] = "untouched";
  const bool broker = getenv("KIVIPC_BROKER") != nullptr;
  long n = kivmeta_broker_unsaved(listener, why, sizeof why);
  // The plugin's first word may come a moment after the broker starts.
  for (int i = 0; broker && n == -ENOENT && i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = kivmeta_broker_unsaved(listener, why, sizeof why);
  }
  EXPECT_EQ(n, broker ? 0 : -ENOENT);
  EXPECT_STREQ(why, broker ? "" : "untouched");
  EXPECT_EQ(kivmeta_broker_unsaved(listener, nullptr, 0), broker ? 0 : -ENOENT);
  EXPECT_EQ(kivmeta_broker_unsaved(nullptr, why, sizeof why), -EINVAL);
  EXPECT_EQ(kivmeta_broker_unsaved(listener, nullptr, 8), -EINVAL);
  // A notifier may ask too, on whichever thread calls it.
  static long asked;
  asked = 1;
  auto ask = [](kivipc_handle h, const char *, const void *, size_t, void *) {
    asked = kivmeta_broker_unsaved(h, nullptr, 0);
    return 0;
  };
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.saving", ask, nullptr), 0);
  ASSERT_EQ(set(publisher, "T.saving", "x"), 0);
  kivipc_flush();
  EXPECT_EQ(asked, broker ? 0 : -ENOENT);
  EXPECT_EQ(kivipc_state_unregister_notifier(listener, "T.saving"), 0);
}

TEST_F(Meta, AStopInTheWalkEndsIt) {
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(set(publisher, "T.walk", std::to_string(i)), 0);
  int calls = 0;
  auto first_only = [](const kivmeta_value *, const void *, size_t,
                       void *ctx) {
    ++*static_cast<int *>(ctx);
    return 1;
  };
  EXPECT_EQ(kivmeta_history(listener, "T.walk", first_only, &calls), 3);
  EXPECT_EQ(calls, 1);
}

}  // namespace
