// ATA channel's own rules: a state key per port, ports 0..3 for listeners,
// and the process-wide key table that every endpoint's listeners share. What
// each port shares with the other channels is tested in
// channel_contract_test.cpp.
//
// The host keeps the last value of a state and hands it to every new
// registration; CTest runs each case in a process of its own, so no case
// sees another's publications.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support.h"

namespace {

using test::error_messages;
using test::fresh;
using test::ring_lines;
using Strings = std::vector<std::string>;

std::string state_key(uint32_t port) {
  return "STATE_ATA_SYNC_STATE" + std::to_string(port);
}

// A registration of its own for one port's state key, independent of the
// channel's listeners: what was published there.
class Probe {
 public:
  struct Seen {
    ozsync_state state;
    unsigned long ds, us;
    uint32_t nr;
    bool has_name;
    std::string ifname;
  };

  Probe(kivipc_handle ep, uint32_t port) : ep_(ep), key_(state_key(port)) {
    EXPECT_EQ(ata_sync_register_cbdata(ep_, key_.c_str(), add, this), 0);
  }
  ~Probe() { ata_sync_unregister(ep_, key_.c_str()); }

  std::vector<Seen> take() {
    kivipc_flush();
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(seen_);
  }

 private:
  static void add(ata_sync *r, void *context) {
    auto *self = static_cast<Probe *>(context);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->seen_.push_back({r->common.sync_state, r->common.sync_rate_ds,
                           r->common.sync_rate_us, r->nr, r->ifname != nullptr,
                           r->ifname ? r->ifname : ""});
  }

  kivipc_handle ep_;
  std::string key_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class ata : public test::LibraryTest {
 protected:
  void TearDown() override {
    for (uint32_t port = 0; port < 4; ++port) {
      ozsync_listen_stop_ata(a, port);
      ozsync_listen_stop_ata(b, port);
    }
    test::LibraryTest::TearDown();
  }
  int listen(kivipc_handle ep, uint32_t port, ata_sync *buffer, test::Calls *calls) {
    return ozsync_listen_ata(ep, port, buffer, test::Calls::callback, calls);
  }
  // True when the next listen of the port has to make the key's name anew:
  // with the first allocation from now failing, a listen that makes the name
  // fails for the name, one that reuses it fails for the listener.
  bool name_released(uint32_t port) {
    test::Endpoint other("ata-other");
    fresh();
    kivtest_fail(KIVTEST_ALLOC, 1, 0, 0);
    ata_sync scratch;
    EXPECT_EQ(ozsync_listen_ata(other, port, &scratch, nullptr, nullptr), -1);
    Strings errors = error_messages();
    fresh();
    return errors == Strings{"ata" + std::to_string(port) + " can't alloc userdata "};
  }

  test::Endpoint pub{"ata-pub"}, probe{"ata-probe"}, a{"ata-a"}, b{"ata-b"};
  ata_sync ba{}, bb{};
  test::Calls ca, cb;
};

// Any port is published under its own key, whole, with its number in nr.
TEST_F(ata, PublishesEveryPortUnderItsOwnKey) {
  struct Case {
    uint32_t port;
    ozsync_state state;
    unsigned long ds, us;
    const char *ifname;
    const char *line;
  };
  const Case cases[] = {
      {0, SYNC_SHOWTIME, 100, 20, "eth0",
       "ata0 sync notify! sender ata-pub, state showtime, ds 100, us 20, ifname eth0"},
      {3, SYNC_OFF, 0, 0, "",
       "ata3 sync notify! sender ata-pub, state off, ds 0, us 0, ifname (nul)"},
      {9, 8, 4294967295, 4294967295, "eth9",
       "ata9 sync notify! sender ata-pub, state , ds 4294967295, us 4294967295, "
       "ifname eth9"},
      {4294967295, SYNC_TRAINING, 1, 2, "last",
       "ata4294967295 sync notify! sender ata-pub, state training, ds 1, us 2, "
       "ifname last"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Probe p(probe, c.port);
    shringbuf_clear("ozsync");
    // The record owns a copy: freeing the caller's string is an ASan error.
    std::string caller = c.ifname;
    EXPECT_EQ(ozsync_notify_ata(pub, c.port, c.state, c.ds, c.us, caller.c_str()), 0);
    caller.assign("changed by the caller");
    auto seen = p.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, c.state);
    EXPECT_EQ(seen[0].ds, c.ds);
    EXPECT_EQ(seen[0].us, c.us);
    EXPECT_EQ(seen[0].nr, c.port);
    EXPECT_TRUE(seen[0].has_name);
    EXPECT_EQ(seen[0].ifname, c.ifname);
    EXPECT_EQ(ring_lines(), Strings{c.line});
    EXPECT_TRUE(error_messages().empty());
  }
}

TEST_F(ata, ANameThatCannotBeCopiedIsPublishedAsNull) {
  Probe p(probe, 1);
  fresh();
  unsigned long before = kivtest_calls(KIVTEST_ALLOC);
  ata_sync_free(ata_sync_getcfg());
  kivtest_fail(KIVTEST_ALLOC, kivtest_calls(KIVTEST_ALLOC) - before + 1, 0, 0);
  EXPECT_EQ(ozsync_notify_ata(pub, 1, SYNC_SHOWTIME, 1, 2, "eth1"), 0);
  auto seen = p.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_name);
  EXPECT_EQ(seen[0].nr, 1u);
  EXPECT_EQ(ring_lines(),
            Strings{"ata1 sync notify! sender ata-pub, state showtime, ds 1, us 2, "
                    "ifname eth1"});
}

// Only ports 0..3 can be listened for; listen refuses others before it
// touches anything, stop after its trace line.
TEST_F(ata, PortBoundsOnListenAndStop) {
  for (uint32_t port : {4u, 5u, 4294967295u}) {
    SCOPED_TRACE(port);
    fresh();
    ata_sync buffer;
    memset(&buffer, 0xab, sizeof buffer);
    ata_sync before = buffer;
    EXPECT_EQ(listen(a, port, &buffer, &ca), -1);
    EXPECT_EQ(memcmp(&buffer, &before, sizeof buffer), 0) << "buffer untouched";
    EXPECT_EQ(kivtest_calls(KIVTEST_ALLOC), 0u) << "no key name made";
    EXPECT_EQ(kivtest_calls(KIVTEST_SET_USERDATA), 0u);
    EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 0u);
    EXPECT_EQ(ring_lines(), Strings{"only 4 ata devices supported "});

    fresh();
    EXPECT_EQ(ozsync_listen_stop_ata(a, port), -1);
    EXPECT_EQ(kivtest_calls(KIVTEST_UNREGISTER), 0u);
    EXPECT_EQ(ring_lines(),
              (Strings{"ata" + std::to_string(port) + " stop listen for endpoint ata-a",
                       "only 4 ata devices supported "}));
    EXPECT_EQ(error_messages(), Strings{"only 4 ata devices supported "});
  }
}

// A listener hears its own port's records only, copied whole, and its stop
// releases the port's name.
TEST_F(ata, AListenerHearsItsPortOnlyAndItsStopReleasesTheName) {
  ASSERT_EQ(listen(a, 2, &ba, &ca), 0);
  ASSERT_EQ(ozsync_notify_ata(pub, 1, SYNC_OFF, 1, 1, "eth1"), 0);
  ASSERT_EQ(ozsync_notify_ata(pub, 2, SYNC_SHOWTIME, 100, 20, "eth2"), 0);
  kivipc_flush();
  ASSERT_EQ(ca.take().size(), 1u);
  EXPECT_EQ(ba.common.sync_state, SYNC_SHOWTIME);
  EXPECT_EQ(ba.nr, 2u);
  EXPECT_STREQ(ba.ifname, "eth2");

  EXPECT_EQ(ozsync_listen_stop_ata(a, 2), 0);
  EXPECT_TRUE(name_released(2));
}

// The event line names the record's own number, not the port listened for.
TEST_F(ata, ARecordUnderPort3sKeyWithNr0IsTracedAsAta0) {
  ASSERT_EQ(listen(a, 3, &ba, &ca), 0);
  shringbuf_clear("ozsync");
  ata_sync r = {{SYNC_SENSING, 1, 2}, 0, const_cast<char *>("odd")};
  ASSERT_EQ(ata_sync_setcfg(pub, state_key(3).c_str(), &r), 0);
  kivipc_flush();
  auto got = ca.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, sync_type_ata);
  EXPECT_EQ(ba.nr, 0u);
  EXPECT_EQ(ring_lines(), Strings{"ata0 sync event! receiver ata-a, state sensing"});
}

// Every endpoint's listener of a port hangs under the same key record: a
// stop from one releases the name, and the other keeps receiving.
TEST_F(ata, TwoEndpointsShareThePortsKey) {
  ASSERT_EQ(listen(a, 1, &ba, &ca), 0);
  ASSERT_EQ(listen(b, 1, &bb, &cb), 0);
  ASSERT_EQ(ozsync_notify_ata(pub, 1, SYNC_SHOWTIME, 1, 2, "eth1"), 0);
  kivipc_flush();
  EXPECT_EQ(ca.take().size(), 1u);
  EXPECT_EQ(cb.take().size(), 1u);

  EXPECT_EQ(ozsync_listen_stop_ata(a, 1), 0);
  EXPECT_EQ(ba.ifname, nullptr);
  EXPECT_TRUE(name_released(1));

  ASSERT_EQ(ozsync_notify_ata(pub, 1, SYNC_OFF, 3, 4, "eth1b"), 0);
  kivipc_flush();
  EXPECT_TRUE(ca.take().empty());
  EXPECT_EQ(cb.take().size(), 1u);
  EXPECT_STREQ(bb.ifname, "eth1b");

  // A listens again under a new name while B's listener stays where it was.
  ASSERT_EQ(listen(a, 1, &ba, &ca), 0);
  EXPECT_EQ(ozsync_listen_stop_ata(b, 1), 0);
  EXPECT_EQ(bb.ifname, nullptr);
  ASSERT_EQ(ozsync_notify_ata(pub, 1, SYNC_NO_SYNC, 5, 6, "eth1c"), 0);
  kivipc_flush();
  EXPECT_TRUE(cb.take().empty());
  // The retained value, then the new one.
  EXPECT_EQ(ca.take().size(), 2u);
  EXPECT_STREQ(ba.ifname, "eth1c");
  EXPECT_EQ(ozsync_listen_stop_ata(a, 1), 0);
  EXPECT_TRUE(error_messages().empty());
}

// A listen that fails to attach or to register leaves no name behind, also
// when it is refused for a listener attached already; one that fails to
// register leaves its listener attached until the stop.
TEST_F(ata, ListenFailures) {
  enum Fault { kName, kAttach, kRegister, kAttachedAlready };
  struct Case {
    const char *what;
    Fault fault;
    int result;
    bool cleared;
    bool stays_attached;
    Strings errors;
  };
  const Case cases[] = {
      {"the name cannot be made", kName, -1, false, false,
       {"ata1 can't alloc userdata "}},
      {"the host refuses the attachment", kAttach, -1, true, false,
       {"ata1 listen failed for endpoint ata-a"}},
      {"the registration fails", kRegister, -EIO, true, true, {}},
      {"a listener is attached already", kAttachedAlready, -1, true, true,
       {"only one ozsync_listen_ata1 per endpoint (old ata-a, new ata-a)",
        "ata1 listen failed for endpoint ata-a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    switch (c.fault) {
      case kName: kivtest_fail(KIVTEST_ALLOC, 1, 0, 0); break;
      case kAttach: kivtest_fail(KIVTEST_SET_USERDATA, 1, -ENOMEM, 0); break;
      case kRegister: kivtest_fail(KIVTEST_REGISTER, 1, -EIO, 0); break;
      case kAttachedAlready: ASSERT_EQ(listen(a, 1, &bb, &cb), 0); break;
    }
    memset(&ba, 0xab, sizeof ba);
    EXPECT_EQ(listen(a, 1, &ba, &ca), c.result);
    EXPECT_EQ(ba.common.sync_state == 0, c.cleared);
    EXPECT_EQ(error_messages(), c.errors);
    EXPECT_TRUE(name_released(1));
    EXPECT_EQ(listen(a, 1, &ba, &ca), c.stays_attached ? -1 : 0);
    EXPECT_EQ(ozsync_listen_stop_ata(a, 1), 0);
  }
}

}  // namespace
