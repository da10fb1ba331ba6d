// What every channel promises alike, tested once over a table of channels:
// listening on an endpoint (cable, Wi-Fi, DSL, fiber, mesh WAN and ATA ports
// 0..3), and publishing (every channel, mobile included): results, missing
// input, and transient endpoints for the channels that make them. Each
// channel's own rules and values stay in its own test file.
//
// The host keeps the last value of a state and hands it to every new
// registration; CTest runs each case in a process of its own, so no case
// sees another's publications.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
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

// A trace line that names the sender: the text around its name.
struct Line {
  std::string head, tail;
  std::string with(const std::string &sender) const { return head + sender + tail; }
};

// One channel as its tests see it. The lines name the endpoints "pub" (the
// publisher) and "lis" (the listener).
struct Channel {
  std::string name;  // the test's name: the channel word, ATA's with its port
  std::string word;  // the tag of its transient endpoints
  sync_types type;
  size_t size;
  const config_struct_desc *const *desc;

  // Publishes a valid input in the given state; its rates as received, and
  // its trace line in showtime.
  std::function<int(kivipc_handle, ozsync_state)> notify;
  unsigned long ds, us;
  Line sent;
  // Makes an endpoint of its own for a publisher that gives none.
  bool transient;
  // Publishes with the one input it needs left out; none for mesh WAN.
  std::function<int(kivipc_handle)> notify_missing;
  std::string missing, no_record;
  // Publishes an input it refuses only once the sender is known; none for
  // most channels.
  std::function<int(kivipc_handle)> notify_refused;
  int refused;
  Line refusal;

  // Listening; none for mobile, whose listen binds nothing to the endpoint.
  std::function<int(kivipc_handle, void *, ozsync_listen_cb, void *)> listen;
  std::function<int(kivipc_handle)> stop;
  unsigned listener_alloc;  // which allocation of a listen is the listener's
  std::string start, stopped, failed, only_one, event, copy_failed;
};

ozsync_wifi_info wifi_input(const char *ifname) { return {1, 1000, 200, 10, 20, -3, ifname}; }

using test::dsl_input;
using test::fiber_input;
using test::mobile_input;

Channel cable() {
  return {
      .name = "cable",
      .word = "cable",
      .type = sync_type_cable,
      .size = sizeof(cable_sync),
      .desc = &OZSYNC_STATES_cable_sync_struct,
      .notify = [](kivipc_handle ep,
                   ozsync_state s) { return ozsync_notify_cable(ep, s, 800, 200, 150, "up"); },
      .ds = 800,
      .us = 200,
      .sent = {"cable sync notify! sender ",
               ", state showtime, ds 800, us 200, pktlen 150, initstate up"},
      .transient = false,
      .notify_missing =
          [](kivipc_handle ep) { return ozsync_notify_cable(ep, SYNC_OFF, 1, 2, 3, nullptr); },
      .missing = "cable sync notify failed: no initialisation state",
      .no_record = "cable sync notify failed: no record",
      .notify_refused = {},
      .refused = 0,
      .refusal = {},
      .listen =
          [](kivipc_handle ep, void *b, ozsync_listen_cb cb, void *ctx) {
            return ozsync_listen_cable(ep, static_cast<cable_sync *>(b), cb, ctx);
          },
      .stop = ozsync_listen_stop_cable,
      .listener_alloc = 1,
      .start = "cable start listen for endpoint lis",
      .stopped = "cable stop listen for endpoint lis",
      .failed = "cable listen failed for endpoint lis",
      .only_one = "only one ozsync_listen_cable per endpoint (old lis, new lis)",
      .event = "cable sync event! receiver lis, state showtime",
      .copy_failed = "cable_state_changed: config_copymembers() failed",
  };
}

Channel wifi() {
  return {
      .name = "wifi",
      .word = "wifi",
      .type = sync_type_wifi,
      .size = sizeof(wifi_sync),
      .desc = &OZSYNC_STATES_wifi_sync_struct,
      .notify =
          [](kivipc_handle ep, ozsync_state s) {
            ozsync_wifi_info in = wifi_input("wlan0");
            return ozsync_notify_wifi(ep, s, &in);
          },
      .ds = 1000,
      .us = 200,
      .sent = {"wifi sync notify! sender ",
               ", state showtime, ds 1000, us 200, avg ds 10, avg us 20, ifname: wlan0"},
      .transient = true,
      .notify_missing = [](kivipc_handle ep) { return ozsync_notify_wifi(ep, SYNC_OFF, nullptr); },
      .missing = "wifi sync notify failed: no input record",
      .no_record = "wifi sync notify failed: no record",
      .notify_refused = {},
      .refused = 0,
      .refusal = {},
      .listen =
          [](kivipc_handle ep, void *b, ozsync_listen_cb cb, void *ctx) {
            return ozsync_listen_wifi(ep, static_cast<wifi_sync *>(b), cb, ctx);
          },
      .stop = ozsync_listen_stop_wifi,
      .listener_alloc = 1,
      .start = "wifi start listen for endpoint lis",
      .stopped = "wifi stop listen for endpoint lis",
      .failed = "wifi listen failed for endpoint lis",
      .only_one = "only one ozsync_listen_wifi per endpoint (old lis, new lis)",
      .event = "wifi sync event! receiver: lis, state showtime",
      .copy_failed = "wifi_state_changed: config_copymembers() failed",
  };
}

Channel dsl() {
  return {
      .name = "dsl",
      .word = "dsl",
      .type = sync_type_dsl,
      .size = sizeof(dsl_sync),
      .desc = &OZSYNC_STATES_dsl_sync_struct,
      .notify =
          [](kivipc_handle ep, ozsync_state s) {
            ozsync_dsl_info in = dsl_input(2);
            return ozsync_notify_dsl(ep, s, &in);
          },
      .ds = 1,
      .us = 2,
      .sent = {"dsl sync notify! sender ",
               ", state showtime, standard DSL_VDSL, ds 1, us 2, phy ds 3, phy us 4"},
      .transient = true,
      .notify_missing = [](kivipc_handle ep) { return ozsync_notify_dsl(ep, SYNC_OFF, nullptr); },
      .missing = "dsl sync notify failed: no input record",
      .no_record = "dsl sync notify failed: no record",
      .notify_refused =
          [](kivipc_handle ep) {
            ozsync_dsl_info in = dsl_input(0);
            return ozsync_notify_dsl(ep, SYNC_SHOWTIME, &in);
          },
      .refused = 1,
      .refusal = {"ozsync dsl ERROR: inconsistent sync_state: showtime and standard: "
                  "DSL_UNKNOWN, sender: ",
                  ""},
      .listen =
          [](kivipc_handle ep, void *b, ozsync_listen_cb cb, void *ctx) {
            return ozsync_listen_dsl(ep, static_cast<dsl_sync *>(b), cb, ctx);
          },
      .stop = ozsync_listen_stop_dsl,
      .listener_alloc = 1,
      .start = "dsl start listen for endpoint lis",
      .stopped = "dsl stop listen for endpoint lis",
      .failed = "dsl listen failed for endpoint lis",
      .only_one = "only one ozsync_listen_dsl per endpoint (old lis, new lis)",
      .event = "dsl sync event! receiver lis, state showtime",
      .copy_failed = "dsl_state_changed: config_copymembers() failed",
  };
}

Channel fiber() {
  return {
      .name = "fiber",
      .word = "fiber",
      .type = sync_type_fiber,
      .size = sizeof(fiber_sync),
      .desc = &OZSYNC_STATES_fiber_sync_struct,
      .notify =
          [](kivipc_handle ep, ozsync_state s) {
            ozsync_fiber_info in = fiber_input(5);
            return ozsync_notify_fiber(ep, s, &in);
          },
      .ds = 1,
      .us = 2,
      .sent = {"fiber sync notify! sender ", ", state showtime, standard FIBER_GPON, ds 1, us 2"},
      .transient = true,
      .notify_missing =
          [](kivipc_handle ep) { return ozsync_notify_fiber(ep, SYNC_OFF, nullptr); },
      .missing = "fiber sync notify failed: no input record",
      .no_record = "fiber sync notify failed: no record",
      .notify_refused =
          [](kivipc_handle ep) {
            ozsync_fiber_info in = fiber_input(0);
            return ozsync_notify_fiber(ep, SYNC_SHOWTIME, &in);
          },
      .refused = 1,
      .refusal = {"ozsync fiber ERROR: inconsistent sync_state showtime and standard "
                  "FIBER_UNKNOWN, sender ",
                  ""},
      .listen =
          [](kivipc_handle ep, void *b, ozsync_listen_cb cb, void *ctx) {
            return ozsync_listen_fiber(ep, static_cast<fiber_sync *>(b), cb, ctx);
          },
      .stop = ozsync_listen_stop_fiber,
      .listener_alloc = 1,
      .start = "fiber start listen for endpoint lis",
      .stopped = "fiber stop listen for endpoint lis",
      .failed = "fiber listen failed for endpoint lis",
      .only_one = "only one ozsync_listen_fiber per endpoint (old lis, new lis)",
      .event = "fiber sync event! receiver lis, state showtime",
      .copy_failed = "fiber_state_changed: config_copymembers() failed",
  };
}

Channel meshwan() {
  return {
      .name = "meshwan",
      .word = "meshwan",
      .type = sync_type_meshwan,
      .size = sizeof(meshwan_sync),
      .desc = &OZSYNC_STATES_meshwan_sync_struct,
      .notify = [](kivipc_handle ep,
                   ozsync_state s) { return ozsync_notify_meshwan(ep, s, 1000, 200); },
      .ds = 1000,
      .us = 200,
      .sent = {"meshwan sync notify! sender ", ", state showtime, ds 1000, us 200"},
      .transient = false,
      .notify_missing = {},
      .missing = "",
      .no_record = "meshwan sync notify failed: no record",
      .notify_refused = {},
      .refused = 0,
      .refusal = {},
      .listen =
          [](kivipc_handle ep, void *b, ozsync_listen_cb cb, void *ctx) {
            return ozsync_listen_meshwan(ep, static_cast<meshwan_sync *>(b), cb, ctx);
          },
      .stop = ozsync_listen_stop_meshwan,
      .listener_alloc = 1,
      .start = "meshwan start listen for endpoint lis",
      .stopped = "meshwan stop listen for endpoint lis",
      .failed = "meshwan listen failed for endpoint lis",
      .only_one = "only one ozsync_listen_meshwan per endpoint (old lis, new lis)",
      .event = "meshwan sync event! receiver lis, state showtime",
      .copy_failed = "meshwan_state_changed: config_copymembers() failed",
  };
}

// One row per port a listener can ask for; every line names the port.
Channel ata(uint32_t port) {
  const std::string p = "ata" + std::to_string(port);
  const std::string ifname = "eth" + std::to_string(port);
  return {
      .name = p,
      .word = "ata",
      .type = sync_type_ata,
      .size = sizeof(ata_sync),
      .desc = &OZSYNC_STATES_ata_sync_struct,
      .notify =
          [port, ifname](kivipc_handle ep, ozsync_state s) {
            return ozsync_notify_ata(ep, port, s, 100, 20, ifname.c_str());
          },
      .ds = 100,
      .us = 20,
      .sent = {p + " sync notify! sender ", ", state showtime, ds 100, us 20, ifname " + ifname},
      .transient = false,
      .notify_missing =
          [port](kivipc_handle ep) {
            return ozsync_notify_ata(ep, port, SYNC_OFF, 1, 2, nullptr);
          },
      .missing = p + " sync notify failed: no interface name",
      .no_record = p + " sync notify failed: no record",
      .notify_refused = {},
      .refused = 0,
      .refusal = {},
      .listen =
          [port](kivipc_handle ep, void *b, ozsync_listen_cb cb, void *ctx) {
            return ozsync_listen_ata(ep, port, static_cast<ata_sync *>(b), cb, ctx);
          },
      .stop = [port](kivipc_handle ep) { return ozsync_listen_stop_ata(ep, port); },
      // The first listen of a port makes its key's name first.
      .listener_alloc = 2,
      .start = p + " start listen for endpoint lis",
      .stopped = p + " stop listen for endpoint lis",
      .failed = p + " listen failed for endpoint lis",
      .only_one = "only one ozsync_listen_" + p + " per endpoint (old lis, new lis)",
      .event = p + " sync event! receiver lis, state showtime",
      .copy_failed = "ata_state_changed: config_copymembers() failed",
  };
}

Channel mobile() {
  return {
      .name = "mobile",
      .word = "mobile",
      .type = sync_type_mobile,
      .size = sizeof(mobile_sync),
      .desc = &OZSYNC_STATES_mobile_sync_struct,
      .notify =
          [](kivipc_handle ep, ozsync_state s) {
            ozsync_mobile_info in = mobile_input();
            return ozsync_notify_mobile(ep, s, &in);
          },
      .ds = 1,
      .us = 2,
      .sent = {"mobile sync notify! sender: ", ", new state: showtime, opmode Net, max_cnt 3"},
      .transient = true,
      .notify_missing =
          [](kivipc_handle ep) { return ozsync_notify_mobile(ep, SYNC_OFF, nullptr); },
      .missing = "mobile sync notify failed: no input record",
      .no_record = "mobile sync notify failed: no record",
      .notify_refused = {},
      .refused = 0,
      .refusal = {},
      .listen = {},
      .stop = {},
      .listener_alloc = 0,
      .start = "",
      .stopped = "",
      .failed = "",
      .only_one = "",
      .event = "",
      .copy_failed = "",
  };
}

const std::vector<Channel> &channels() {
  static const auto *rows = new std::vector<Channel>{
      cable(), wifi(), dsl(), fiber(), meshwan(), ata(0), ata(1), ata(2), ata(3), mobile(),
  };
  return *rows;
}

std::vector<const Channel *> all_channels() {
  std::vector<const Channel *> out;
  for (const Channel &c : channels()) out.push_back(&c);
  return out;
}

std::vector<const Channel *> listening_channels() {
  std::vector<const Channel *> out;
  for (const Channel &c : channels())
    if (c.listen) out.push_back(&c);
  return out;
}

std::string name_of(const testing::TestParamInfo<const Channel *> &info) {
  return info.param->name;
}
void PrintTo(const Channel *c, std::ostream *os) { *os << c->name; }

// Room for any channel's record, and a margin behind it that a listen must
// leave alone; filled with a mark.
union AnyRecord {
  cable_sync cable;
  wifi_sync wifi;
  dsl_sync dsl;
  fiber_sync fiber;
  meshwan_sync meshwan;
  ata_sync ata;
  mobile_sync mobile;
};

struct Buffer {
  static constexpr unsigned char kMark = 0xab;
  Buffer() { memset(bytes, kMark, sizeof bytes); }
  void *get() { return bytes; }
  // The record's first n bytes are zero and the rest still hold the mark.
  bool cleared(size_t n) const {
    for (size_t i = 0; i < sizeof bytes; ++i)
      if (bytes[i] != (i < n ? 0 : kMark)) return false;
    return true;
  }
  alignas(AnyRecord) unsigned char bytes[sizeof(AnyRecord) + 32];
};

// How many string members of a record hold a string, and how many are null.
struct StringCount {
  int set = 0, null = 0;
};

void count_strings(const config_struct_desc *d, const void *record, StringCount &n) {
  const auto *base = static_cast<const unsigned char *>(record);
  for (const config_member_desc *m = d->members; m->name; ++m) {
    const void *field = base + m->offset;
    if (m->type == CONFIG_TYPE_STRUCT)
      count_strings(test::find_struct(m->struct_name), field, n);
    else if (m->type == CONFIG_TYPE_STRING)
      ++(*static_cast<char *const *>(field) ? n.set : n.null);
  }
}

StringCount strings(const Channel &c, const void *record) {
  StringCount n;
  count_strings(*c.desc, record, n);
  return n;
}

bool wait_for(const std::atomic<int> &n, int at_least) {
  return test::eventually([&] { return n.load() >= at_least; });
}

class ChannelTest : public test::LibraryTest, public testing::WithParamInterface<const Channel *> {
 protected:
  const Channel &c = *GetParam();

  std::string transient_name() const {
    return "ozsync_" + c.word + "_" + std::to_string(getpid());
  }
  // The caller's endpoint, and none where the channel then makes its own.
  std::vector<kivipc_handle> senders() const {
    if (c.transient) return {pub.get(), nullptr};
    return {pub.get()};
  }
  std::string sender_name(kivipc_handle ep) const { return ep ? "pub" : transient_name(); }

  test::Endpoint pub{"pub"}, lis{"lis"}, other{"other"};
  test::Calls calls;
};

class Listening : public ChannelTest {
 protected:
  void TearDown() override {
    c.stop(lis);
    c.stop(other);
    ChannelTest::TearDown();
  }
  // Listens on lis into the given buffer and lets pass what a value
  // retained from earlier publications delivers at once.
  void listen_now(void *into) {
    ASSERT_EQ(c.listen(lis, into, test::Calls::callback, &calls), 0);
    kivipc_flush();
    calls.take();
    fresh();
  }
  // Buffers outlive the listeners, which the tear-down stops.
  Buffer buffer, other_buffer;
};

class Publishing : public ChannelTest {};

TEST_P(Listening, ListenClearsTheBufferAndRelaysEveryRecord) {
  ASSERT_EQ(c.listen(lis, buffer.get(), test::Calls::callback, &calls), 0);
  EXPECT_TRUE(buffer.cleared(c.size));
  kivipc_flush();
  calls.take();
  Strings lines = ring_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), c.start);
  fresh();

  ASSERT_EQ(c.notify(pub, SYNC_SHOWTIME), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, c.type);
  EXPECT_EQ(got[0].record, buffer.get());
  EXPECT_EQ(got[0].context, &calls);
  const auto *common = static_cast<const common_sync *>(buffer.get());
  EXPECT_EQ(common->sync_state, SYNC_SHOWTIME);
  EXPECT_EQ(common->sync_rate_ds, c.ds);
  EXPECT_EQ(common->sync_rate_us, c.us);
  EXPECT_EQ(strings(c, buffer.get()).null, 0) << "every string copied";
  EXPECT_EQ(ring_lines(), (Strings{c.sent.with("pub"), c.event}));
  EXPECT_TRUE(error_messages().empty());

  // The next record replaces the copy in the same buffer.
  ASSERT_EQ(c.notify(pub, SYNC_OFF), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u);
  EXPECT_EQ(common->sync_state, SYNC_OFF);

  // The stop releases the buffer's strings; nothing arrives afterwards.
  fresh();
  EXPECT_EQ(c.stop(lis), 0);
  EXPECT_EQ(ring_lines(), Strings{c.stopped});
  EXPECT_EQ(strings(c, buffer.get()).set, 0);
  ASSERT_EQ(c.notify(pub, SYNC_SHOWTIME), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
  EXPECT_TRUE(error_messages().empty());
}

TEST_P(Listening, ASecondListenOnOneEndpointIsRefused) {
  listen_now(buffer.get());
  Buffer second;
  test::Calls refused;
  EXPECT_EQ(c.listen(lis, second.get(), test::Calls::callback, &refused), -1);
  EXPECT_TRUE(second.cleared(c.size)) << "cleared anyway";
  EXPECT_EQ(error_messages(), (Strings{c.only_one, c.failed}));
  EXPECT_EQ(ring_lines(), (Strings{c.only_one, c.failed}));
  EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 0u);

  ASSERT_EQ(c.notify(pub, SYNC_TRAINING), 0);
  kivipc_flush();
  EXPECT_EQ(calls.take().size(), 1u) << "the first listener keeps receiving";
  EXPECT_TRUE(refused.take().empty());
  EXPECT_EQ(static_cast<const common_sync *>(buffer.get())->sync_state, SYNC_TRAINING);
}

// No memory for the listener or an endpoint that refuses it: -1 with the
// channel's line and nothing registered. A failed registration keeps the
// listener bound until the stop. The buffer is cleared on every path (read
// here where no registration can write it).
TEST_P(Listening, ListenFailures) {
  struct Case {
    kivtest_op op;
    unsigned nth;
  };
  for (const Case &f : {Case{KIVTEST_ALLOC, c.listener_alloc}, Case{KIVTEST_SET_USERDATA, 1}}) {
    SCOPED_TRACE(f.op);
    fresh();
    Buffer into;
    kivtest_fail(f.op, f.nth, -ENOMEM, 0);
    EXPECT_EQ(c.listen(lis, into.get(), test::Calls::callback, &calls), -1);
    EXPECT_TRUE(into.cleared(c.size));
    EXPECT_EQ(error_messages(), Strings{c.failed});
    EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 0u);
  }

  fresh();
  Buffer into;
  kivtest_fail(KIVTEST_REGISTER, 1, -9, 0);
  EXPECT_EQ(c.listen(lis, into.get(), test::Calls::callback, &calls), -9);
  EXPECT_TRUE(into.cleared(c.size));
  EXPECT_TRUE(error_messages().empty());
  EXPECT_EQ(c.listen(lis, buffer.get(), test::Calls::callback, &calls), -1) << "still bound";
  EXPECT_EQ(error_messages(), (Strings{c.only_one, c.failed}));
  EXPECT_EQ(c.stop(lis), 0);
  EXPECT_EQ(c.listen(lis, buffer.get(), test::Calls::callback, &calls), 0);
}

// The storage receives the whole record, as a caller's buffer on another
// endpoint does.
TEST_P(Listening, WithoutABufferRecordsGoToTheListenersStorage) {
  test::Calls beside;
  ASSERT_EQ(c.listen(other, other_buffer.get(), test::Calls::callback, &beside), 0);
  listen_now(nullptr);
  beside.take();
  ASSERT_EQ(c.notify(pub, SYNC_NO_SYNC), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(beside.take().size(), 1u);
  EXPECT_EQ(got[0].type, c.type);
  // The storage lies inside the listener attached to lis.
  auto *l = reinterpret_cast<ozsync_listener *>(static_cast<unsigned char *>(got[0].record) -
                                                offsetof(ozsync_listener, storage));
  EXPECT_EQ(l->endpoint, lis.get());
  EXPECT_EQ(l->data, got[0].record);
  EXPECT_EQ(l->context, &calls);
  EXPECT_EQ(got[0].common.sync_state, SYNC_NO_SYNC);
  EXPECT_EQ(got[0].common.sync_rate_ds, c.ds);
  EXPECT_EQ(got[0].common.sync_rate_us, c.us);
  EXPECT_EQ(strings(c, got[0].record).null, 0);
  EXPECT_EQ(test::differs(*c.desc, got[0].record, other_buffer.get()), "");
  // Its strings are released by the stop (LSan).
  EXPECT_EQ(c.stop(lis), 0);
}

TEST_P(Listening, StopWithoutListenOnlyUnregisters) {
  kivtest_fail(KIVTEST_UNREGISTER, 1, 5, 0);
  EXPECT_EQ(c.stop(lis), 5);
  EXPECT_EQ(kivtest_calls(KIVTEST_UNREGISTER), 1u);
  EXPECT_EQ(ring_lines(), Strings{c.stopped});
  EXPECT_TRUE(error_messages().empty());
}

// A stop whose unregistration the host refuses returns its result and
// leaves the listener, its buffer's strings and (ATA) its key's name as they
// were: the notifier may still run, and reads them (ASan sees any of them
// released). A later stop that succeeds releases everything.
TEST_P(Listening, ARefusedStopKeepsTheListenerUntilOneSucceeds) {
  listen_now(buffer.get());
  ASSERT_EQ(c.notify(pub, SYNC_SHOWTIME), 0);
  kivipc_flush();
  ASSERT_EQ(calls.take().size(), 1u);
  const StringCount held = strings(c, buffer.get());

  kivtest_fail(KIVTEST_UNREGISTER, 1, -EIO, 0);
  EXPECT_EQ(c.stop(lis), -EIO);
  EXPECT_EQ(strings(c, buffer.get()).set, held.set) << "the buffer keeps its strings";
  ASSERT_EQ(c.notify(pub, SYNC_TRAINING), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u) << "still registered, still bound";
  EXPECT_EQ(got[0].record, buffer.get());
  EXPECT_EQ(static_cast<const common_sync *>(buffer.get())->sync_state, SYNC_TRAINING);
  // Still bound under a key that still has its name.
  fresh();
  Buffer second;
  EXPECT_EQ(c.listen(lis, second.get(), test::Calls::callback, &calls), -1);
  EXPECT_EQ(error_messages(), (Strings{c.only_one, c.failed}));

  EXPECT_EQ(c.stop(lis), 0);
  EXPECT_EQ(strings(c, buffer.get()).set, 0);
  ASSERT_EQ(c.notify(pub, SYNC_OFF), 0);
  kivipc_flush();
  EXPECT_TRUE(calls.take().empty());
  EXPECT_EQ(c.listen(lis, buffer.get(), test::Calls::callback, &calls), 0);
}

TEST_P(Listening, AFailedCopyIsReportedAndStillCalledBackOnce) {
  listen_now(buffer.get());
  kivtest_fail(KIVTEST_COPY, 1, -ENOMEM, 0);
  ASSERT_EQ(c.notify(pub, SYNC_OFF), 0);
  kivipc_flush();
  auto got = calls.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record, buffer.get());
  EXPECT_EQ(error_messages(), Strings{c.copy_failed});
}

// Stops and new listens on one endpoint while publishers on several threads
// (half of them through transient endpoints, where the channel makes them)
// keep records coming and another endpoint listens throughout. Once stop has
// returned no callback of that listener runs, the other one keeps receiving,
// and nothing touches a released listener, buffer or string (ASan, TSan).
TEST_P(Listening, StopWhileRecordsFlow) {
  // What every publisher sends, as a listener holds it, with strings of its
  // own that go with it; it is also the value a listen finds retained.
  struct Reference {
    explicit Reference(const config_struct_desc *d) : desc(d) {
      memset(record.bytes, 0, sizeof record.bytes);
    }
    ~Reference() { config_freemembers(desc, record.get()); }
    const config_struct_desc *desc;
    Buffer record;
  } reference(*c.desc);
  listen_now(buffer.get());
  ASSERT_EQ(c.notify(pub, SYNC_SHOWTIME), 0);
  kivipc_flush();
  ASSERT_EQ(calls.take().size(), 1u);
  ASSERT_EQ(config_copymembers(*c.desc, buffer.get(), reference.record.get()), 0);
  ASSERT_EQ(c.stop(lis), 0);

  struct Guarded {
    const Channel *c;
    const void *reference;
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0}, seen{0}, wrong{0};
    static void cb(sync_types type, void *record, void *ctx) {
      auto *g = static_cast<Guarded *>(ctx);
      if (g->stopped.load()) ++g->late;
      // Reads every member, strings included: one released under a running
      // relay is a use after free.
      if (type != g->c->type || !test::differs(*g->c->desc, record, g->reference).empty())
        ++g->wrong;
      ++g->seen;
    }
  };
  Guarded steady{&c, reference.record.get()};
  ASSERT_EQ(c.listen(other, other_buffer.get(), Guarded::cb, &steady), 0);

  std::atomic<bool> done{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t)
    publishers.emplace_back([this, &done, t] {
      test::Endpoint own(("pub-" + std::to_string(t)).c_str());
      kivipc_handle ep = c.transient && t % 2 == 0 ? nullptr : own.get();
      // Each waits for its record's delivery, so that no backlog builds up
      // in front of a new listener's first record.
      while (!done.load()) {
        c.notify(ep, SYNC_SHOWTIME);
        kivipc_flush();
      }
    });

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Guarded g{&c, reference.record.get()};
    Buffer own;
    void *into = round % 2 ? own.get() : nullptr;
    // No ASSERT here: the publishers must still be stopped and joined.
    int listened = c.listen(lis, into, Guarded::cb, &g);
    EXPECT_EQ(listened, 0);
    if (listened != 0) break;
    EXPECT_TRUE(wait_for(g.seen, 3));
    EXPECT_EQ(c.stop(lis), 0);
    g.stopped = true;
    if (into) {
      EXPECT_EQ(strings(c, into).set, 0) << "released by the stop";
    }
    int steady_before = steady.seen.load();
    EXPECT_TRUE(wait_for(steady.seen, steady_before + 3)) << "the other endpoint keeps receiving";
    EXPECT_EQ(g.late.load(), 0);
    EXPECT_EQ(g.wrong.load(), 0);
  }
  EXPECT_EQ(c.stop(other), 0);
  steady.stopped = true;
  done = true;
  for (auto &t : publishers) t.join();
  EXPECT_EQ(steady.late.load(), 0);
  EXPECT_EQ(steady.wrong.load(), 0);
}

// The host's result is returned as it is (a record that cannot be encoded
// gives -1), after the trace line. A transient endpoint, named for the
// channel and the process, is made only when the caller gives none and is
// destroyed on every path; the caller's own is left alone.
TEST_P(Publishing, EveryPathGivesItsResultAndDestroysWhatItMade) {
  struct Path {
    const char *what;
    kivtest_op fault;  // KIVTEST_OP_COUNT: none
    int planned, result;
    unsigned long sets;
    bool traced;
  };
  const Path paths[] = {
      {"published", KIVTEST_OP_COUNT, 0, 0, 1, true},
      {"the host refuses", KIVTEST_STATE_SET, -EIO, -EIO, 1, true},
      {"the host gives a positive result", KIVTEST_STATE_SET, 3, 3, 1, true},
      {"cannot be encoded", KIVTEST_ENCODE, -ENOSPC, -1, 0, true},
      {"no endpoint can be made", KIVTEST_CREATE, 0, -1, 0, false},
  };
  for (const Path &p : paths) {
    for (kivipc_handle ep : senders()) {
      // The caller's endpoint needs none made.
      if (p.fault == KIVTEST_CREATE && ep) continue;
      SCOPED_TRACE(testing::Message() << p.what << (ep ? ", caller's" : ", transient"));
      fresh();
      if (p.fault != KIVTEST_OP_COUNT) kivtest_fail(p.fault, 1, p.planned, 0);
      EXPECT_EQ(c.notify(ep, SYNC_SHOWTIME), p.result);
      EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), ep ? 0u : 1u);
      EXPECT_EQ(kivtest_calls(KIVTEST_DESTROY), c.transient ? 1u : 0u);
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), p.sets);
      EXPECT_EQ(ring_lines(), p.traced ? Strings{c.sent.with(sender_name(ep))} : Strings{});
      EXPECT_TRUE(test::captured_lines().empty());
    }
  }

  // A refusal names the endpoint in use, but makes none: a transient one
  // would cost a connection's wait over a broker. It comes even when no
  // endpoint could be made.
  if (c.notify_refused) {
    for (bool no_endpoint : {false, true}) {
      for (kivipc_handle ep : senders()) {
        SCOPED_TRACE(testing::Message() << (ep ? "refused, caller's" : "refused, transient")
                                        << (no_endpoint ? ", none can be made" : ""));
        fresh();
        if (no_endpoint) kivtest_fail(KIVTEST_CREATE, 1, 0, 1);
        EXPECT_EQ(c.notify_refused(ep), c.refused);
        Strings line{c.refusal.with(sender_name(ep))};
        EXPECT_EQ(error_messages(), line);
        EXPECT_EQ(ring_lines(), line);
        EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
        EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), 0u);
        // kivipc_destroy runs on every path, with null for no endpoint.
        EXPECT_EQ(kivtest_calls(KIVTEST_DESTROY), 1u);
      }
    }
  }
  EXPECT_STREQ(kivipc_get_name(pub), "pub") << "the caller's endpoint lives";
}

// Input the channel cannot do without, or a record it cannot make, is
// refused with one error line, before any endpoint is made.
TEST_P(Publishing, AMissingInputOrRecordIsRefusedWithOneLine) {
  struct Case {
    const char *what;
    bool no_memory;
    std::function<int(kivipc_handle)> call;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no record", true, [this](kivipc_handle ep) { return c.notify(ep, SYNC_OFF); },
       c.no_record},
  };
  if (c.notify_missing) cases.push_back({"no input", false, c.notify_missing, c.missing});
  for (const Case &k : cases) {
    for (kivipc_handle ep : senders()) {
      SCOPED_TRACE(testing::Message() << k.what << (ep ? ", caller's" : ", transient"));
      fresh();
      if (k.no_memory) kivtest_fail(KIVTEST_ALLOC, 1, 0, 0);
      EXPECT_EQ(k.call(ep), -1);
      EXPECT_EQ(error_messages(), Strings{k.message});
      EXPECT_EQ(ring_lines(), Strings{k.message});
      EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
      EXPECT_EQ(kivtest_calls(KIVTEST_CREATE), 0u);
      EXPECT_EQ(kivtest_calls(KIVTEST_DESTROY), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Channel, Listening, testing::ValuesIn(listening_channels()), name_of);
INSTANTIATE_TEST_SUITE_P(Channel, Publishing, testing::ValuesIn(all_channels()), name_of);

}  // namespace
