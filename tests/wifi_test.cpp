// Wi-Fi channel's own rules: the versioned input record and the interface
// name's copy, read back through a listener. What it shares with the other
// channels is tested in channel_contract_test.cpp.
//
// The host keeps the last value of a state and hands it to every new
// registration; CTest runs each case in a process of its own, so no case
// sees another's publications.
#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "support.h"

namespace {

using test::error_messages;
using test::fresh;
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

    ASSERT_EQ(calls.take().size(), 1u);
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

// Another version is a layout the channel cannot read: refused quietly. A
// record without an interface name is refused with one line. Either before
// any endpoint is made.
TEST_F(wifi, InputItCannotReadIsRefusedBeforeAnythingIsMade) {
  struct Case {
    int32_t version;
    const char *ifname;
    Strings errors;
  };
  const Case cases[] = {
      {0, "wlan0", {}},
      {2, "wlan0", {}},
      {-1, "wlan0", {}},
      {INT32_MIN, "wlan0", {}},
      {INT32_MAX, "wlan0", {}},
      {1, nullptr, {"wifi sync notify failed: no interface name"}},
  };
  for (const Case &c : cases) {
    for (kivipc_handle ep : {pub.get(), static_cast<kivipc_handle>(nullptr)}) {
      SCOPED_TRACE(testing::Message() << c.version << (ep ? " caller's" : " transient"));
      fresh();
      ozsync_wifi_info in = input(c.ifname, c.version);
      EXPECT_EQ(ozsync_notify_wifi(ep, SYNC_SHOWTIME, &in), -1);
      EXPECT_EQ(ring_lines(), c.errors);
      EXPECT_EQ(error_messages(), c.errors);
      EXPECT_EQ(test::captured_lines().size(), c.errors.size()) << "no bug report";
      EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), 0u);
      EXPECT_EQ(kivtest_calls(KIVTEST_DESTROY), 0u);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
    }
  }
}

// A name that cannot be copied is published as null; the line still shows
// the publisher's.
TEST_F(wifi, ANameThatCannotBeCopiedIsPublishedAsNull) {
  listen();
  fresh();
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

}  // namespace
