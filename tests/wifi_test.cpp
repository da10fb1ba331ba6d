// Wi-Fi channel: the versioned input record, the interface name's copy,
// transient endpoints, and listeners fed by the channel's own publications.
//
// The host keeps the last value of a state and hands it to every new
// registration; CTest runs each case in a process of its own, so no case
// sees another's publications.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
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

// The input record is public: it has the members of wifi_sync in the same
// order and at the same places, version standing where the state is.
static_assert(sizeof(ozsync_wifi_info) == (sizeof(void *) == 4 ? 28 : 56));
static_assert(offsetof(ozsync_wifi_info, version) == 0);
static_assert(offsetof(ozsync_wifi_info, ifname) ==
              (sizeof(void *) == 4 ? 24 : 48));
static_assert(sizeof(ozsync_wifi_info) == sizeof(wifi_sync));
static_assert(offsetof(ozsync_wifi_info, rate_ds) ==
              offsetof(common_sync, sync_rate_ds));
static_assert(offsetof(ozsync_wifi_info, rate_us) ==
              offsetof(common_sync, sync_rate_us));
static_assert(offsetof(ozsync_wifi_info, rate_ds_avg) ==
              offsetof(wifi_sync, rate_ds_avg));
static_assert(offsetof(ozsync_wifi_info, rate_us_avg) ==
              offsetof(wifi_sync, rate_us_avg));
static_assert(offsetof(ozsync_wifi_info, quality) ==
              offsetof(wifi_sync, quality));
static_assert(offsetof(ozsync_wifi_info, ifname) ==
              offsetof(wifi_sync, ifname));

const std::string kTransient = "ozsync_wifi_" + std::to_string(getpid());

ozsync_wifi_info input(const char *ifname, int32_t version = 1) {
  return {version, 1000, 200, 10, 20, -3, ifname};
}

class wifi : public test::LibraryTest {
 protected:
  void TearDown() override {
    ozsync_listen_stop_wifi(lis);
    test::LibraryTest::TearDown();
  }
  // Listens on lis into buffer, then starts the logs afresh.
  void listen() {
    ASSERT_EQ(ozsync_listen_wifi(lis, &buffer, test::Calls::callback, &calls), 0);
    kivipc_flush();
    shringbuf_clear("ozsync");
  }
  // Leaves the counters of host calls at zero, the fault plan empty and the
  // logs empty.
  static void restart() {
    kivipc_flush();
    kivtest_reset();
    kivtest_capture(1);
    shringbuf_clear("ozsync");
  }
  // How many allocations making a default record takes.
  static unsigned long record_allocs() {
    unsigned long before = kivtest_calls(KIVTEST_ALLOC);
    wifi_sync_free(wifi_sync_getcfg());
    return kivtest_calls(KIVTEST_ALLOC) - before;
  }

  test::Endpoint pub{"wifi-pub"}, lis{"wifi-lis"};
  wifi_sync buffer{};
  test::Calls calls;
};

TEST_F(wifi, PublishesTheInputAsItIs) {
  struct Case {
    ozsync_state state;
    ozsync_wifi_info in;
    const char *line;
  };
  const Case cases[] = {
      {SYNC_SHOWTIME, input("wlan0"),
       "wifi sync notify! sender wifi-pub, state showtime, ds 1000, us 200, "
       "avg ds 10, avg us 20, ifname: wlan0"},
      // An empty name is published empty and logged as "(nul)".
      {SYNC_OFF, {1, 0, 0, 0, 0, 0, ""},
       "wifi sync notify! sender wifi-pub, state off, ds 0, us 0, avg ds 0, "
       "avg us 0, ifname: (nul)"},
      // No state is refused; one without a name is logged with an empty one.
      {8, {1, 4294967295, 4294967295, 4294967295, 4294967295, INT32_MIN, "w"},
       "wifi sync notify! sender wifi-pub, state , ds 4294967295, "
       "us 4294967295, avg ds 4294967295, avg us 4294967295, ifname: w"},
      {-1, {1, 1, 2, 3, 4, INT32_MAX, "wlan1"},
       "wifi sync notify! sender wifi-pub, state , ds 1, us 2, avg ds 3, "
       "avg us 4, ifname: wlan1"},
  };
  listen();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // The channel must publish a copy: the caller's string is not the
    // library's to keep or free (ASan catches a free of it).
    std::string caller = c.in.ifname;
    ozsync_wifi_info in = c.in;
    in.ifname = caller.c_str();
    EXPECT_EQ(ozsync_notify_wifi(pub, c.state, &in), 0);
    caller.assign("changed by the caller");
    kivipc_flush();

    auto got = calls.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, sync_type_wifi);
    EXPECT_EQ(got[0].record, &buffer);
    EXPECT_EQ(buffer.common.sync_state, c.state);
    EXPECT_EQ(buffer.common.sync_rate_ds, c.in.rate_ds);
    EXPECT_EQ(buffer.common.sync_rate_us, c.in.rate_us);
    EXPECT_EQ(buffer.rate_ds_avg, c.in.rate_ds_avg);
    EXPECT_EQ(buffer.rate_us_avg, c.in.rate_us_avg);
    EXPECT_EQ(buffer.quality, c.in.quality);
    ASSERT_NE(buffer.ifname, nullptr);
    EXPECT_STREQ(buffer.ifname, c.in.ifname);

    EXPECT_EQ(ring_lines(),
              (Strings{c.line, std::string("wifi sync event! receiver: wifi-lis, state ") +
                                   ozsync_state2str(c.state)}));
    EXPECT_TRUE(error_messages().empty());
    shringbuf_clear("ozsync");
  }
}

// Only version 1 is read; any other is refused before anything happens.
TEST_F(wifi, OtherVersionsAreRefusedQuietly) {
  for (int32_t version : {0, 2, -1, INT32_MIN, INT32_MAX}) {
    for (kivipc_handle ep : {pub.get(), static_cast<kivipc_handle>(nullptr)}) {
      SCOPED_TRACE(version);
      restart();
      ozsync_wifi_info in = input("wlan0", version);
      EXPECT_EQ(ozsync_notify_wifi(ep, SYNC_SHOWTIME, &in), -1);
      EXPECT_TRUE(ring_lines().empty());
      EXPECT_TRUE(test::captured_lines().empty());
      EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), 0u);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
    }
  }
}

// With a null endpoint one is made for the call and destroyed on every path;
// with the caller's own, kivipc_destroy() is called with null.
TEST_F(wifi, EveryPathDestroysWhatItMade) {
  enum Fault { kNone, kCreate, kEncode, kStateSet, kRecord };
  struct Case {
    const char *what;
    bool own_endpoint;
    Fault fault;
    const char *ifname;
    bool have_info;
    int result;
    unsigned long creates, destroys, sets;
    Strings lines, errors;
  };
  const std::string sent =
      "wifi sync notify! sender " + kTransient +
      ", state training, ds 1000, us 200, avg ds 10, avg us 20, ifname: wlan0";
  const std::string sent_own =
      "wifi sync notify! sender wifi-pub, state training, ds 1000, us 200, "
      "avg ds 10, avg us 20, ifname: wlan0";
  const Case cases[] = {
      {"published", false, kNone, "wlan0", true, 0, 1, 1, 1, {sent}, {}},
      {"own endpoint", true, kNone, "wlan0", true, 0, 0, 1, 1, {sent_own}, {}},
      {"no endpoint can be made", false, kCreate, "wlan0", true, -1, 1, 1, 0, {}, {}},
      {"cannot be encoded", false, kEncode, "wlan0", true, -1, 1, 1, 0, {sent}, {}},
      {"the host refuses", false, kStateSet, "wlan0", true, -EIO, 1, 1, 1, {sent}, {}},
      {"no record", false, kRecord, "wlan0", true, -1, 0, 0, 0,
       {"wifi sync notify failed: no record"},
       {"wifi sync notify failed: no record"}},
      {"no interface name", false, kNone, nullptr, true, -1, 0, 0, 0,
       {"wifi sync notify failed: no interface name"},
       {"wifi sync notify failed: no interface name"}},
      {"no input record", false, kNone, "wlan0", false, -1, 0, 0, 0,
       {"wifi sync notify failed: no input record"},
       {"wifi sync notify failed: no input record"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    switch (c.fault) {
      case kNone: break;
      case kCreate: kivtest_fail(KIVTEST_CREATE, 1, 0, 0); break;
      case kEncode: kivtest_fail(KIVTEST_ENCODE, 1, -ENOSPC, 0); break;
      case kStateSet: kivtest_fail(KIVTEST_STATE_SET, 1, -EIO, 0); break;
      case kRecord: kivtest_fail(KIVTEST_ALLOC, 1, 0, 0); break;
    }
    ozsync_wifi_info in = input(c.ifname);
    EXPECT_EQ(ozsync_notify_wifi(c.own_endpoint ? pub.get() : nullptr,
                                 SYNC_TRAINING, c.have_info ? &in : nullptr),
              c.result);
    EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), c.creates);
    EXPECT_EQ(kivtest_calls(KIVTEST_DESTROY), c.destroys);
    EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), c.sets);
    EXPECT_EQ(ring_lines(), c.lines);
    EXPECT_EQ(error_messages(), c.errors);
  }
}

// A name that cannot be copied is published as null; the line still shows
// the publisher's.
TEST_F(wifi, ANameThatCannotBeCopiedIsPublishedAsNull) {
  listen();
  restart();
  kivtest_fail(KIVTEST_ALLOC, record_allocs() + 1, 0, 0);
  ozsync_wifi_info in = input("wlan0");
  EXPECT_EQ(ozsync_notify_wifi(pub, SYNC_SHOWTIME, &in), 0);
  kivipc_flush();
  ASSERT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(buffer.ifname, nullptr);
  EXPECT_EQ(buffer.quality, -3);
  EXPECT_EQ(ring_lines().front(),
            "wifi sync notify! sender wifi-pub, state showtime, ds 1000, "
            "us 200, avg ds 10, avg us 20, ifname: wlan0");
}

TEST_F(wifi, ListenerLifecycle) {
  memset(&buffer, 0xab, sizeof buffer);
  ASSERT_EQ(ozsync_listen_wifi(lis, &buffer, test::Calls::callback, &calls), 0);
  wifi_sync zero = {};
  EXPECT_EQ(memcmp(&buffer, &zero, sizeof buffer), 0) << "cleared by listen";

  // A second listener on the endpoint is refused, its buffer cleared too.
  wifi_sync second;
  memset(&second, 0xab, sizeof second);
  test::Calls other;
  EXPECT_EQ(ozsync_listen_wifi(lis, &second, test::Calls::callback, &other), -1);
  EXPECT_EQ(memcmp(&second, &zero, sizeof second), 0);

  ozsync_wifi_info in = input("wlan0");
  ASSERT_EQ(ozsync_notify_wifi(pub, SYNC_SHOWTIME, &in), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_TRUE(other.take().empty());
  EXPECT_STREQ(buffer.ifname, "wlan0");

  // The stop releases the name the buffer holds; nothing arrives afterwards.
  EXPECT_EQ(ozsync_listen_stop_wifi(lis), 0);
  EXPECT_EQ(buffer.ifname, nullptr);
  ASSERT_EQ(ozsync_notify_wifi(pub, SYNC_OFF, &in), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());

  // Stopping again finds nothing and still unregisters.
  EXPECT_EQ(ozsync_listen_stop_wifi(lis), 0);

  EXPECT_EQ(ring_lines(),
            (Strings{"wifi start listen for endpoint wifi-lis",
                     "only one ozsync_listen_wifi per endpoint (old wifi-lis, "
                     "new wifi-lis)",
                     "wifi listen failed for endpoint wifi-lis",
                     "wifi sync notify! sender wifi-pub, state showtime, ds "
                     "1000, us 200, avg ds 10, avg us 20, ifname: wlan0",
                     "wifi sync event! receiver: wifi-lis, state showtime",
                     "wifi stop listen for endpoint wifi-lis",
                     "wifi sync notify! sender wifi-pub, state off, ds 1000, "
                     "us 200, avg ds 10, avg us 20, ifname: wlan0",
                     "wifi stop listen for endpoint wifi-lis"}));
  EXPECT_EQ(error_messages(),
            (Strings{"only one ozsync_listen_wifi per endpoint (old wifi-lis, "
                     "new wifi-lis)",
                     "wifi listen failed for endpoint wifi-lis"}));
}

// Without a buffer the record lands in the listener's own storage, which
// the Wi-Fi record fills exactly; its name is released by the stop (LSan).
TEST_F(wifi, WithoutABufferTheCallbackGetsTheListenersStorage) {
  ASSERT_EQ(ozsync_listen_wifi(lis, nullptr, test::Calls::callback, &calls), 0);
  ozsync_wifi_info in = input("wlan7");
  ASSERT_EQ(ozsync_notify_wifi(nullptr, SYNC_NO_SYNC, &in), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, sync_type_wifi);
  EXPECT_NE(got[0].record, nullptr);
  EXPECT_EQ(got[0].common.sync_state, SYNC_NO_SYNC);
  auto *r = static_cast<wifi_sync *>(got[0].record);
  EXPECT_STREQ(r->ifname, "wlan7");
  EXPECT_EQ(r->quality, -3);
  EXPECT_EQ(ozsync_listen_stop_wifi(lis), 0);
}

// Stop while publishers on several threads keep records coming: once it has
// returned nothing reaches the callback, and the buffer's name is gone.
TEST_F(wifi, StopWhileRecordsFlow) {
  struct Seen {
    std::atomic<int> n{0};
    static void callback(sync_types, void *record, void *context) {
      auto *r = static_cast<wifi_sync *>(record);
      // Reads the name the relay just copied: a stop that released it
      // under a running relay is a use after free.
      if (r->ifname && strncmp(r->ifname, "wlan", 4) == 0)
        ++static_cast<Seen *>(context)->n;
    }
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> publishers;
  for (int i = 0; i < 4; ++i)
    publishers.emplace_back([&done, i] {
      std::string name = "wlan" + std::to_string(i);
      ozsync_wifi_info in = input(name.c_str());
      test::Endpoint ep(("wifi-pub-" + std::to_string(i)).c_str());
      // Every other thread publishes through transient endpoints.
      kivipc_handle sender = i % 2 ? ep.get() : nullptr;
      // Each waits for its record's delivery, so that no backlog builds up
      // in front of a new listener's first record.
      while (!done.load()) {
        ozsync_notify_wifi(sender, SYNC_SHOWTIME, &in);
        kivipc_flush();
      }
    });
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Seen seen;
    // No ASSERT here: the publishers must still be stopped and joined.
    int listened = ozsync_listen_wifi(lis, &buffer, Seen::callback, &seen);
    EXPECT_EQ(listened, 0);
    if (listened != 0) break;
    for (int i = 0; i < 5000 && seen.n < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(seen.n, 3);
    EXPECT_EQ(ozsync_listen_stop_wifi(lis), 0);
    EXPECT_EQ(buffer.ifname, nullptr);
    int after = seen.n;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(seen.n, after);
  }
  done = true;
  for (auto &t : publishers) t.join();
}

}  // namespace
