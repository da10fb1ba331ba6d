// Who may write which state, on a private broker of the device's
// configuration (scripts/broker start): the socket a client reaches decides.
// The writers' roles come from etc/kivipc-roles, so a role added there is
// tested too. What the broker holds afterwards is read by mosquitto_sub, a
// client of its own, so that nothing this process remembers can stand in
// for it. (tests/access_test.py does the same with real accounts, as root.)
#include <gtest/gtest.h>

#include <kivipc.h>
#include <ozsync/ozsync.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "broker_support.h"
#include "guard_client.h"

namespace {

using Roles = std::map<std::string, std::vector<std::string>>;

// The table's states per role or, with `trees`, its subtrees outside the
// states (entries kivipc/<word>/) per role; a role with none is absent.
Roles roles_table(bool trees = false) {
  Roles roles;
  std::ifstream in(std::string(OZSYNC_SOURCE_DIR) + "/etc/kivipc-roles");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string role, entry;
    if (!(words >> role)) continue;
    while (words >> entry)
      if ((entry.find('/') != std::string::npos) == trees) roles[role].push_back(entry);
  }
  return roles;
}

// The output of a shell command line.
std::string output(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// What the broker holds for a state, as a fresh foreign reader gets it:
// the payload in hex, "" for none.
std::string held(const test::Broker &broker, const std::string &state) {
  std::string hex = output("mosquitto_sub --unix " + broker.listen_socket() +
                           " -V 5 -C 1 -W 2 -F %x -t kivipc/state/" + state +
                           " 2>/dev/null");
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return hex;
}

std::string hex_of(const std::string &bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Publishes through an endpoint on `socket`: the state service's result,
// INT_MIN when no endpoint could be made there.
int publish(const std::string &socket, const std::string &state,
            const std::string &value) {
  test::UseBroker use(socket);
  kivipc_handle h = kivipc_create("access");
  if (!h) return INT_MIN;
  int rc = kivipc_state_set(h, state.c_str(), value.data(), value.size());
  kivipc_destroy(h);
  return rc;
}


// The broker's resident memory in KB (0 when unknown).
long broker_rss_kb_of(const test::Broker &broker) {
  std::ifstream in("/proc/" + std::to_string(broker.pid()) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class Access : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.started()); }

  // Writes `state` through `socket`, after an old value through the socket
  // for every state: the result, and whether the broker then holds the new
  // value (true), the old one (false), or something else (a test failure).
  void expect_write(const std::string &socket, const std::string &state,
                    int want) {
    SCOPED_TRACE(socket + " writes " + state);
    const std::string old = "old " + std::to_string(++serial_);
    const std::string value = "new " + std::to_string(serial_);
    ASSERT_EQ(publish(broker_.socket(), state, old), 0);
    EXPECT_EQ(publish(socket, state, value), want);
    EXPECT_EQ(held(broker_, state), hex_of(want == 0 ? value : old));
  }

  long broker_rss_kb() const { return broker_rss_kb_of(broker_); }

  test::Broker broker_;
  int serial_ = 0;
};

TEST_F(Access, EachSocketWritesWhatItsRoleMayAndNothingElse) {
  const Roles roles = roles_table();
  ASSERT_FALSE(roles.empty());
  std::vector<std::string> every;
  for (const auto &[role, states] : roles)
    every.insert(every.end(), states.begin(), states.end());

  for (auto it = roles.begin(); it != roles.end(); ++it) {
    const auto &[role, states] = *it;
    const std::string socket = broker_.writer_socket(role);
    for (const std::string &state : states) expect_write(socket, state, 0);
    // The first state of the next role, and a state that no role names.
    auto next = std::next(it) == roles.end() ? roles.begin() : std::next(it);
    if (next != it) expect_write(socket, next->second.front(), -EACCES);
    expect_write(socket, "T.nobodys", -EACCES);
  }
  // ATA ports beyond the table's are nobody's.
  expect_write(broker_.writer_socket("ata"), "STATE_ATA_SYNC_STATE4", -EACCES);
  for (const std::string &state : every)
    expect_write(broker_.listen_socket(), state, -EACCES);
  for (const std::string &state : every)
    expect_write(broker_.socket(), state, 0);
}

// A role given subtrees outside the states (the fleet's anti-entropy)
// writes there, retained, one level below each and only a state of the
// table (so that what it may hold is bounded), and no state; no other
// socket writes there.
TEST_F(Access, ASubtreeIsItsRolesAloneAndGivesNoState) {
  const Roles trees = roles_table(true);
  ASSERT_FALSE(trees.empty());
  const Roles states = roles_table();
  const std::string state = states.begin()->second.front();
  for (const auto &[role, list] : trees) {
    for (const std::string &tree : list) {
      SCOPED_TRACE(role + " and " + tree);
      struct Case {
        std::string socket, topic;
        bool taken;
      };
      const Case cases[] = {
          {broker_.writer_socket(role), tree + state, true},
          {broker_.writer_socket(role), tree + "T.nobodys", false},
          {broker_.writer_socket(role), tree + state + "/deeper", false},
          {broker_.writer_socket(role), tree.substr(0, tree.size() - 1) + "x/" + state, false},
          {broker_.writer_socket(states.begin()->first), tree + state, false},
          {broker_.listen_socket(), tree + state, false},
      };
      for (const Case &c : cases) {
        SCOPED_TRACE(c.socket + " writes " + c.topic);
        test::GuardClient client(c.socket, "me");
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(test::GuardClient::taken(client.publish(c.topic, "x", true)), c.taken);
      }
    }
    for (const auto &[other, its] : states)
      expect_write(broker_.writer_socket(role), its.front(), -EACCES);
  }
}

// A C program that got -EACCES asks why, and learns which state the broker
// refused to whom.
TEST_F(Access, TheRefusedThreadLearnsWhy) {
  setenv("KIVIPC_LOG", "syslog", 1);
  EXPECT_EQ(publish(broker_.listen_socket(), "STATE_DSL_SYNC_STATE", "x"), -EACCES);
  unsetenv("KIVIPC_LOG");
  char why[512];
  ASSERT_GT(kivipc_last_error(why, sizeof why), 0);
  EXPECT_NE(std::string(why).find("refused STATE_DSL_SYNC_STATE from endpoint access: not authorized"),
            std::string::npos) << why;
}

// A listener of the listeners' socket hears what the DSL daemon publishes
// through its own, and its own publication is refused with -EACCES.
TEST_F(Access, TheChannelGivesAListenerTheRefusal) {
  dsl_sync heard{};
  std::mutex mu;
  std::condition_variable cv;
  unsigned long rate = 0;
  struct Ctx {
    std::mutex *mu;
    std::condition_variable *cv;
    unsigned long *rate;
  } ctx{&mu, &cv, &rate};
  setenv("KIVIPC_BROKER", broker_.listen_socket().c_str(), 1);
  kivipc_handle listener = kivipc_create("access listener");
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(ozsync_listen_dsl(
                listener, &heard,
                [](sync_types, void *record, void *context) {
                  auto *c = static_cast<Ctx *>(context);
                  std::lock_guard<std::mutex> lock(*c->mu);
                  *c->rate = static_cast<dsl_sync *>(record)->common.sync_rate_ds;
                  c->cv->notify_all();
                },
                &ctx),
            0);

  ozsync_dsl_info info{};
  info.version = 1;
  info.standard = 2;
  info.rate_ds = 1000;
  EXPECT_EQ(ozsync_notify_dsl(listener, SYNC_SHOWTIME, &info), -EACCES);
  EXPECT_EQ(ozsync_notify_dsl(nullptr, SYNC_SHOWTIME, &info), -EACCES);

  setenv("KIVIPC_BROKER", broker_.writer_socket("dsl").c_str(), 1);
  info.rate_ds = 2000;
  EXPECT_EQ(ozsync_notify_dsl(nullptr, SYNC_SHOWTIME, &info), 0);
  unsetenv("KIVIPC_BROKER");
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return rate == 2000; }))
        << "the listener heard " << rate;
  }
  ozsync_listen_stop_dsl(listener);
  kivipc_destroy(listener);
}

// Values larger than any record are refused by the broker itself, from a
// client that is not this library; the state keeps its value.
TEST_F(Access, TheBrokerRefusesValuesLargerThanARecordCanBe) {
  const std::string state = "STATE_CABLE_SYNC_STATE";
  const std::string file = broker_.dir() + "/payload";
  struct Case {
    size_t size;
    bool taken;
  };
  for (const Case &c : {Case{KIVIPC_VALUE_MAX, true},
                        Case{KIVIPC_VALUE_MAX + 1, false},
                        Case{size_t{1} << 20, false}}) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(publish(broker_.socket(), state, "old"), 0);
    std::ofstream(file, std::ios::binary) << std::string(c.size, 'x');
    output("mosquitto_pub --unix " + broker_.socket() +
           " -V 5 -q 1 -r -t kivipc/state/" + state + " -f " + file +
           " 2>/dev/null");
    std::string got = output("mosquitto_sub --unix " + broker_.listen_socket() +
                             " -V 5 -C 1 -W 2 -F %l -t kivipc/state/" + state);
    EXPECT_EQ(got, (c.taken ? std::to_string(c.size) : "3") + "\n");
  }
  // Through the library, too: not taken, and the old value stays.
  ASSERT_EQ(publish(broker_.socket(), state, "old"), 0);
  EXPECT_LT(publish(broker_.socket(), state,
                    std::string(KIVIPC_VALUE_MAX + 1, 'x')),
            0);
  EXPECT_EQ(held(broker_, state), hex_of("old"));
}

// What a client of each socket may write besides its role's states: its own
// flush marker and farewell, never retained, and nothing that the guard
// alone writes (history, session words) or that no role has.
TEST_F(Access, OnlyTheGuardWritesHistoryAndSessionsAndMarkersAreNotKept) {
  struct Case {
    const char *role;  // "listen", a writer role, or "all"
    const char *topic;
    bool retain;
    bool taken;
  };
  const Case cases[] = {
      {"listen", "kivipc/flush/me", false, true},
      {"listen", "kivipc/flush/me", true, false},
      {"listen", "kivipc/flush/someone", false, false},
      {"listen", "kivipc/farewell/me", true, false},
      {"listen", "kivipc/farewell/someone", false, false},
      {"listen", "kivipc/session/me", true, false},
      {"listen", "$kivipc-guard/dropped", false, false},
      // Beats: its own, never kept; the guard's word on them is its alone.
      {"listen", "kivipc/beat/me", false, true},
      {"listen", "kivipc/beat/me", true, false},
      {"listen", "kivipc/beat/someone", false, false},
      {"dsl", "kivipc/alive/0123456789abcdef", true, false},
      {"all", "kivipc/alive/0123456789abcdef", true, false},
      {"all", "kivipc/beat/someone", false, false},
      {"dsl", "kivipc/flush/me", true, false},
      {"dsl", "kivipc/history/STATE_DSL_SYNC_STATE/0", true, false},
      {"dsl", "kivipc/history/STATE_DSL_SYNC_STATE/0", false, false},
      // A client once chose its session topic with its id.
      {"dsl", "kivipc/session/me", true, false},
      {"dsl", "kivipc/session/0123456789abcdef", true, false},
      {"dsl", "other/topic", false, false},
      {"all", "kivipc/history/T.x/0", true, false},
      {"all", "kivipc/session/0123456789abcdef", true, false},
      {"all", "kivipc/state/T.x/deeper", true, false},
      {"all", "kivipc/flush/me", true, false},
      {"all", "other/topic", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.role) + " writes " + c.topic +
                 (c.retain ? " retained" : ""));
    const std::string role = c.role;
    test::GuardClient client(role == "listen" ? broker_.listen_socket()
                                              : broker_.writer_socket(role),
                             "me");
    ASSERT_TRUE(client.ok());
    const int reason = client.publish(c.topic, "forged", c.retain);
    EXPECT_EQ(test::GuardClient::taken(reason), c.taken) << reason;
    if (!c.taken) {
      EXPECT_EQ(reason, 135);
    }
  }
  // Nothing of it is kept where the library looks.
  for (const char *filter :
       {"kivipc/flush/#", "kivipc/history/#", "kivipc/session/#",
        "kivipc/farewell/#", "kivipc/beat/#", "kivipc/alive/#"}) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(output("mosquitto_sub --unix " + broker_.listen_socket() +
                     " -V 5 -W 1 -t '" + filter + "' 2>/dev/null"),
              "");
  }
}

// A flush marker is heard by its own client only, and a dropped value by
// no one, whatever they subscribe to.
TEST_F(Access, AMarkerIsHeardByItsOwnClientOnly) {
  test::GuardClient spy(broker_.listen_socket(), "spy");
  ASSERT_TRUE(spy.ok());
  ASSERT_EQ(spy.subscribe("kivipc/flush/#"), 1);
  ASSERT_EQ(spy.subscribe("kivipc/flush/owner"), 1);
  ASSERT_EQ(spy.subscribe("$kivipc-guard/#"), 1);
  test::GuardClient owner(broker_.listen_socket(), "owner");
  ASSERT_TRUE(owner.ok());
  ASSERT_EQ(owner.subscribe("kivipc/flush/owner"), 1);
  ASSERT_TRUE(test::GuardClient::taken(
      owner.publish("kivipc/flush/owner", "mark", false)));
  EXPECT_EQ(owner.heard("kivipc/flush/owner").size(), 1u);
  // An older value than the held one goes to the guard's dropped topic.
  test::GuardClient dsl(broker_.writer_socket("dsl"));
  ASSERT_TRUE(dsl.ok());
  const std::string topic = "kivipc/state/STATE_DSL_SYNC_STATE";
  ASSERT_TRUE(test::GuardClient::taken(dsl.publish(topic, "new", true)));
  ASSERT_TRUE(test::GuardClient::taken(
      dsl.publish(topic, "old", true, {{"kivipc-published-ns", "1"}})));
  ASSERT_TRUE(test::GuardClient::taken(
      spy.publish("kivipc/flush/spy", "own", false)));
  // Its own marker, sent last, says that all the rest has come.
  EXPECT_EQ(spy.heard("kivipc/flush/spy").size(), 1u);
  for (const test::Message &m : spy.all())
    if (m.topic != "kivipc/flush/spy") ADD_FAILURE() << "the spy heard " << m.topic;
}

// A connection's subscriptions are bounded (256), so that one reader cannot
// grow the broker without end.
TEST_F(Access, AConnectionHoldsAtMost256Subscriptions) {
  test::GuardClient reader(broker_.listen_socket());
  ASSERT_TRUE(reader.ok());
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(reader.subscribe("kivipc/state/T." + std::to_string(i)), 1) << i;
  EXPECT_EQ(reader.subscribe("kivipc/state/T.one-more"), 135);
  // A subscription given up makes room again.
  test::GuardClient other(broker_.listen_socket());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.subscribe("kivipc/state/T.one-more"), 1);
}

// A raw connection to a Unix socket, -1 when refused.
int raw_connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the broker closed `fd` (within `limit`).
bool closed_by_broker(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return read(fd, &c, 1) == 0;
}

// A CONNECT (MQTT 5, clean start) and a SUBSCRIBE to every state at QoS 1.
std::string connect_and_subscribe(const std::string &id) {
  std::string out;
  std::string body("\0\4MQTT\5\2\0\x3c\0", 11);
  body += std::string(1, '\0') + char(id.size()) + id;
  out += '\x10';
  out += char(body.size());
  out += body;
  std::string sub("\0\1\0\0\x0ekivipc/state/#\1", 20);
  out += '\x82';
  out += char(sub.size());
  out += sub;
  return out;
}

// What a socket full of readers does must not keep a writer from writing or
// a reader already there from hearing: connections that never send CONNECT
// fill only the listeners' socket (64), and readers that never read get
// only so much queued (max_queued_bytes).
TEST_F(Access, ReadersThatNeverSpeakOrReadHurtNoWriter) {
  std::vector<int> fds;
  struct Closer {
    std::vector<int> &fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{fds};
  test::GuardClient ear(broker_.listen_socket());
  ASSERT_TRUE(ear.ok());
  const std::string topic = "kivipc/state/STATE_DSL_SYNC_STATE";
  ASSERT_EQ(ear.subscribe(topic), 1);
  // Readers that subscribe and then never read what they are sent.
  for (int i = 0; i < 16; ++i) {
    int fd = raw_connect(broker_.listen_socket());
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string hello = connect_and_subscribe("deaf" + std::to_string(i));
    ASSERT_EQ(write(fd, hello.data(), hello.size()),
              static_cast<ssize_t>(hello.size()));
    fds.push_back(fd);
  }
  for (int fd : fds)
    EXPECT_FALSE(closed_by_broker(fd, std::chrono::milliseconds(300)));
  // Then connections that say nothing, more than the socket takes.
  std::vector<int> silent;
  for (int i = 0; i < 80; ++i) {
    int fd = raw_connect(broker_.listen_socket());
    if (fd >= 0) silent.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  size_t kept = 0;
  for (int fd : silent) {
    if (closed_by_broker(fd, std::chrono::milliseconds(0))) {
      close(fd);
    } else {
      fds.push_back(fd);
      ++kept;
    }
  }
  // The listeners' socket may be full now (max_connections 64, which
  // mosquitto 2.0.11 counts loosely: no exact figure is asserted); what is
  // connected goes on.
  EXPECT_GT(kept, 0u);
  const long rss_before = broker_rss_kb();
  test::GuardClient dsl(broker_.writer_socket("dsl"));
  ASSERT_TRUE(dsl.ok());
  const std::string big(KIVIPC_VALUE_MAX, 'x');
  for (int i = 0; i < 800; ++i) {
    const int reason =
        dsl.publish(topic, std::to_string(i) + big.substr(0, big.size() - 4), true);
    ASSERT_TRUE(test::GuardClient::taken(reason)) << i << ": " << reason;
    // The reader that reads keeps up, as one does on a device: on a loaded
    // machine a burst could leave even it 100 behind, where the broker
    // drops for it too. The deaf readers are sent every value all the same.
    if (i % 50 == 49) {
      const size_t so_far = static_cast<size_t>(i) + 1;
      ASSERT_EQ(ear.heard(topic, so_far, std::chrono::seconds(10)).size(), so_far);
    }
  }
  ASSERT_TRUE(test::GuardClient::taken(dsl.publish(topic, "last", true)));
  EXPECT_FALSE(ear.heard(topic, 801, std::chrono::seconds(10)).empty());
  EXPECT_EQ(ear.heard(topic, 801).back().payload, "last");
  // 16 readers with 6.5 MB each sent to them, and none read: what waits for
  // them is held to 256 KB each (with no bound on bytes the broker grew by
  // 5 MB already at 400 values).
  EXPECT_LT(broker_rss_kb() - rss_before, 4 * 1024);
}

// What the broker takes, a library listener receives: a writer's own
// properties are dropped (they once made a value too large for listeners),
// and a packet larger than the largest the guard makes is not taken at all
// (mosquitto drops the client that sends it).
TEST_F(Access, WhatTheBrokerTakesAListenerReceives) {
  struct Got {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> sizes;
  } got;
  test::UseBroker use(broker_.listen_socket());
  kivipc_handle h = kivipc_create("sizes");
  ASSERT_NE(h, nullptr);
  const std::string state = "STATE_FIBER_SYNC_STATE";
  ASSERT_EQ(kivipc_state_register_notifier(
                h, state.c_str(),
                [](kivipc_handle, const char *, const void *, size_t len,
                   void *user) {
                  auto *g = static_cast<Got *>(user);
                  std::lock_guard<std::mutex> lock(g->mu);
                  g->sizes.push_back(len);
                  g->cv.notify_all();
                  return 0;
                },
                &got),
            0);
  struct Case {
    size_t value;
    size_t props;  // bytes of user properties the writer adds
    bool taken;
  };
  for (const Case &c : {Case{KIVIPC_VALUE_MAX, 0, true},
                        Case{6000, 2000, true},
                        Case{KIVIPC_VALUE_MAX, 700, false}}) {
    SCOPED_TRACE(std::to_string(c.value) + " + " + std::to_string(c.props));
    test::GuardClient writer(broker_.writer_socket("fiber"));
    ASSERT_TRUE(writer.ok());
    test::Props props;
    if (c.props) props.push_back({"padding", std::string(c.props, 'p')});
    const int reason = writer.publish("kivipc/state/" + state,
                                      std::string(c.value, 'v'), true, props);
    EXPECT_EQ(test::GuardClient::taken(reason), c.taken) << reason;
    std::unique_lock<std::mutex> lock(got.mu);
    const bool heard = got.cv.wait_for(lock, std::chrono::seconds(c.taken ? 10 : 1), [&] {
      return !got.sizes.empty() && got.sizes.back() == c.value;
    });
    EXPECT_EQ(heard, c.taken);
    got.sizes.clear();
  }
  kivipc_destroy(h);
}

}  // namespace
