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

#include "broker_support.h"

namespace {

using Roles = std::map<std::string, std::vector<std::string>>;

Roles roles_table() {
  Roles roles;
  std::ifstream in(std::string(OZSYNC_SOURCE_DIR) + "/etc/kivipc-roles");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string role, state;
    if (!(words >> role)) continue;
    while (words >> state) roles[role].push_back(state);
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

}  // namespace
