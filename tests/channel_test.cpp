// The shared listen sequence, stop sequence and event relay, through a test
// channel built from them exactly as the real channels are.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ozsync/channel.h"
#include "support.h"

namespace {

using test::error_messages;
using test::ring_lines;
using Strings = std::vector<std::string>;

// The name in this key is what the refusal line quotes when an endpoint listens twice: "only one
// ozsync_listen_test per endpoint (old A, new A)". Tests also use the key to ask whether a
// listener is still bound.
constinit ozsync_userdata_key test_key = {"ozsync_listen_test", 0, free};

// Used for listening and for publishing, and quoted at the start of the error line for a value
// that does not decode, so the expected text below must change along with it.
constexpr const char kState[] = "STATE_TEST_SYNC_STATE";

// Built on the ATA family for its string member.
constexpr ozsync::channel::Channel<ata_sync> kTest = {
    .word = "test",
    .state_key = kState,
    .key = &test_key,
    .type = sync_type_ata,
    .desc = &OZSYNC_STATES_ata_sync_struct,
    .relay_name = "test_state_changed",
    .getcfg = ata_sync_getcfg,
    .free = ata_sync_free,
    .register_cbdata = ata_sync_register_cbdata,
    .unregister = ata_sync_unregister,
    .listen_failed =
        [](const char *ep) { ozsync_log_err("test listen failed for endpoint %s", ep); },
    .start_listen =
        [](const char *ep) { ozsync_log("test start listen for endpoint %s", ep); },
    .stop_listen =
        [](const char *ep) { ozsync_log("test stop listen for endpoint %s", ep); },
    .sync_event =
        [](const ata_sync &r, const char *ep, const char *state) {
          // Tests compare this line word for word, for example "test sync event! receiver A, state
          // showtime, nr 2", so a change of wording here breaks them.
          ozsync_log("test sync event! receiver %s, state %s, nr %u", ep, state, r.nr);
        },
};

// A null buffer is allowed; records then land in the listener's own storage. The result is 0, -1
// when the endpoint already has a listener, or the registration's own error code.
int listen(kivipc_handle ep, ata_sync *buffer, test::Calls *calls) {
  return ozsync::channel::listen<kTest>(ep, buffer, test::Calls::callback, calls);
}
int stop(kivipc_handle ep) { return ozsync::channel::stop<kTest>(ep); }

// Listens and lets pass what an earlier test of this process left as the
// state's retained value.
int listen_now(kivipc_handle ep, ata_sync *buffer, test::Calls *calls) {
  // The result is saved first because the flush and take that follow must run either way. They
  // deliver and discard a retained record, so a test that counts callbacks afterwards starts from
  // zero.
  int r = listen(ep, buffer, calls);
  kivipc_flush();
  calls->take();
  return r;
}

// The rates are fixed at 10 and 20, which is why a test can expect sync_rate_ds to be 10 after any
// publish. The cast is needed only because the record's string member is not const.
int publish(kivipc_handle ep, ozsync_state state, uint32_t nr, const char *ifname) {
  ata_sync r = {{state, 10, 20}, nr, const_cast<char *>(ifname)};
  return ata_sync_setcfg(ep, kState, &r);
}

class Procedures : public test::LibraryTest {
 protected:
  // Both endpoints are stopped even if a test never listened on them or has stopped them already,
  // since a stop without a listener only unregisters. This has to happen before the members below
  // are destroyed, because a bound listener still points at the buffers and at calls.
  void TearDown() override {
    stop(a);
    stop(b);
    test::LibraryTest::TearDown();
  }
  test::Endpoint a{"A"}, b{"B"};
  test::Calls calls;
  // Buffers outlive the listeners, which the tear-down stops.
  ata_sync buffer{}, other_buffer{};
};

TEST_F(Procedures, ListenClearsTheBufferAndRelaysEveryRecord) {
  // The filler makes the zero check meaningful: without it, the already zeroed fixture buffer
  // would pass even if listen cleared nothing.
  memset(&buffer, 0xab, sizeof buffer);
  ASSERT_EQ(listen(a, &buffer, &calls), 0);
  ata_sync zero = {};
  EXPECT_EQ(memcmp(&buffer, &zero, sizeof buffer), 0);
  kivipc_flush();
  calls.take();
  ASSERT_FALSE(ring_lines().empty());
  // Only the first line is compared, because a retained record from an earlier test may have added
  // event lines after it. The ring is then cleared so that the full comparison at the end begins
  // with the first published record.
  EXPECT_EQ(ring_lines()[0], "test start listen for endpoint A");
  shringbuf_clear("ozsync");

  ASSERT_EQ(publish(b, SYNC_SHOWTIME, 2, "eth2"), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, sync_type_ata);
  EXPECT_EQ(got[0].record, &buffer);
  EXPECT_EQ(got[0].context, &calls);
  EXPECT_EQ(got[0].common.sync_state, SYNC_SHOWTIME);
  EXPECT_EQ(buffer.common.sync_rate_ds, 10u);
  EXPECT_EQ(buffer.nr, 2u);
  ASSERT_NE(buffer.ifname, nullptr);
  EXPECT_STREQ(buffer.ifname, "eth2");

  // The next record replaces the copy (and its string) in the same buffer.
  ASSERT_EQ(publish(b, SYNC_OFF, 3, "eth3"), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_STREQ(buffer.ifname, "eth3");

  EXPECT_EQ(stop(a), 0);
  // The stop releases strings inside the caller's own buffer and nulls the pointer, so a caller
  // must not keep using ifname after it.
  EXPECT_EQ(buffer.ifname, nullptr) << "strings released by the stop";
  EXPECT_EQ(ozsync_listen_get_userdata(a, &test_key), nullptr);
  EXPECT_EQ(ring_lines(),
            (Strings{"test sync event! receiver A, state showtime, nr 2",
                     "test sync event! receiver A, state off, nr 3",
                     "test stop listen for endpoint A"}));
  EXPECT_TRUE(error_messages().empty());

  // Nothing arrives after the stop.
  ASSERT_EQ(publish(b, SYNC_OFF, 4, "eth4"), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
}

TEST_F(Procedures, ASecondListenOnOneEndpointIsRefused) {
  ata_sync second;
  test::Calls other;
  ASSERT_EQ(listen_now(a, &buffer, &calls), 0);
  memset(&second, 0xab, sizeof second);
  // The buffer is cleared before the refusal, so a caller loses its contents even when listen
  // returns -1.
  EXPECT_EQ(listen(a, &second, &other), -1);
  ata_sync zero = {};
  EXPECT_EQ(memcmp(&second, &zero, sizeof second), 0) << "cleared anyway";
  EXPECT_EQ(error_messages(),
            (Strings{"only one ozsync_listen_test per endpoint (old A, new A)",
                     "test listen failed for endpoint A"}));

  // The refused call must not disturb the first listener: the record still reaches its buffer and
  // callback, and the second callback sees nothing.
  ASSERT_EQ(publish(b, SYNC_TRAINING, 0, ""), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_TRUE(other.take().empty());
  EXPECT_EQ(buffer.common.sync_state, SYNC_TRAINING);
}

TEST_F(Procedures, ListenersOnTwoEndpointsAreIndependent) {
  test::Calls cb;
  ASSERT_EQ(listen_now(a, &buffer, &calls), 0);
  ASSERT_EQ(listen_now(b, &other_buffer, &cb), 0);
  // The state is shared between endpoints, so one publish through A reaches the listeners on both
  // A and B. After A stops listening it can still publish, and B alone receives "y".
  ASSERT_EQ(publish(a, SYNC_SENSING, 1, "x"), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(cb.take().size(), 1u);
  EXPECT_EQ(stop(a), 0);
  ASSERT_EQ(publish(a, SYNC_OFF, 1, "y"), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
  EXPECT_EQ(cb.take().size(), 1u);
  EXPECT_STREQ(other_buffer.ifname, "y");
}

TEST_F(Procedures, WithoutABufferTheCallbackGetsTheListenersStorage) {
  ASSERT_EQ(listen_now(a, nullptr, &calls), 0);
  ASSERT_EQ(publish(b, SYNC_NO_SYNC, 1, "wan"), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  ozsync_listener *l = ozsync_listen_get_userdata(a, &test_key);
  ASSERT_NE(l, nullptr);
  // Without a caller's buffer the record pointer leads into the listener itself, so it is valid
  // only while that listener is bound.
  EXPECT_EQ(got[0].record, static_cast<void *>(l->storage));
  EXPECT_STREQ(static_cast<ata_sync *>(got[0].record)->ifname, "wan");
}

TEST_F(Procedures, AFailedRegistrationLeavesTheListenerBoundUntilTheStop) {
  // The injected -9 comes back from listen unchanged, yet the listener stays bound to the
  // endpoint. The next listen is therefore refused with -1, and only after a stop does listening
  // succeed again.
  kivtest_fail(KIVTEST_REGISTER, 1, -9, 0);
  EXPECT_EQ(listen(a, nullptr, &calls), -9);
  EXPECT_NE(ozsync_listen_get_userdata(a, &test_key), nullptr);
  EXPECT_EQ(listen(a, nullptr, &calls), -1);
  EXPECT_EQ(stop(a), 0);
  EXPECT_EQ(listen(a, nullptr, &calls), 0);
}

TEST_F(Procedures, StopWithoutListenOnlyUnregisters) {
  // The injected 5 shows that stop hands back the unregister result as it is. With no listener
  // bound it still logs its stop line and reports no error.
  kivtest_fail(KIVTEST_UNREGISTER, 1, 5, 0);
  EXPECT_EQ(stop(a), 5);
  EXPECT_EQ(ring_lines(), Strings{"test stop listen for endpoint A"});
  EXPECT_TRUE(error_messages().empty());
}

// A value that does not decode reaches the callback as defaults, and the
// codec says so: one error line naming the state and why, and the count of
// such values goes up. Bytes decoded outside a delivery give neither.
TEST_F(Procedures, UndecodableValuesArriveAsDefaultsAndAreReported) {
  using Bytes = std::string;
  // The bytes of a literal, its NULs included, without the final one.
  auto B = []<size_t N>(const char (&text)[N]) { return Bytes(text, N - 1); };
  const char *const as = "STATE_TEST_SYNC_STATE: a value of ";
  struct Case {
    Bytes bytes;
    const char *why;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x66"
  // directly followed by "common" would swallow the c. Each size also counts in the expected line,
  // so the first case must give "a value of 2 bytes" and the empty one "a value of 0 bytes".
  const Case cases[] = {
      {B("\xa1\x61"), "it is cut short"},
      {B("\x1c"), "it is not well-formed CBOR"},
      {B("\x01"), "it is not a map"},
      {B("\xbf\xff"), "it holds an indefinite-length item"},
      {B("\xa0\x00"), "bytes follow the record"},
      {B("\xa1\x01\x01"), "a key is not text"},
      {B("\xa2\x62nr\x01\x62nr\x02"), "a key comes twice in member nr"},
      {B("\xa1\x62nr\x20"), "an integer out of its range in member nr"},
      // What ordinary encoders write: a half float rate, a bignum.
      {B("\xa1\x66" "common" "\xa1\x6c" "sync_rate_ds" "\xf9\x3c\x00"),
       "a float, boolean or undefined in member sync_rate_ds"},
      {B("\xa1\x62nr\xc2\x41\x01"), "a tagged item in member nr"},
      {B("\xa1\x66ifname\x63" "a\0b"), "a string holding NUL in member ifname"},
      {Bytes(), "it is empty"},
  };
  ASSERT_EQ(listen_now(a, &buffer, &calls), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // A good record comes first in each round, so the defaults checked below must have been
    // written by the bad value and cannot be left over. The name "eth7" has to turn into a null
    // pointer.
    ASSERT_EQ(publish(b, SYNC_SHOWTIME, 7, "eth7"), 0);
    kivipc_flush();
    EXPECT_EQ(calls.take().size(), 1u);
    EXPECT_STREQ(buffer.ifname, "eth7");
    test::fresh();
    const unsigned long before = kivtest_undecodable();
    ASSERT_EQ(kivipc_state_set(b, kState, c.bytes.data(), c.bytes.size()), 0);
    kivipc_flush();
    EXPECT_EQ(calls.take().size(), 1u);
    EXPECT_EQ(buffer.common.sync_state, SYNC_UNKNOWN);
    EXPECT_EQ(buffer.nr, 0u);
    EXPECT_EQ(buffer.ifname, nullptr);
    EXPECT_EQ(kivtest_undecodable(), before + 1);
    EXPECT_EQ(error_messages(), Strings{as + std::to_string(c.bytes.size()) +
                                        " bytes does not decode as ata_sync: " + c.why});
  }

  test::fresh();
  // The count is read before a good delivery and compared after a direct decode, so one check
  // covers both: neither a valid record nor a failed decode outside a delivery may raise it.
  const unsigned long before = kivtest_undecodable();
  ASSERT_EQ(publish(b, SYNC_OFF, 1, "eth1"), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  const unsigned char garbage[] = {0xa1, 0x61};
  EXPECT_EQ(config_buf2struct(garbage, sizeof garbage, OZSYNC_STATES_struct,
                              OZSYNC_STATES_ata_sync_struct),
            nullptr);
  EXPECT_EQ(kivtest_undecodable(), before);
  EXPECT_TRUE(error_messages().empty());
}

TEST_F(Procedures, AFailedCopyStillCallsBackOnce) {
  ASSERT_EQ(listen_now(a, &buffer, &calls), 0);
  // Armed after listen_now, so that the failure hits the copy of the record published next and not
  // that of a retained one. The error line starts with the channel's relay_name.
  kivtest_fail(KIVTEST_COPY, 1, -ENOMEM, 0);
  ASSERT_EQ(publish(b, SYNC_SHOWTIME, 1, "eth1"), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(error_messages(), Strings{"test_state_changed: config_copymembers() failed"});
}

// Stop while the host delivers records on its own thread: once stop has
// returned no callback of that listener runs, and nothing reads a released
// listener or buffer (ASan, TSan).
TEST_F(Procedures, StopWhileRecordsFlow) {
  // Every record in flight, the retained one included, is the publisher's.
  publish(b, SYNC_SHOWTIME, 0, "flowing");
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (uint32_t i = 0; !done.load(); ++i) {
      publish(b, SYNC_SHOWTIME, i, "flowing");
      std::this_thread::sleep_for(test::kPublishPace);
    }
  });

  // Callbacks run on another thread while the test thread reads these fields, hence the atomics.
  // One object lives for a single round, so a callback after the stop would also touch a dead
  // context.
  struct Guarded {
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    std::atomic<int> seen{0};
    static void cb(sync_types, void *record, void *ctx) {
      auto *g = static_cast<Guarded *>(ctx);
      if (g->stopped.load()) ++g->late;
      ++g->seen;
      // Touch the record so that a released buffer would be seen.
      EXPECT_STREQ(static_cast<ata_sync *>(record)->ifname, "flowing");
    }
  };
  int total = 0;
  for (int round = 0; round < 200; ++round) {
    Guarded g;
    ata_sync mine;
    // Odd rounds use a caller's buffer and even rounds the listener's storage, so both ways of
    // holding the record meet a concurrent stop.
    ASSERT_EQ(ozsync::channel::listen<kTest>(a, round % 2 ? &mine : nullptr,
                                             Guarded::cb, &g),
              0);
    // Every tenth round waits for a callback before stopping, which guarantees that some records
    // are seen; the others stop at once, possibly in the middle of a delivery.
    if (round % 10 == 0) {
      EXPECT_TRUE(test::eventually([&] { return g.seen.load() > 0; }));
    }
    EXPECT_EQ(stop(a), 0);
    // Set only once stop has returned, so callbacks that ran during the stop are not counted as
    // late. The flush then gives any leftover delivery its chance to run before the check.
    g.stopped = true;
    kivipc_flush();
    EXPECT_EQ(g.late.load(), 0);
    total += g.seen.load();
  }
  // The publisher loops until it sees this flag, so it must be set before the join, or the join
  // would never return.
  done = true;
  publisher.join();
  // Guards against a run in which no record ever arrived and the checks for late callbacks proved
  // nothing.
  EXPECT_GT(total, 0);
}

}  // namespace
