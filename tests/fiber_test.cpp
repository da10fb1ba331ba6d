// The fiber channel: publication from the versioned 64-bit input record
// under the showtime rule, transient endpoints, and listening on an endpoint.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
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
static_assert(offsetof(ozsync_fiber_info, standard) == 4);
static_assert(offsetof(ozsync_fiber_info, rate_us) == 8);
static_assert(offsetof(ozsync_fiber_info, rate_ds) == 16);
static_assert(offsetof(ozsync_fiber_info, max_frame_size) == 24);
// What a publisher of a record older than version 2 hands over.
constexpr size_t kVersion1Size = 24;

constexpr uint64_t k2to32 = uint64_t{1} << 32;

std::string transient_name() { return "ozsync_fiber_" + std::to_string(getpid()); }

// Empties the logs, counters and fault plans, so that what follows is read
// alone.
void fresh() {
  kivipc_flush();
  kivtest_reset();
  shringbuf_clear("ozsync");
  kivtest_capture(1);
}

ozsync_fiber_info input(int32_t standard, int32_t version = 2) {
  ozsync_fiber_info in{};
  in.version = version;
  in.standard = standard;
  in.rate_ds = 1;
  in.rate_us = 2;
  in.max_frame_size = 600;
  return in;
}

bool is_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Named by the channel word, as its tests are selected by it.
class fiber : public test::LibraryTest {
 protected:
  void TearDown() override {
    ozsync_listen_stop_fiber(rx);
    test::LibraryTest::TearDown();
  }
  // Listens on rx into buffer and drops what a value retained from earlier
  // publications delivers at once.
  void listen() {
    ASSERT_EQ(ozsync_listen_fiber(rx, &buffer, test::Calls::callback, &calls), 0);
    kivipc_flush();
    calls.take();
    fresh();
  }
  test::Endpoint rx{"fiber-rx"}, tx{"fiber-tx"};
  fiber_sync buffer;
  test::Calls calls;
};

TEST_F(fiber, PublishesTheInputWithRatesCutTo32Bits) {
  listen();
  ozsync_fiber_info in = input(5);
  in.rate_ds = k2to32 + 5;
  in.rate_us = UINT64_MAX - UINT32_MAX + 6;
  in.max_frame_size = 9000;
  EXPECT_EQ(ozsync_notify_fiber(tx, SYNC_SHOWTIME, &in), 0);
  kivipc_flush();

  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, sync_type_fiber);
  EXPECT_EQ(got[0].record, &buffer);
  EXPECT_EQ(got[0].context, &calls);
  EXPECT_EQ(buffer.common.sync_state, SYNC_SHOWTIME);
  EXPECT_EQ(buffer.common.sync_rate_ds, 5u);
  EXPECT_EQ(buffer.common.sync_rate_us, 6u);
  EXPECT_EQ(buffer.fiber_standard, 5);
  EXPECT_EQ(buffer.max_frame_size, 9000u);
  EXPECT_EQ(ring_lines(), (Strings{"fiber sync notify! sender fiber-tx, state showtime, standard "
                                   "FIBER_GPON, ds 5, us 6",
                                   "fiber sync event! receiver fiber-rx, state showtime"}));
  EXPECT_TRUE(error_messages().empty());

  // After the stop nothing more arrives.
  fresh();
  EXPECT_EQ(ozsync_listen_stop_fiber(rx), 0);
  EXPECT_EQ(ring_lines(), Strings{"fiber stop listen for endpoint fiber-rx"});
  EXPECT_EQ(ozsync_notify_fiber(tx, SYNC_OFF, &in), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
}

// Below version 2 the record carries no frame size and the default stands.
TEST_F(fiber, TheFrameSizeIsReadFromVersion2On) {
  listen();
  struct Case {
    int32_t version;
    uint32_t given, published;
  };
  const Case cases[] = {
      {1, 600, 1514}, {0, 600, 1514}, {-1, 600, 1514}, {INT32_MIN, 600, 1514},
      {2, 600, 600},  {2, 0, 0},      {3, 9000, 9000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    ozsync_fiber_info in = input(4, c.version);
    in.max_frame_size = c.given;
    ASSERT_EQ(ozsync_notify_fiber(tx, SYNC_SHOWTIME, &in), 0);
    kivipc_flush();
    EXPECT_EQ(calls.take().size(), 1u);
    EXPECT_EQ(buffer.max_frame_size, c.published);
  }
}

// An old publisher's record ends at byte 23; reading past it is caught by
// the address sanitizer.
TEST_F(fiber, AVersion1RecordIsNotReadPastItsEnd) {
  listen();
  ozsync_fiber_info full = input(4, 1);
  void *old = std::malloc(kVersion1Size);
  ASSERT_NE(old, nullptr);
  memcpy(old, &full, kVersion1Size);
  EXPECT_EQ(ozsync_notify_fiber(tx, SYNC_SHOWTIME, static_cast<const ozsync_fiber_info *>(old)), 0);
  std::free(old);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(buffer.max_frame_size, 1514u);
  EXPECT_EQ(buffer.common.sync_rate_ds, 1u);
}

TEST_F(fiber, ShowtimeNeedsAStandardAndStatesOutside0To7AreNeverPublished) {
  struct Case {
    ozsync_state state;
    int32_t standard;
    const char *state_text, *standard_text;
    bool published;
  };
  const Case cases[] = {
      {SYNC_SHOWTIME, 0, "showtime", "FIBER_UNKNOWN", false},
      {SYNC_SHOWTIME, 6, "showtime", "FIBER_XGSPON", true},
      {SYNC_SHOWTIME, 1, "showtime", "FIBER_INVALID", true},  // a DSL standard
      {SYNC_SHOWTIME, -1, "showtime", "FIBER_INVALID", true},
      {SYNC_UNKNOWN, 0, "unknown", "FIBER_UNKNOWN", true},
      {SYNC_OFF, 0, "off", "FIBER_UNKNOWN", true},
      {SYNC_PROVISIONING, 0, "provisioning", "FIBER_UNKNOWN", true},
      {SYNC_NO_SYNC, 0, "no_sync", "FIBER_UNKNOWN", true},
      {SYNC_BAD_CABLE, 0, "bad_cable", "FIBER_UNKNOWN", true},
      {8, 4, "", "FIBER_AON", false},
      {-1, 4, "", "FIBER_AON", false},
      {INT32_MIN, 0, "", "FIBER_UNKNOWN", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << "/" << c.standard);
    fresh();
    ozsync_fiber_info in = input(c.standard);
    int r = ozsync_notify_fiber(tx, c.state, &in);
    std::string s = c.state_text, st = c.standard_text;
    if (c.published) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 1u);
      EXPECT_EQ(ring_lines(), Strings{"fiber sync notify! sender fiber-tx, state " + s +
                                      ", standard " + st + ", ds 1, us 2"});
      EXPECT_TRUE(error_messages().empty());
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
      Strings line{"ozsync fiber ERROR: inconsistent sync_state " + s + " and standard " + st +
                   ", sender fiber-tx"};
      EXPECT_EQ(error_messages(), line);
      EXPECT_EQ(ring_lines(), line);
    }
  }
}

// With no endpoint of the caller's a transient one is made, named as the
// sender, and destroyed on every path; the caller's own is left alone.
TEST_F(fiber, TransientEndpointsLiveForOneCall) {
  struct Case {
    ozsync_state state;
    int32_t standard;
    int result;
    std::string before, after;
  };
  const Case cases[] = {
      {SYNC_OFF, 4, 0, "fiber sync notify! sender ", ", state off, standard FIBER_AON, ds 1, us 2"},
      {SYNC_SHOWTIME, 0, 1,
       "ozsync fiber ERROR: inconsistent sync_state showtime "
       "and standard FIBER_UNKNOWN, sender ",
       ""},
  };
  for (const Case &c : cases) {
    for (kivipc_handle ep : {static_cast<kivipc_handle>(nullptr), tx.get()}) {
      SCOPED_TRACE(testing::Message() << c.state << (ep ? " caller's" : " transient"));
      fresh();
      ozsync_fiber_info in = input(c.standard);
      EXPECT_EQ(ozsync_notify_fiber(ep, c.state, &in), c.result);
      std::string sender = ep ? "fiber-tx" : transient_name();
      EXPECT_EQ(ring_lines(), Strings{c.before + sender + c.after});
      EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), ep ? 0u : 1u);
      EXPECT_EQ(kivtest_calls(KIVTEST_DESTROY), 1u);
    }
  }
  EXPECT_STREQ(kivipc_get_name(tx), "fiber-tx") << "the caller's endpoint lives";

  // No transient endpoint: nothing published, no line.
  fresh();
  kivtest_fail(KIVTEST_CREATE, 1, 0, 0);
  ozsync_fiber_info in = input(1);
  EXPECT_EQ(ozsync_notify_fiber(nullptr, SYNC_OFF, &in), -1);
  EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
  EXPECT_TRUE(ring_lines().empty());
  EXPECT_TRUE(test::captured_lines().empty());
}

// Input the channel cannot use is refused with one error line, before any
// endpoint is made.
TEST_F(fiber, NoInputOrNoRecordIsRefusedWithOneLine) {
  struct Case {
    bool null_info;
    const char *message;
  };
  const Case cases[] = {
      {true, "fiber sync notify failed: no input record"},
      {false, "fiber sync notify failed: no record"},
  };
  for (const Case &c : cases) {
    for (kivipc_handle ep : {static_cast<kivipc_handle>(nullptr), tx.get()}) {
      SCOPED_TRACE(testing::Message() << c.message << (ep ? " caller's" : " transient"));
      fresh();
      ozsync_fiber_info in = input(1);
      if (!c.null_info) kivtest_fail(KIVTEST_ALLOC, 1, 0, 0);
      EXPECT_EQ(ozsync_notify_fiber(ep, SYNC_OFF, c.null_info ? nullptr : &in), -1);
      EXPECT_EQ(error_messages(), Strings{c.message});
      EXPECT_EQ(ring_lines(), Strings{c.message});
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
      EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), 0u);
    }
  }
}

// The state service's result is returned unchanged; a record that cannot be
// encoded gives -1 after its trace line.
TEST_F(fiber, PublicationResults) {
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
    ozsync_fiber_info in = input(1);
    EXPECT_EQ(ozsync_notify_fiber(tx, SYNC_OFF, &in), c.result);
    EXPECT_EQ(ring_lines().size(), 1u);
    EXPECT_TRUE(error_messages().empty());
  }
}

TEST_F(fiber, ASecondListenOnOneEndpointIsRefused) {
  ASSERT_EQ(ozsync_listen_fiber(rx, &buffer, test::Calls::callback, &calls), 0);
  EXPECT_EQ(ring_lines().front(), "fiber start listen for endpoint fiber-rx");
  kivipc_flush();
  calls.take();
  fresh();

  fiber_sync second;
  memset(&second, 0xab, sizeof second);
  test::Calls other;
  EXPECT_EQ(ozsync_listen_fiber(rx, &second, test::Calls::callback, &other), -1);
  EXPECT_TRUE(is_zero(&second, sizeof second)) << "cleared anyway";
  EXPECT_EQ(error_messages(),
            (Strings{"only one ozsync_listen_fiber per endpoint (old fiber-rx, new fiber-rx)",
                     "fiber listen failed for endpoint fiber-rx"}));
  EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 0u);

  ozsync_fiber_info in = input(0);
  ASSERT_EQ(ozsync_notify_fiber(tx, SYNC_TRAINING, &in), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u) << "the first listener keeps receiving";
  EXPECT_TRUE(other.take().empty());
  EXPECT_EQ(buffer.common.sync_state, SYNC_TRAINING);
}

// No memory for the listener or an endpoint that refuses it: -1 with the
// channel's line and nothing registered. A failed registration keeps the
// listener bound until the stop. The buffer is cleared on every path (read
// here where no registration can write it).
TEST_F(fiber, ListenFailures) {
  for (kivtest_op op : {KIVTEST_ALLOC, KIVTEST_SET_USERDATA}) {
    SCOPED_TRACE(op);
    fresh();
    memset(&buffer, 0xab, sizeof buffer);
    kivtest_fail(op, 1, -ENOMEM, 0);
    EXPECT_EQ(ozsync_listen_fiber(rx, &buffer, test::Calls::callback, &calls), -1);
    EXPECT_TRUE(is_zero(&buffer, sizeof buffer));
    EXPECT_EQ(error_messages(), Strings{"fiber listen failed for endpoint fiber-rx"});
    EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 0u);
  }
  memset(&buffer, 0xab, sizeof buffer);
  kivtest_fail(KIVTEST_REGISTER, 1, -9, 0);
  EXPECT_EQ(ozsync_listen_fiber(rx, &buffer, test::Calls::callback, &calls), -9);
  EXPECT_TRUE(is_zero(&buffer, sizeof buffer));
  EXPECT_EQ(ozsync_listen_fiber(rx, &buffer, test::Calls::callback, &calls), -1);
  EXPECT_EQ(ozsync_listen_stop_fiber(rx), 0);
  EXPECT_EQ(ozsync_listen_fiber(rx, &buffer, test::Calls::callback, &calls), 0);
}

TEST_F(fiber, WithoutABufferRecordsGoToTheListenersStorage) {
  ASSERT_EQ(ozsync_listen_fiber(rx, nullptr, test::Calls::callback, &calls), 0);
  kivipc_flush();
  calls.take();
  ozsync_fiber_info in = input(3);
  in.rate_ds = 9;
  ASSERT_EQ(ozsync_notify_fiber(tx, SYNC_NO_SYNC, &in), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  // The storage lies inside the listener attached to rx.
  auto *l = reinterpret_cast<ozsync_listener *>(static_cast<unsigned char *>(got[0].record) -
                                                offsetof(ozsync_listener, storage));
  EXPECT_EQ(l->endpoint, rx.get());
  EXPECT_EQ(l->data, got[0].record);
  EXPECT_EQ(l->context, &calls);
  auto *r = static_cast<fiber_sync *>(got[0].record);
  EXPECT_EQ(r->common.sync_state, SYNC_NO_SYNC);
  EXPECT_EQ(r->common.sync_rate_ds, 9u);
  EXPECT_EQ(r->fiber_standard, 3);
}

TEST_F(fiber, StopWithoutListenOnlyUnregisters) {
  kivtest_fail(KIVTEST_UNREGISTER, 1, 5, 0);
  EXPECT_EQ(ozsync_listen_stop_fiber(rx), 5);
  EXPECT_EQ(kivtest_calls(KIVTEST_UNREGISTER), 1u);
  EXPECT_EQ(ring_lines(), Strings{"fiber stop listen for endpoint fiber-rx"});
  EXPECT_TRUE(error_messages().empty());
}

TEST_F(fiber, AFailedCopyIsReportedAndStillCalledBack) {
  listen();
  kivtest_fail(KIVTEST_COPY, 1, -ENOMEM, 0);
  ozsync_fiber_info in = input(1);
  ASSERT_EQ(ozsync_notify_fiber(tx, SYNC_OFF, &in), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(error_messages(), Strings{"fiber_state_changed: config_copymembers() failed"});
}

// Stop while several threads publish, one through transient endpoints: once
// stop has returned no callback of that listener runs, and nothing touches a
// released listener or buffer (ASan, TSan).
TEST_F(fiber, StopWhileRecordsFlow) {
  // What a listen finds retained is then what the publishers send.
  ozsync_fiber_info first = input(2);
  ASSERT_EQ(ozsync_notify_fiber(tx, SYNC_SHOWTIME, &first), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t)
    publishers.emplace_back([&done, t] {
      test::Endpoint own(("fiber-tx-" + std::to_string(t)).c_str());
      kivipc_handle ep = t == 0 ? nullptr : own.get();
      ozsync_fiber_info in = input(2);
      while (!done.load()) ozsync_notify_fiber(ep, SYNC_SHOWTIME, &in);
    });

  struct Guarded {
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0}, seen{0}, wrong{0};
    static void cb(sync_types type, void *record, void *ctx) {
      auto *g = static_cast<Guarded *>(ctx);
      if (g->stopped.load()) ++g->late;
      auto *r = static_cast<fiber_sync *>(record);
      if (type != sync_type_fiber || r->fiber_standard != 2 || r->common.sync_rate_us != 2)
        ++g->wrong;
      ++g->seen;
    }
  };
  int total = 0;
  for (int round = 0; round < 100; ++round) {
    Guarded g;
    fiber_sync local;
    ASSERT_EQ(ozsync_listen_fiber(rx, round % 2 ? &local : nullptr, Guarded::cb, &g), 0);
    while (round % 10 == 0 && g.seen.load() == 0) std::this_thread::yield();
    EXPECT_EQ(ozsync_listen_stop_fiber(rx), 0);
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

TEST_F(fiber, StandardNames) {
  const std::pair<int32_t, const char *> cases[] = {
      {0, "FIBER_UNKNOWN"}, {1, "FIBER_INVALID"},  {3, "FIBER_INVALID"},
      {4, "FIBER_AON"},     {5, "FIBER_GPON"},     {6, "FIBER_XGSPON"},
      {7, "FIBER_INVALID"}, {-1, "FIBER_INVALID"}, {INT32_MIN, "FIBER_INVALID"},
  };
  for (const auto &[value, text] : cases)
    EXPECT_STREQ(ozsync_fiber_standard2str(value), text) << value;
}

}  // namespace
