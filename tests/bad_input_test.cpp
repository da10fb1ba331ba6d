// Bad calls: each gives its clear result and error lines, and publishes and
// leaks nothing (leaks: ASan's check at exit).
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using Strings = std::vector<std::string>;

// Counts what reaches any channel's state.
struct Heard {
  // Atomic because the notifier may run on the host's own thread while the test body resets and
  // reads the count.
  std::atomic<int> count{0};
  // Static so that it can be passed as a plain function pointer; the Heard to count in comes back
  // through user. The bytes are ignored, so even a record that would not decode counts as
  // published.
  static int notifier(kivipc_handle, const char *, const void *, size_t, void *user) {
    ++static_cast<Heard *>(user)->count;
    return 0;
  }
};

// The ATA key is port 1's, and the ata rows below that publish use port 1. A row that published on
// another port would go unheard unless its key were added here.
const char *const kStates[] = {
    "STATE_ATA_SYNC_STATE1", "STATE_CABLE_SYNC_STATE",  "STATE_WIFI_SYNC_STATE",
    "STATE_DSL_SYNC_STATE",  "STATE_FIBER_SYNC_STATE",  "STATE_MOBILE_SYNC_STATE",
    "STATE_MESHWAN_SYNC_STATE",
};

struct Row {
  const char *what;
  // Gets a live endpoint and one already destroyed, and uses whichever the case needs.
  std::function<int(kivipc_handle ep, kivipc_handle dead)> call;
  int result;       // INT_MIN: any negative result
  Strings errors;   // error-log messages, exactly
};

const std::string kLong(9000, 'x');  // too long to encode in 8192 bytes

// Well-formed inputs. A row either copies one and spoils a single field, or passes it whole with a
// bad state or endpoint, so the refusal can only come from that one thing.
const ozsync_wifi_info kWifi = {1, 1, 2, 3, 4, 5, "wlan0"};
const ozsync_dsl_info kDsl = {0, 1, {}, 1, 2, 3, 4};
const ozsync_fiber_info kFiber = {2, 5, 1, 2, 1500};
const ozsync_mobile_info kMobile = {1, 2, 7, {}, 1, 2, 3};

// Only the pointer is stored, so ifname has to stay valid until the notify call returns.
ozsync_wifi_info wifi_with(int32_t version, const char *ifname) {
  ozsync_wifi_info i = kWifi;
  i.version = version;
  i.ifname = ifname;
  return i;
}

// All rows run in order on the same endpoint, so a row that listens must also stop before it
// returns. An empty error list is a check too: the call must log no error.
const Row kRows[] = {
    {"wifi, null info", [](auto ep, auto) { return ozsync_notify_wifi(ep, 1, nullptr); }, -1,
     {"wifi sync notify failed: no input record"}},
    {"dsl, null info", [](auto ep, auto) { return ozsync_notify_dsl(ep, 1, nullptr); }, -1,
     {"dsl sync notify failed: no input record"}},
    {"fiber, null info", [](auto ep, auto) { return ozsync_notify_fiber(ep, 1, nullptr); }, -1,
     {"fiber sync notify failed: no input record"}},
    {"mobile, null info", [](auto ep, auto) { return ozsync_notify_mobile(ep, 1, nullptr); }, -1,
     {"mobile sync notify failed: no input record"}},
    {"wifi, null interface name",
     [](auto ep, auto) {
       auto i = wifi_with(1, nullptr);
       return ozsync_notify_wifi(ep, 1, &i);
     },
     -1, {"wifi sync notify failed: no interface name"}},
    {"cable, null initialisation state",
     [](auto ep, auto) { return ozsync_notify_cable(ep, 1, 1, 2, 3, nullptr); }, -1,
     {"cable sync notify failed: no initialisation state"}},
    {"ata, null interface name",
     [](auto ep, auto) { return ozsync_notify_ata(ep, 1, 1, 1, 2, nullptr); }, -1,
     {"ata1 sync notify failed: no interface name"}},
    {"ata, interface name too long to encode",
     [](auto ep, auto) { return ozsync_notify_ata(ep, 1, 1, 1, 2, kLong.c_str()); }, -1, {}},
    {"wifi, interface name too long to encode",
     [](auto ep, auto) {
       auto i = wifi_with(1, kLong.c_str());
       return ozsync_notify_wifi(ep, 1, &i);
     },
     -1, {}},
    {"cable, initialisation state too long to encode",
     [](auto ep, auto) { return ozsync_notify_cable(ep, 1, 1, 2, 3, kLong.c_str()); }, -1, {}},
    // Another version is a layout the channel cannot read: refused quietly.
    {"wifi, version 2",
     [](auto ep, auto) {
       auto i = wifi_with(2, "wlan0");
       return ozsync_notify_wifi(ep, 1, &i);
     },
     -1, {}},
    {"mobile, version 0",
     [](auto ep, auto) {
       ozsync_mobile_info i = kMobile;
       i.version = 0;
       return ozsync_notify_mobile(ep, 1, &i);
     },
     -1, {}},
    {"dsl, state 8", [](auto ep, auto) { return ozsync_notify_dsl(ep, 8, &kDsl); }, 1,
     {"ozsync dsl ERROR: inconsistent sync_state:  and standard: DSL_ADSL, sender: bad"}},
    {"dsl, showtime without a standard",
     [](auto ep, auto) {
       // Only the standard is spoilt here, while the state 8 row above spoils only the state. Both
       // give 1 where a refused input gives -1, so the two kinds of failure stay distinguishable.
       ozsync_dsl_info i = kDsl;
       i.standard = 0;
       return ozsync_notify_dsl(ep, SYNC_SHOWTIME, &i);
     },
     1, {"ozsync dsl ERROR: inconsistent sync_state: showtime and standard: DSL_UNKNOWN, sender: bad"}},
    {"fiber, state -1", [](auto ep, auto) { return ozsync_notify_fiber(ep, -1, &kFiber); }, 1,
     {"ozsync fiber ERROR: inconsistent sync_state  and standard FIBER_GPON, sender bad"}},
    {"ata, null endpoint",
     [](auto, auto) { return ozsync_notify_ata(nullptr, 1, 1, 1, 2, "eth1"); }, INT_MIN, {}},
    {"cable, null endpoint",
     [](auto, auto) { return ozsync_notify_cable(nullptr, 1, 1, 2, 3, "up"); }, INT_MIN, {}},
    {"meshwan, null endpoint",
     [](auto, auto) { return ozsync_notify_meshwan(nullptr, 1, 1, 2); }, INT_MIN, {}},
    {"dsl, destroyed endpoint",
     [](auto, auto dead) { return ozsync_notify_dsl(dead, 1, &kDsl); }, INT_MIN, {}},
    {"meshwan, destroyed endpoint",
     [](auto, auto dead) { return ozsync_notify_meshwan(dead, 1, 1, 2); }, INT_MIN, {}},
    {"setcfg, empty state name",
     [](auto ep, auto) {
       // An all-zero record leaves the state name as the only thing wrong. The setcfg call is made
       // directly because the notify functions take no state name.
       meshwan_sync r = {};
       return meshwan_sync_setcfg(ep, "", &r);
     },
     INT_MIN, {}},
    {"setcfg, state name with '/'",
     [](auto ep, auto) {
       meshwan_sync r = {};
       return meshwan_sync_setcfg(ep, "STATE/X", &r);
     },
     INT_MIN, {}},
    {"register, state name with a blank",
     [](auto ep, auto) { return meshwan_sync_register(ep, "STATE X", nullptr); }, INT_MIN, {}},
    {"register, state name too long",
     [](auto ep, auto) {
       // One character over the limit, the shortest name that is too long.
       std::string name(KIVIPC_STATE_NAME_MAX + 1, 'S');
       return meshwan_sync_register(ep, name.c_str(), nullptr);
     },
     INT_MIN, {}},
    {"listen, null endpoint",
     [](auto, auto) { return ozsync_listen_dsl(nullptr, nullptr, nullptr, nullptr); }, -1,
     {"dsl listen failed for endpoint (no endpoint)"}},
    {"listen, ata port 4",
     [](auto ep, auto) { return ozsync_listen_ata(ep, 4, nullptr, nullptr, nullptr); }, -1,
     {"only 4 ata devices supported "}},
    {"stop without listen", [](auto ep, auto) { return ozsync_listen_stop_wifi(ep); }, 0, {}},
    {"listen twice",
     [](auto ep, auto) {
       // The first listen must succeed, or the -1 of the second would not show that the duplicate
       // was refused.
       EXPECT_EQ(ozsync_listen_cable(ep, nullptr, nullptr, nullptr), 0);
       int r = ozsync_listen_cable(ep, nullptr, nullptr, nullptr);
       // The refused second listen leaves the first in place, so it is stopped here, after its
       // result is saved in r.
       ozsync_listen_stop_cable(ep);
       return r;
     },
     -1,
     {"only one ozsync_listen_cable per endpoint (old bad, new bad)",
      "cable listen failed for endpoint bad"}},
    {"stop twice",
     [](auto ep, auto) {
       // The first stop removes the listener; the second finds none and still gives 0, as in the
       // row that stops without listening.
       EXPECT_EQ(ozsync_listen_fiber(ep, nullptr, nullptr, nullptr), 0);
       EXPECT_EQ(ozsync_listen_stop_fiber(ep), 0);
       return ozsync_listen_stop_fiber(ep);
     },
     0, {}},
};

class BadInput : public test::LibraryTest {};

TEST_F(BadInput, RefusedClearlyWithNothingPublished) {
  test::Endpoint ep("bad"), observer("observer");
  // Destroyed before the rows run, so they receive a non-null handle that no longer names an
  // endpoint, a different case from the null endpoint rows.
  kivipc_handle dead = kivipc_create("dead");
  ASSERT_NE(dead, nullptr);
  kivipc_destroy(dead);
  Heard heard;
  // Registered on a separate endpoint, so the calls under test cannot disturb the observer's
  // registrations.
  for (const char *state : kStates)
    ASSERT_EQ(kivipc_state_register_notifier(observer, state, Heard::notifier, &heard), 0);
  kivipc_flush();

  for (const Row &row : kRows) {
    SCOPED_TRACE(row.what);
    kivtest_capture(1);  // empties what was kept
    // Reset for each row, so a stray publication is blamed on the row that made it and not on
    // later ones.
    heard.count = 0;
    int r = row.call(ep.get(), dead);
    // Delivery is not finished when the call returns. Without this flush a publication could be
    // missed here and counted against the next row.
    kivipc_flush();
    // For these rows the exact code is left open: -1 or -EIO passes, but 0 or 1 fails.
    if (row.result == INT_MIN)
      EXPECT_LT(r, 0);
    else
      EXPECT_EQ(r, row.result);
    // Compares the whole list in order, so an extra, missing or swapped line fails; listening
    // twice, for example, must log exactly its two lines.
    EXPECT_EQ(test::error_messages(), row.errors);
    EXPECT_EQ(heard.count.load(), 0) << "something was published";
  }
}

}  // namespace
