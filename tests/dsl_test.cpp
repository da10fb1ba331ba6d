// The DSL channel: publication from the 64-bit input record under the
// showtime rule, transient endpoints, and listening on an endpoint.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using test::error_messages;
using test::ring_lines;
using Strings = std::vector<std::string>;

// The input record is public: one layout on every target.
static_assert(sizeof(ozsync_dsl_info) == 48);
static_assert(offsetof(ozsync_dsl_info, standard) == 4);
static_assert(offsetof(ozsync_dsl_info, phy_rate_us) == 16);
static_assert(offsetof(ozsync_dsl_info, phy_rate_ds) == 24);
static_assert(offsetof(ozsync_dsl_info, rate_us) == 32);
static_assert(offsetof(ozsync_dsl_info, rate_ds) == 40);

constexpr uint64_t k2to32 = uint64_t{1} << 32;

std::string transient_name() { return "ozsync_dsl_" + std::to_string(getpid()); }

// Empties the logs, counters and fault plans, so that what follows is read
// alone.
void fresh() {
  kivipc_flush();
  kivtest_reset();
  shringbuf_clear("ozsync");
  kivtest_capture(1);
}

ozsync_dsl_info input(int32_t standard) {
  ozsync_dsl_info in{};
  in.standard = standard;
  in.rate_ds = 1;
  in.rate_us = 2;
  in.phy_rate_ds = 3;
  in.phy_rate_us = 4;
  return in;
}

bool is_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Named by the channel word, as its tests are selected by it.
class dsl : public test::LibraryTest {
 protected:
  void TearDown() override {
    ozsync_listen_stop_dsl(rx);
    test::LibraryTest::TearDown();
  }
  // Listens on rx into buffer and drops what a value retained from earlier
  // publications delivers at once.
  void listen() {
    ASSERT_EQ(ozsync_listen_dsl(rx, &buffer, test::Calls::callback, &calls), 0);
    kivipc_flush();
    calls.take();
    fresh();
  }
  test::Endpoint rx{"dsl-rx"}, tx{"dsl-tx"};
  dsl_sync buffer;
  test::Calls calls;
};

TEST_F(dsl, PublishesTheInputWithRatesCutTo32Bits) {
  listen();
  ozsync_dsl_info in = input(2);
  // Neither the version nor the unnamed bytes are read.
  in.version = 77;
  memset(in.reserved, 0xff, sizeof in.reserved);
  in.rate_ds = k2to32 + 5;
  in.rate_us = 3 * k2to32 + 6;
  in.phy_rate_ds = k2to32 + 200;
  in.phy_rate_us = UINT64_MAX - UINT32_MAX + 100;
  EXPECT_EQ(ozsync_notify_dsl(tx, SYNC_SHOWTIME, &in), 0);
  kivipc_flush();

  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, sync_type_dsl);
  EXPECT_EQ(got[0].record, &buffer);
  EXPECT_EQ(got[0].context, &calls);
  EXPECT_EQ(buffer.common.sync_state, SYNC_SHOWTIME);
  EXPECT_EQ(buffer.common.sync_rate_ds, 5u);
  EXPECT_EQ(buffer.common.sync_rate_us, 6u);
  EXPECT_EQ(buffer.dsl_standard, 2);
  EXPECT_EQ(buffer.phy_rate_us, 100u);
  EXPECT_EQ(buffer.phy_rate_ds, 200u);
  EXPECT_EQ(ring_lines(), (Strings{"dsl sync notify! sender dsl-tx, state showtime, standard "
                                   "DSL_VDSL, ds 5, us 6, phy ds 200, phy us 100",
                                   "dsl sync event! receiver dsl-rx, state showtime"}));
  EXPECT_TRUE(error_messages().empty());

  // After the stop nothing more arrives.
  fresh();
  EXPECT_EQ(ozsync_listen_stop_dsl(rx), 0);
  EXPECT_EQ(ring_lines(), Strings{"dsl stop listen for endpoint dsl-rx"});
  EXPECT_EQ(ozsync_notify_dsl(tx, SYNC_OFF, &in), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
}

TEST_F(dsl, ShowtimeNeedsAStandardAndStatesOutside0To7AreNeverPublished) {
  struct Case {
    ozsync_state state;
    int32_t standard;
    const char *state_text, *standard_text;
    bool published;
  };
  const Case cases[] = {
      {SYNC_SHOWTIME, 0, "showtime", "DSL_UNKNOWN", false},
      {SYNC_SHOWTIME, 2, "showtime", "DSL_VDSL", true},
      {SYNC_SHOWTIME, 5, "showtime", "DSL_INVALID", true},  // a fiber standard
      {SYNC_SHOWTIME, -1, "showtime", "DSL_INVALID", true},
      {SYNC_UNKNOWN, 0, "unknown", "DSL_UNKNOWN", true},
      {SYNC_OFF, 0, "off", "DSL_UNKNOWN", true},
      {SYNC_TRAINING, 0, "training", "DSL_UNKNOWN", true},
      {SYNC_NO_SYNC, 0, "no_sync", "DSL_UNKNOWN", true},
      {SYNC_BAD_CABLE, 0, "bad_cable", "DSL_UNKNOWN", true},
      {8, 1, "", "DSL_ADSL", false},
      {-1, 1, "", "DSL_ADSL", false},
      {8, 0, "", "DSL_UNKNOWN", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << "/" << c.standard);
    fresh();
    ozsync_dsl_info in = input(c.standard);
    int r = ozsync_notify_dsl(tx, c.state, &in);
    std::string s = c.state_text, st = c.standard_text;
    if (c.published) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 1u);
      EXPECT_EQ(ring_lines(), Strings{"dsl sync notify! sender dsl-tx, state " + s + ", standard " +
                                      st + ", ds 1, us 2, phy ds 3, phy us 4"});
      EXPECT_TRUE(error_messages().empty());
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
      Strings line{"ozsync dsl ERROR: inconsistent sync_state: " + s + " and standard: " + st +
                   ", sender: dsl-tx"};
      EXPECT_EQ(error_messages(), line);
      EXPECT_EQ(ring_lines(), line);
    }
  }
}

// With no endpoint of the caller's a transient one is made, named as the
// sender, and destroyed on every path; the caller's own is left alone.
TEST_F(dsl, TransientEndpointsLiveForOneCall) {
  struct Case {
    ozsync_state state;
    int32_t standard;
    int result;
    std::string before, after;
  };
  const Case cases[] = {
      {SYNC_OFF, 1, 0, "dsl sync notify! sender ",
       ", state off, standard DSL_ADSL, ds 1, us 2, phy ds 3, phy us 4"},
      {SYNC_SHOWTIME, 0, 1,
       "ozsync dsl ERROR: inconsistent sync_state: showtime "
       "and standard: DSL_UNKNOWN, sender: ",
       ""},
  };
  for (const Case &c : cases) {
    for (kivipc_handle ep : {static_cast<kivipc_handle>(nullptr), tx.get()}) {
      SCOPED_TRACE(testing::Message() << c.state << (ep ? " caller's" : " transient"));
      fresh();
      ozsync_dsl_info in = input(c.standard);
      EXPECT_EQ(ozsync_notify_dsl(ep, c.state, &in), c.result);
      std::string sender = ep ? "dsl-tx" : transient_name();
      EXPECT_EQ(ring_lines(), Strings{c.before + sender + c.after});
      EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), ep ? 0u : 1u);
      EXPECT_EQ(kivtest_calls(KIVTEST_DESTROY), 1u);
    }
  }
  EXPECT_STREQ(kivipc_get_name(tx), "dsl-tx") << "the caller's endpoint lives";

  // No transient endpoint: nothing published, no line.
  fresh();
  kivtest_fail(KIVTEST_CREATE, 1, 0, 0);
  ozsync_dsl_info in = input(1);
  EXPECT_EQ(ozsync_notify_dsl(nullptr, SYNC_OFF, &in), -1);
  EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
  EXPECT_TRUE(ring_lines().empty());
  EXPECT_TRUE(test::captured_lines().empty());
}

// Input the channel cannot use is refused with one error line, before any
// endpoint is made.
TEST_F(dsl, NoInputOrNoRecordIsRefusedWithOneLine) {
  struct Case {
    bool null_info;
    const char *message;
  };
  const Case cases[] = {
      {true, "dsl sync notify failed: no input record"},
      {false, "dsl sync notify failed: no record"},
  };
  for (const Case &c : cases) {
    for (kivipc_handle ep : {static_cast<kivipc_handle>(nullptr), tx.get()}) {
      SCOPED_TRACE(testing::Message() << c.message << (ep ? " caller's" : " transient"));
      fresh();
      ozsync_dsl_info in = input(1);
      if (!c.null_info) kivtest_fail(KIVTEST_ALLOC, 1, 0, 0);
      EXPECT_EQ(ozsync_notify_dsl(ep, SYNC_OFF, c.null_info ? nullptr : &in), -1);
      EXPECT_EQ(error_messages(), Strings{c.message});
      EXPECT_EQ(ring_lines(), Strings{c.message});
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
      EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), 0u);
    }
  }
}

// The state service's result is returned unchanged; a record that cannot be
// encoded gives -1 after its trace line.
TEST_F(dsl, PublicationResults) {
  struct Case {
    kivtest_op op;
    int planned, result;
  };
  const Case cases[] = {
      {KIVTEST_STATE_SET, -5, -5},
      {KIVTEST_STATE_SET, 3, 3},
      {KIVTEST_ENCODE, -ENOSPC, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.planned);
    fresh();
    kivtest_fail(c.op, 1, c.planned, 0);
    ozsync_dsl_info in = input(1);
    EXPECT_EQ(ozsync_notify_dsl(tx, SYNC_OFF, &in), c.result);
    EXPECT_EQ(ring_lines().size(), 1u);
    EXPECT_TRUE(error_messages().empty());
  }
}

TEST_F(dsl, ASecondListenOnOneEndpointIsRefused) {
  ASSERT_EQ(ozsync_listen_dsl(rx, &buffer, test::Calls::callback, &calls), 0);
  EXPECT_EQ(ring_lines().front(), "dsl start listen for endpoint dsl-rx");
  kivipc_flush();
  calls.take();
  fresh();

  dsl_sync second;
  memset(&second, 0xab, sizeof second);
  test::Calls other;
  EXPECT_EQ(ozsync_listen_dsl(rx, &second, test::Calls::callback, &other), -1);
  EXPECT_TRUE(is_zero(&second, sizeof second)) << "cleared anyway";
  EXPECT_EQ(error_messages(),
            (Strings{"only one ozsync_listen_dsl per endpoint (old dsl-rx, new dsl-rx)",
                     "dsl listen failed for endpoint dsl-rx"}));
  EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 0u);

  ozsync_dsl_info in = input(0);
  ASSERT_EQ(ozsync_notify_dsl(tx, SYNC_TRAINING, &in), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u) << "the first listener keeps receiving";
  EXPECT_TRUE(other.take().empty());
  EXPECT_EQ(buffer.common.sync_state, SYNC_TRAINING);
}

// No memory for the listener or an endpoint that refuses it: -1 with the
// channel's line and nothing registered. A failed registration keeps the
// listener bound until the stop. The buffer is cleared on every path (read
// here where no registration can write it).
TEST_F(dsl, ListenFailures) {
  for (kivtest_op op : {KIVTEST_ALLOC, KIVTEST_SET_USERDATA}) {
    SCOPED_TRACE(op);
    fresh();
    memset(&buffer, 0xab, sizeof buffer);
    kivtest_fail(op, 1, -ENOMEM, 0);
    EXPECT_EQ(ozsync_listen_dsl(rx, &buffer, test::Calls::callback, &calls), -1);
    EXPECT_TRUE(is_zero(&buffer, sizeof buffer));
    EXPECT_EQ(error_messages(), Strings{"dsl listen failed for endpoint dsl-rx"});
    EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 0u);
  }
  memset(&buffer, 0xab, sizeof buffer);
  kivtest_fail(KIVTEST_REGISTER, 1, -9, 0);
  EXPECT_EQ(ozsync_listen_dsl(rx, &buffer, test::Calls::callback, &calls), -9);
  EXPECT_TRUE(is_zero(&buffer, sizeof buffer));
  EXPECT_EQ(ozsync_listen_dsl(rx, &buffer, test::Calls::callback, &calls), -1);
  EXPECT_EQ(ozsync_listen_stop_dsl(rx), 0);
  EXPECT_EQ(ozsync_listen_dsl(rx, &buffer, test::Calls::callback, &calls), 0);
}

TEST_F(dsl, WithoutABufferRecordsGoToTheListenersStorage) {
  ASSERT_EQ(ozsync_listen_dsl(rx, nullptr, test::Calls::callback, &calls), 0);
  kivipc_flush();
  calls.take();
  ozsync_dsl_info in = input(3);
  in.rate_ds = 9;
  ASSERT_EQ(ozsync_notify_dsl(tx, SYNC_NO_SYNC, &in), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  // The storage lies inside the listener attached to rx.
  auto *l = reinterpret_cast<ozsync_listener *>(static_cast<unsigned char *>(got[0].record) -
                                                offsetof(ozsync_listener, storage));
  EXPECT_EQ(l->endpoint, rx.get());
  EXPECT_EQ(l->data, got[0].record);
  EXPECT_EQ(l->context, &calls);
  auto *r = static_cast<dsl_sync *>(got[0].record);
  EXPECT_EQ(r->common.sync_state, SYNC_NO_SYNC);
  EXPECT_EQ(r->common.sync_rate_ds, 9u);
  EXPECT_EQ(r->dsl_standard, 3);
}

TEST_F(dsl, StopWithoutListenOnlyUnregisters) {
  kivtest_fail(KIVTEST_UNREGISTER, 1, 5, 0);
  EXPECT_EQ(ozsync_listen_stop_dsl(rx), 5);
  EXPECT_EQ(kivtest_calls(KIVTEST_UNREGISTER), 1u);
  EXPECT_EQ(ring_lines(), Strings{"dsl stop listen for endpoint dsl-rx"});
  EXPECT_TRUE(error_messages().empty());
}

TEST_F(dsl, AFailedCopyIsReportedAndStillCalledBack) {
  listen();
  kivtest_fail(KIVTEST_COPY, 1, -ENOMEM, 0);
  ozsync_dsl_info in = input(1);
  ASSERT_EQ(ozsync_notify_dsl(tx, SYNC_OFF, &in), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(error_messages(), Strings{"dsl_state_changed: config_copymembers() failed"});
}

// Stop while several threads publish, one through transient endpoints: once
// stop has returned no callback of that listener runs, and nothing touches a
// released listener or buffer (ASan, TSan).
TEST_F(dsl, StopWhileRecordsFlow) {
  // What a listen finds retained is then what the publishers send.
  ozsync_dsl_info first = input(2);
  ASSERT_EQ(ozsync_notify_dsl(tx, SYNC_SHOWTIME, &first), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t)
    publishers.emplace_back([&done, t] {
      test::Endpoint own(("dsl-tx-" + std::to_string(t)).c_str());
      kivipc_handle ep = t == 0 ? nullptr : own.get();
      ozsync_dsl_info in = input(2);
      while (!done.load()) ozsync_notify_dsl(ep, SYNC_SHOWTIME, &in);
    });

  struct Guarded {
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0}, seen{0}, wrong{0};
    static void cb(sync_types type, void *record, void *ctx) {
      auto *g = static_cast<Guarded *>(ctx);
      if (g->stopped.load()) ++g->late;
      auto *r = static_cast<dsl_sync *>(record);
      if (type != sync_type_dsl || r->dsl_standard != 2 || r->common.sync_rate_us != 2) ++g->wrong;
      ++g->seen;
    }
  };
  int total = 0;
  for (int round = 0; round < 100; ++round) {
    Guarded g;
    dsl_sync local;
    ASSERT_EQ(ozsync_listen_dsl(rx, round % 2 ? &local : nullptr, Guarded::cb, &g), 0);
    while (round % 10 == 0 && g.seen.load() == 0) std::this_thread::yield();
    EXPECT_EQ(ozsync_listen_stop_dsl(rx), 0);
    g.stopped = true;
    kivipc_flush();
    EXPECT_EQ(g.late.load(), 0);
    EXPECT_EQ(g.wrong.load(), 0);
    total += g.seen.load();
  }
  done = true;
  for (auto &t : publishers) t.join();
  EXPECT_GT(total, 0);
}

TEST_F(dsl, StandardNames) {
  const std::pair<int32_t, const char *> cases[] = {
      {0, "DSL_UNKNOWN"}, {1, "DSL_ADSL"},    {2, "DSL_VDSL"},     {3, "DSL_GFAST"},
      {4, "DSL_INVALID"}, {6, "DSL_INVALID"}, {-1, "DSL_INVALID"}, {INT32_MIN, "DSL_INVALID"},
  };
  for (const auto &[value, text] : cases)
    EXPECT_STREQ(ozsync_dsl_standard2str(value), text) << value;
}
}  // namespace
