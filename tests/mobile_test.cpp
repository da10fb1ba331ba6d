// The mobile channel: publication of version 1 input records, and listening
// through the one process-wide buffer and callback that every endpoint
// shares. What its publication shares with the other channels is tested in
// channel_contract_test.cpp.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records.h"
#include "support.h"

namespace {

using test::error_messages;
using test::fresh;
using test::ring_lines;
using Strings = std::vector<std::string>;

// The input record's layout, the same on every target, is pinned in
// layout_test.cpp.
using test::k2to32;
using test::mobile_input;

bool is_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// A callback that only counts, to tell a replaced callback from the last.
std::atomic<int> replaced_calls{0};
void replaced(sync_types, void *, void *) { ++replaced_calls; }

// Named by the channel word, as its tests are selected by it.
class mobile : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    replaced_calls = 0;
  }
  void TearDown() override {
    // The buffer and callback outlive every stop: leave none of this
    // fixture's behind for the next test.
    ozsync_listen_mobile(a, nullptr, nullptr, nullptr);
    ozsync_listen_stop_mobile(a);
    ozsync_listen_stop_mobile(b);
    test::LibraryTest::TearDown();
  }
  // Listens on ep and drops what a value retained from earlier publications
  // delivers at once.
  void listen(kivipc_handle ep, mobile_sync *buf, ozsync_listen_cb cb, test::Calls *ctx) {
    ASSERT_EQ(ozsync_listen_mobile(ep, buf, cb, ctx), 0);
    kivipc_flush();
    if (ctx) ctx->take();
    replaced_calls = 0;
    fresh();
  }
  test::Endpoint a{"mobile-a"}, b{"mobile-b"}, tx{"mobile-tx"};
  mobile_sync buffer;
  test::Calls calls;
};

TEST_F(mobile, PublishesTheInputWithRatesCutTo32Bits) {
  listen(a, &buffer, test::Calls::callback, &calls);
  ozsync_mobile_info in = mobile_input();
  memset(in.reserved, 0xff, sizeof in.reserved);
  in.rate_ds = k2to32 + 5;
  in.rate_us = UINT64_MAX - UINT32_MAX + 7;
  in.max_cnt = -1;
  EXPECT_EQ(ozsync_notify_mobile(tx, SYNC_SHOWTIME, &in), 0);
  kivipc_flush();

  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, sync_type_mobile);
  EXPECT_EQ(got[0].record, &buffer);
  EXPECT_EQ(got[0].context, &calls);
  EXPECT_EQ(buffer.common.sync_state, SYNC_SHOWTIME);
  EXPECT_EQ(buffer.common.sync_rate_ds, 5u);
  EXPECT_EQ(buffer.common.sync_rate_us, 7u);
  EXPECT_EQ(buffer.opmode, 2);
  EXPECT_EQ(buffer.rat, 7);
  EXPECT_EQ(buffer.dp_count, -1);
  EXPECT_EQ(ring_lines(), (Strings{"mobile sync notify! sender: mobile-tx, new state: showtime, "
                                   "opmode Net, max_cnt -1",
                                   "mobile sync event! state showtime ds 5 us 7 rat 4G LTE"}));
  EXPECT_TRUE(error_messages().empty());
}

// No consistency rule: any state, mode and technology is published.
TEST_F(mobile, EveryCombinationIsPublished) {
  listen(a, &buffer, test::Calls::callback, &calls);
  struct Case {
    ozsync_state state;
    int32_t opmode, rat;
    const char *notify, *event;
  };
  const Case cases[] = {
      {SYNC_SHOWTIME, 0, 0, "new state: showtime, opmode UNKNOWN",
       "state showtime ds 1 us 2 rat 2G GSM"},
      {SYNC_OFF, 4, 255, "new state: off, opmode INVALID", "state off ds 1 us 2 rat UNKNOWN"},
      {SYNC_TRAINING, -1, 14, "new state: training, opmode INVALID",
       "state training ds 1 us 2 rat INVALID"},
      {8, 3, -1, "new state: , opmode VLAN", "state  ds 1 us 2 rat INVALID"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.notify);
    fresh();
    ozsync_mobile_info in = mobile_input();
    in.opmode = c.opmode;
    in.rat = c.rat;
    EXPECT_EQ(ozsync_notify_mobile(tx, c.state, &in), 0);
    kivipc_flush();
    EXPECT_EQ(calls.take().size(), 1u);
    EXPECT_EQ(ring_lines(), (Strings{std::string("mobile sync notify! sender: mobile-tx, ") +
                                         c.notify + ", max_cnt 3",
                                     std::string("mobile sync event! ") + c.event}));
    EXPECT_TRUE(error_messages().empty());
  }
}

// Only version 1 is accepted; anything else is dropped without a line and
// without making an endpoint.
TEST_F(mobile, OtherVersionsAreDroppedSilently) {
  for (int32_t version : {0, 2, -1, INT32_MAX}) {
    for (kivipc_handle ep : {static_cast<kivipc_handle>(nullptr), tx.get()}) {
      SCOPED_TRACE(testing::Message() << version << (ep ? " caller's" : " transient"));
      fresh();
      ozsync_mobile_info in = mobile_input(version);
      EXPECT_EQ(ozsync_notify_mobile(ep, SYNC_OFF, &in), -1);
      EXPECT_TRUE(ring_lines().empty());
      EXPECT_TRUE(test::captured_lines().empty());
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
      EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), 0u);
    }
  }
}

// The last listen decides buffer and callback for every registration; each
// registration keeps its own context.
TEST_F(mobile, TheLastListenDecidesBufferAndCallbackForAllEndpoints) {
  mobile_sync first, second;
  test::Calls calls_b;
  ASSERT_EQ(ozsync_listen_mobile(a, &first, replaced, &calls), 0);
  EXPECT_EQ(ring_lines().front(), "listen_mobile for endpoint mobile-a");
  // Callers serialise a listen with the deliveries into its buffer.
  kivipc_flush();
  listen(b, &second, test::Calls::callback, &calls_b);
  calls.take();
  memset(&first, 0xab, sizeof first);

  ozsync_mobile_info in = mobile_input();
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_TRAINING, &in), 0);
  kivipc_flush();
  EXPECT_EQ(replaced_calls.load(), 0);
  for (test::Calls *c : {&calls, &calls_b}) {
    auto got = c->take();
    ASSERT_EQ(got.size(), 1u) << "one through each endpoint";
    EXPECT_EQ(got[0].type, sync_type_mobile);
    EXPECT_EQ(got[0].record, &second);
    EXPECT_EQ(got[0].context, c);
  }
  EXPECT_EQ(second.common.sync_state, SYNC_TRAINING);
  EXPECT_EQ(second.dp_count, 3);
  unsigned char marks[sizeof first];
  memset(marks, 0xab, sizeof marks);
  EXPECT_EQ(memcmp(&first, marks, sizeof first), 0) << "the first buffer is left alone";
}

// A listen whose registration fails still replaces buffer and callback and
// clears the buffer (read here where no registration can write it).
TEST_F(mobile, AFailedListenStillReplacesBufferAndCallback) {
  mobile_sync second;
  test::Calls unused;
  listen(a, &buffer, replaced, &calls);
  memset(&second, 0xab, sizeof second);
  kivtest_fail(KIVTEST_REGISTER, 1, -9, 0);
  EXPECT_EQ(ozsync_listen_mobile(b, &second, test::Calls::callback, &unused), -9);
  EXPECT_TRUE(is_zero(&second, sizeof second));
  EXPECT_TRUE(error_messages().empty()) << "no line of the channel's own";

  ozsync_mobile_info in = mobile_input();
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_NO_SYNC, &in), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record, &second);
  EXPECT_EQ(replaced_calls.load(), 0);
  EXPECT_TRUE(unused.take().empty());
}

// Without a buffer the callback gets the record decoded for that arrival.
TEST_F(mobile, WithoutABufferTheCallbackGetsTheDecodedRecord) {
  listen(a, nullptr, test::Calls::callback, &calls);
  ozsync_mobile_info in = mobile_input();
  in.rate_ds = 11;
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_OFF, &in), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].record, nullptr);
  EXPECT_NE(got[0].record, &buffer);
  EXPECT_EQ(got[0].common.sync_state, SYNC_OFF);
  EXPECT_EQ(got[0].common.sync_rate_ds, 11u);
}

// Nothing is refused: both listens register with the state service, which
// keeps one registration per endpoint and state.
TEST_F(mobile, ListeningTwiceOnOneEndpointRegistersTwice) {
  test::Calls second;
  EXPECT_EQ(ozsync_listen_mobile(a, &buffer, test::Calls::callback, &calls), 0);
  kivipc_flush();  // a listen clears the buffer that deliveries write
  EXPECT_EQ(ozsync_listen_mobile(a, &buffer, test::Calls::callback, &second), 0);
  EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 2u);
  EXPECT_TRUE(error_messages().empty());
  kivipc_flush();
  calls.take();
  second.take();

  ozsync_mobile_info in = mobile_input();
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_OFF, &in), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
  EXPECT_EQ(second.take().size(), 1u);
}

TEST_F(mobile, AFailedCopyIsReportedAndStillCalledBackWithTheBuffer) {
  listen(a, &buffer, test::Calls::callback, &calls);
  kivtest_fail(KIVTEST_COPY, 1, -ENOMEM, 0);
  ozsync_mobile_info in = mobile_input();
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_OFF, &in), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record, &buffer);
  EXPECT_EQ(error_messages(), Strings{"mobile_state_changed: config_copymembers() failed"});
}

// Stop removes "mobile_glob" first, ignoring its result, then the state key,
// whose result it returns; it needs no earlier listen.
TEST_F(mobile, StopUnregistersBothStateNames) {
  struct Case {
    unsigned failing;  // which unregistration fails with 7
    int result;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failing);
    fresh();
    if (c.failing) kivtest_fail(KIVTEST_UNREGISTER, c.failing, 7, 0);
    EXPECT_EQ(ozsync_listen_stop_mobile(a), c.result);
    EXPECT_EQ(kivtest_calls(KIVTEST_UNREGISTER), 2u);
    EXPECT_EQ(ring_lines(), Strings{"listen_stop_mobile for endpoint mobile-a"});
    EXPECT_TRUE(error_messages().empty());
  }

  // A notifier under "mobile_glob" is gone after the stop.
  static std::atomic<int> glob_calls{0};
  auto notifier = [](kivipc_handle, const char *, const void *, size_t, void *) {
    ++glob_calls;
    return 0;
  };
  ASSERT_EQ(kivipc_state_register_notifier(a, "mobile_glob", notifier, nullptr), 0);
  listen(a, &buffer, test::Calls::callback, &calls);
  glob_calls = 0;
  EXPECT_EQ(ozsync_listen_stop_mobile(a), 0);
  ASSERT_EQ(kivipc_state_set(tx, "mobile_glob", "x", 1), 0);
  ozsync_mobile_info in = mobile_input();
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_OFF, &in), 0);
  kivipc_flush();
  EXPECT_EQ(glob_calls.load(), 0);
  EXPECT_TRUE(calls.take().empty());
}

// A stop whose state-key unregistration is refused keeps the process-wide
// buffer and callback as they were, since that registration may still
// deliver into them; one that succeeds takes the buffer away.
TEST_F(mobile, ARefusedStopKeepsTheListenerState) {
  listen(a, &buffer, test::Calls::callback, &calls);
  ozsync_mobile_info in = mobile_input();
  kivtest_fail(KIVTEST_UNREGISTER, 2, -EIO, 0);
  EXPECT_EQ(ozsync_listen_stop_mobile(a), -EIO);
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_TRAINING, &in), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record, &buffer);
  EXPECT_EQ(buffer.common.sync_state, SYNC_TRAINING);
  EXPECT_EQ(ozsync_listen_stop_mobile(a), 0);
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_OFF, &in), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
}

// Stop while several threads publish, one through transient endpoints: once
// stop has returned no callback of that registration runs, and nothing
// touches a released record or buffer (ASan, TSan).
TEST_F(mobile, StopWhileRecordsFlow) {
  // What a listen finds retained is then what the publishers send.
  ozsync_mobile_info first = mobile_input();
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_SHOWTIME, &first), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t)
    publishers.emplace_back([&done, t] {
      test::Endpoint own(("mobile-tx-" + std::to_string(t)).c_str());
      kivipc_handle ep = t == 0 ? nullptr : own.get();
      ozsync_mobile_info in = mobile_input();
      while (!done.load()) {
        ozsync_notify_mobile(ep, SYNC_SHOWTIME, &in);
        std::this_thread::sleep_for(test::kPublishPace);
      }
    });

  struct Guarded {
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0}, seen{0}, wrong{0};
    static void cb(sync_types type, void *record, void *ctx) {
      auto *g = static_cast<Guarded *>(ctx);
      if (g->stopped.load()) ++g->late;
      auto *r = static_cast<mobile_sync *>(record);
      if (type != sync_type_mobile || r->rat != 7 || r->dp_count != 3) ++g->wrong;
      ++g->seen;
    }
  };
  int total = 0;
  for (int round = 0; round < 100; ++round) {
    Guarded g;
    mobile_sync local;
    ASSERT_EQ(ozsync_listen_mobile(a, round % 2 ? &local : nullptr, Guarded::cb, &g), 0);
    if (round % 10 == 0) {
      EXPECT_TRUE(test::eventually([&] { return g.seen.load() > 0; }));
    }
    EXPECT_EQ(ozsync_listen_stop_mobile(a), 0);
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

// Records keep flowing through three endpoints while each in turn listens
// with a new buffer (the one it replaces is released at once), listens again
// on the buffer that deliveries are writing, and every other round stops
// and releases its buffer. No listen clears a buffer while a delivery writes
// it, no delivery touches a buffer once the listen that replaced it or the
// stop of its endpoint has returned (TSan, ASan), every callback sees a
// whole record, and the endpoints still listening keep receiving.
TEST_F(mobile, ListensAndStopsOnSeveralEndpointsWhileRecordsFlow) {
  ozsync_mobile_info first = mobile_input();
  ASSERT_EQ(ozsync_notify_mobile(tx, SYNC_SHOWTIME, &first), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 2; ++t)
    publishers.emplace_back([&done, t] {
      test::Endpoint own(("mobile-flow-" + std::to_string(t)).c_str());
      ozsync_mobile_info in = mobile_input();
      while (!done.load()) {
        ozsync_notify_mobile(own, SYNC_SHOWTIME, &in);
        std::this_thread::sleep_for(test::kPublishPace);
      }
    });

  struct Counted {
    std::atomic<int> seen{0}, wrong{0};
    static void cb(sync_types type, void *record, void *ctx) {
      auto *c = static_cast<Counted *>(ctx);
      const auto *r = static_cast<const mobile_sync *>(record);
      if (type != sync_type_mobile || r->common.sync_state != SYNC_SHOWTIME ||
          r->rat != 7 || r->dp_count != 3)
        ++c->wrong;
      ++c->seen;
    }
    bool more(int n) {
      const int at = seen.load();
      return test::eventually([&] { return seen.load() >= at + n; });
    }
  };
  test::Endpoint third{"mobile-c"};
  kivipc_handle eps[] = {a, b, third};
  Counted counted[3];
  std::unique_ptr<mobile_sync> buffers[3];
  bool listening[3] = {};

  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const int i = round % 3;
    // No ASSERT here: the publishers must still be stopped and joined.
    auto fresh_buffer = std::make_unique<mobile_sync>();
    EXPECT_EQ(ozsync_listen_mobile(eps[i], fresh_buffer.get(), Counted::cb, &counted[i]), 0);
    buffers[i] = std::move(fresh_buffer);
    listening[i] = true;
    EXPECT_TRUE(counted[i].more(2));
    EXPECT_EQ(ozsync_listen_mobile(eps[i], buffers[i].get(), Counted::cb, &counted[i]), 0);
    EXPECT_TRUE(counted[i].more(2));
    if (round % 2) {
      EXPECT_EQ(ozsync_listen_stop_mobile(eps[i]), 0);
      listening[i] = false;
      buffers[i].reset();
      for (int j = 0; j < 3; ++j) {
        if (listening[j]) {
          EXPECT_TRUE(counted[j].more(2)) << "endpoint " << j;
        }
      }
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ozsync_listen_stop_mobile(eps[i]), 0);
  done = true;
  for (auto &t : publishers) t.join();
  for (const Counted &c : counted) EXPECT_EQ(c.wrong.load(), 0);
}

TEST_F(mobile, OperatingModeNames) {
  const std::pair<int32_t, const char *> cases[] = {
      {0, "UNKNOWN"}, {1, "Serial"},   {2, "Net"},       {3, "VLAN"},
      {4, "INVALID"}, {-1, "INVALID"}, {255, "INVALID"}, {INT32_MIN, "INVALID"},
  };
  for (const auto &[value, text] : cases)
    EXPECT_STREQ(ozsync_mobile_opmode2str(value), text) << value;
}

// Each named value's name is the header's, and header_names_test.cpp holds
// every constant to it; here, the values around them, which have none.
TEST_F(mobile, RadioAccessTechnologyNames) {
  for (int32_t value : {14, 254, 256, -1, -255, INT32_MIN, INT32_MAX})
    EXPECT_STREQ(ozsync_mobile_rat2str(value), "INVALID") << value;
}

}  // namespace
