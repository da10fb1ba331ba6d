// Every allocation can fail: each public operation is run once per
// allocation it makes, with that one failing, until it runs with none
// failing. Each run ends with the operation's failure result or a clean
// success, leaks nothing (ASan's leak check at exit) and leaves nothing half
// done: the same endpoint then listens and publishes as usual.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "records.h"
#include "support.h"

namespace {

using test::Endpoint;

// Runs op with allocation n failing for n = 1, 2, ... until a run makes
// fewer than n allocations, i.e. none failed; check(n) runs after each, with
// the plan removed. Gives the number of runs.
unsigned sweep(const std::function<void(unsigned n)> &op,
               const std::function<void(unsigned n)> &check = {}) {
  for (unsigned n = 1;; ++n) {
    kivipc_flush();
    kivtest_reset();
    kivtest_fail(KIVTEST_ALLOC, n, 0, 0);
    op(n);
    kivipc_flush();
    bool failed = kivtest_calls(KIVTEST_ALLOC) >= n;
    kivtest_reset();
    if (check) check(n);
    if (!failed) return n;
  }
}

struct Publish {
  const char *name;
  bool transient;  // publishes with a null endpoint
  std::function<int(kivipc_handle)> run;
};

const ozsync_wifi_info kWifi = {1, 100, 50, 90, 40, 70, "wlan0"};
const ozsync_dsl_info kDsl = {0, 2, {}, 46000, 116000, 40000, 100000};
const ozsync_fiber_info kFiber = {2, 5, 1000, 2000, 9000};
const ozsync_mobile_info kMobile = {1, 2, 7, {}, 300, 100, 4};

const Publish kPublishers[] = {
    {"ata", false,
     [](kivipc_handle h) { return ozsync_notify_ata(h, 1, SYNC_SHOWTIME, 10, 20, "eth1"); }},
    {"cable", false,
     [](kivipc_handle h) {
       return ozsync_notify_cable(h, SYNC_SHOWTIME, 10, 20, 1500, "operational");
     }},
    {"wifi", true, [](kivipc_handle h) { return ozsync_notify_wifi(h, SYNC_SHOWTIME, &kWifi); }},
    {"dsl", true, [](kivipc_handle h) { return ozsync_notify_dsl(h, SYNC_SHOWTIME, &kDsl); }},
    {"fiber", true,
     [](kivipc_handle h) { return ozsync_notify_fiber(h, SYNC_SHOWTIME, &kFiber); }},
    {"mobile", true,
     [](kivipc_handle h) { return ozsync_notify_mobile(h, SYNC_SHOWTIME, &kMobile); }},
    {"meshwan", false,
     [](kivipc_handle h) { return ozsync_notify_meshwan(h, SYNC_SHOWTIME, 10, 20); }},
};

class AllocSweep : public test::LibraryTest {};

TEST_F(AllocSweep, PublishOnEveryChannel) {
  Endpoint ep("sweep");
  for (const Publish &p : kPublishers) {
    for (bool transient : {false, true}) {
      if (transient && !p.transient) continue;
      SCOPED_TRACE(std::string(p.name) + (transient ? " transient" : ""));
      kivipc_handle h = transient ? nullptr : ep.get();
      unsigned runs = sweep([&](unsigned n) {
        unsigned long creates = kivtest_calls(KIVTEST_CREATE);
        unsigned long destroys = kivtest_calls(KIVTEST_DESTROY);
        int r = p.run(h);
        // The record itself failing gives -1; a failed string copy is
        // published with a null string.
        EXPECT_TRUE(r == 0 || r == -1) << "allocation " << n << ": " << r;
        // A transient endpoint, once made, is destroyed on every path.
        EXPECT_LE(kivtest_calls(KIVTEST_CREATE) - creates,
                  kivtest_calls(KIVTEST_DESTROY) - destroys);
      });
      EXPECT_GE(runs, 2u) << "the record is allocated";
      EXPECT_EQ(p.run(h), 0) << "publishes as usual afterwards";
    }
  }
}

// Listening: -1 with nothing bound, or bound; then the endpoint listens,
// receives and stops as usual.
struct Listen {
  const char *name;
  std::function<int(kivipc_handle, void *buffer, test::Calls *)> listen;
  std::function<int(kivipc_handle)> stop;
  size_t record_size;
};

#define LISTEN(word, T)                                                      \
  Listen {                                                                   \
    #word,                                                                   \
        [](kivipc_handle h, void *b, test::Calls *c) {                       \
          return ozsync_listen_##word(h, static_cast<T *>(b),                \
                                      test::Calls::callback, c);             \
        },                                                                   \
        [](kivipc_handle h) { return ozsync_listen_stop_##word(h); },        \
        sizeof(T)                                                            \
  }

const Listen kListeners[] = {
    Listen{"ata",
           [](kivipc_handle h, void *b, test::Calls *c) {
             return ozsync_listen_ata(h, 1, static_cast<ata_sync *>(b),
                                      test::Calls::callback, c);
           },
           [](kivipc_handle h) { return ozsync_listen_stop_ata(h, 1); }, sizeof(ata_sync)},
    LISTEN(cable, cable_sync),
    LISTEN(wifi, wifi_sync),
    LISTEN(dsl, dsl_sync),
    LISTEN(fiber, fiber_sync),
    LISTEN(mobile, mobile_sync),
    LISTEN(meshwan, meshwan_sync),
};
#undef LISTEN

TEST_F(AllocSweep, ListenAndStopOnEveryChannel) {
  Endpoint ep("sweep");
  for (size_t i = 0; i < std::size(kListeners); ++i) {
    const Listen &l = kListeners[i];
    SCOPED_TRACE(l.name);
    alignas(8) unsigned char buffer[sizeof(ozsync_listener::storage)];
    test::Calls calls;
    sweep([&](unsigned n) {
      int r = l.listen(ep, buffer, &calls);
      EXPECT_TRUE(r == 0 || r == -1) << "allocation " << n << ": " << r;
      EXPECT_EQ(l.stop(ep), 0);
    });
    // Nothing half done: listen, receive, stop.
    ASSERT_EQ(l.listen(ep, buffer, &calls), 0);
    kivipc_flush();
    calls.take();
    ASSERT_EQ(kPublishers[i].run(ep), 0);
    kivipc_flush();
    auto got = calls.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].common.sync_state, SYNC_SHOWTIME);
    EXPECT_EQ(l.stop(ep), 0);
  }
}

// A delivered record: decoding and copying into the buffer allocate on the
// host's thread. Each failure still calls back once with a whole buffer, or
// (when not even a default record can be made) not at all.
TEST_F(AllocSweep, DeliveryOnEveryChannel) {
  Endpoint ep("sweep"), from("sweep-publisher");
  for (size_t i = 0; i < std::size(kListeners); ++i) {
    const Listen &l = kListeners[i];
    const config_struct_desc *d = &OZSYNC_STATES_struct[i + 1];
    SCOPED_TRACE(l.name);
    // The bytes a publication would carry, encoded once up front so that
    // only the delivery allocates during the sweep.
    void *record = config_getstruct(OZSYNC_STATES_struct, d);
    ASSERT_NE(record, nullptr);
    test::fill(d, record, 3);
    unsigned char bytes[8192];
    int len = config_struct2buf(record, bytes, sizeof bytes, OZSYNC_STATES_struct, d);
    ASSERT_GT(len, 0);
    std::string state = i == 0 ? "STATE_ATA_SYNC_STATE1"
                               : std::string("STATE_") + l.name + "_SYNC_STATE";
    for (char &c : state) c = static_cast<char>(toupper(c));

    alignas(8) unsigned char buffer[sizeof(ozsync_listener::storage)];
    test::Calls calls;
    ASSERT_EQ(l.listen(ep, buffer, &calls), 0);
    kivipc_flush();
    calls.take();
    unsigned runs = sweep(
        [&](unsigned) {
          ASSERT_EQ(kivipc_state_set(from, state.c_str(), bytes,
                                     static_cast<size_t>(len)),
                    0);
        },
        [&](unsigned n) {
      auto got = calls.take();
      EXPECT_LE(got.size(), 1u) << "allocation " << n;
      if (got.size() == 1) {
        // Whole: either the record or defaults, strings either copied or null.
        std::string diff = test::differs(d, record, buffer);
        bool is_default = test::is_default(d, buffer);
        bool strings_only = diff == "ifname" || diff == "initstate";
        EXPECT_TRUE(diff.empty() || is_default || strings_only)
            << "allocation " << n << " differs in " << diff;
      }
        });
    EXPECT_GE(runs, 2u);
    ASSERT_EQ(kivipc_state_set(from, state.c_str(), bytes, static_cast<size_t>(len)), 0);
    kivipc_flush();
    ASSERT_EQ(calls.take().size(), 1u);
    EXPECT_EQ(test::differs(d, record, buffer), "");
    EXPECT_EQ(l.stop(ep), 0);
    config_freestruct(d, &record);
  }
}

}  // namespace
