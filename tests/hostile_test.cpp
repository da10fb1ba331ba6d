// What a hostile client of the shipped configuration (scripts/broker start,
// the guard loaded) tries, byte by byte as no library client would: a will
// that would publish past the guard, filters that would fill the broker,
// readers at QoS 0 that never read, and connections that get past mosquitto's
// own count. Each must change nothing a listener believes and keep the
// broker small.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_support.h"
#include "guard_client.h"
#include "kivipc.h"
#include "kivtest.h"
#include "raw_mqtt.h"
#include "state/broker/credentials.h"

namespace {

using namespace std::chrono_literals;
using test::GuardClient;
using namespace test::raw;

const std::string kDsl = "kivipc/state/STATE_DSL_SYNC_STATE";

long rss_kb(const test::Broker &b) {
  std::ifstream in("/proc/" + std::to_string(b.pid()) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// What a fresh reader of the listeners' socket is given for `topic`.
test::Message held(const test::Broker &b, const std::string &topic) {
  GuardClient reader(b.listen_socket());
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(reader.subscribe(topic), 1);
  auto got = reader.heard(topic, 1, 2s);
  return got.empty() ? test::Message{} : got.back();
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.started()); }
  test::Broker broker_;
};

// The broker publishes a client's will after the client has gone, with the
// properties the client chose and without the guard's stamps or order (no
// message event): the guard lets no ended connection write. Each row: the
// socket, the will's topic, and how the connection ends.
TEST_F(Hostile, AWillPublishesNothing) {
  GuardClient daemon(broker_.writer_socket("dsl"));
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(GuardClient::taken(daemon.publish(kDsl, "real", true)));
  const std::string forged =
      user_property("kivipc-seq", "9223372036854775807") +
      user_property("kivipc-published-ns", "9000000000000000000") +
      user_property("kivipc-session", "#") +
      user_property("kivipc-publisher", "forged");
  struct Row {
    std::string socket, topic;
    bool says_disconnect_with_will;
  } rows[] = {
      {broker_.writer_socket("dsl"), kDsl, false},
      {broker_.writer_socket("dsl"), kDsl, true},
      {broker_.socket(), kDsl, false},
      {broker_.listen_socket(), "kivipc/history/STATE_DSL_SYNC_STATE/1", false},
      {broker_.writer_socket("dsl"), "kivipc/session/0123456789abcdef", false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.socket + " " + r.topic);
    int fd = raw_connect(r.socket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, connect_packet("willer", r.topic, forged)));
    EXPECT_EQ(connack(fd), 0);
    // DISCONNECT with reason 0x04: "with will message".
    if (r.says_disconnect_with_will) send_all(fd, std::string("\xe0\x01\x04", 3));
    close(fd);
    std::this_thread::sleep_for(200ms);
    const test::Message m = held(broker_, r.topic);
    EXPECT_NE(m.payload, "WILL");
    EXPECT_NE(m.prop("kivipc-seq"), "9223372036854775807");
    EXPECT_NE(m.prop("kivipc-publisher"), "forged");
  }
  EXPECT_EQ(held(broker_, kDsl).payload, "real");
}

// mosquitto gives each level of a filter a node of its own: one reader's 256
// filters of 190 levels held 40 MB. No filter the library needs has more
// than 4 levels or 220 bytes; longer or deeper ones are refused.
TEST_F(Hostile, FiltersBeyondWhatReadersNeedAreRefused) {
  GuardClient reader(broker_.listen_socket());
  ASSERT_TRUE(reader.ok());
  const std::string name(200, 'S');
  struct Row {
    std::string filter;
    int granted;
  } rows[] = {
      {"kivipc/history/" + name + "/#", 1},
      {"kivipc/state/#", 1},
      {"#", 1},
      {"a/b/c/d/e/f/g/h", 1},
      {"a/b/c/d/e/f/g/h/i", 0x87},
      {"kivipc/flush/" + std::string(300, 'x'), 0x87},
  };
  for (const Row &r : rows)
    EXPECT_EQ(reader.subscribe(r.filter), r.granted) << r.filter.substr(0, 40);

  const long before = rss_kb(broker_);
  Fds fds;
  for (int c = 0; c < 2; ++c) {
    int fd = raw_connect(broker_.listen_socket());
    ASSERT_GE(fd, 0);
    fds.fds.push_back(fd);
    ASSERT_TRUE(send_all(fd, connect_packet("deep" + std::to_string(c))));
    ASSERT_EQ(connack(fd), 0);
    for (int i = 0; i < 256; ++i) {
      std::string f = std::to_string(c) + "/" + std::to_string(i);
      for (int level = 0; level < 190; ++level) {
        std::string part = "y" + std::to_string(i * 1000 + level);
        part.resize(40, 'q');
        f += "/" + part;
      }
      if (!send_all(fd, subscribe_packet(f, 0))) break;
    }
  }
  std::this_thread::sleep_for(500ms);
  // 80 MB before the bound.
  EXPECT_LT(rss_kb(broker_) - before, 4 * 1024);
}

// At QoS 0 mosquitto holds what a reader does not read up to the message
// count alone (the bytes bound is for QoS 1): eight such readers held 62 MB
// with a count of 1000.
TEST_F(Hostile, ReadersAtQos0ThatNeverReadStaySmall) {
  Fds fds;
  for (int i = 0; i < 8; ++i) {
    int fd = raw_connect(broker_.listen_socket());
    ASSERT_GE(fd, 0);
    fds.fds.push_back(fd);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_all(fd, connect_packet("deaf" + std::to_string(i))));
    ASSERT_EQ(connack(fd), 0);
    ASSERT_TRUE(send_all(fd, subscribe_packet("kivipc/#", 0)));
  }
  std::this_thread::sleep_for(200ms);
  const long before = rss_kb(broker_);
  GuardClient daemon(broker_.writer_socket("dsl"));
  ASSERT_TRUE(daemon.ok());
  const std::string big(8000, 'x');
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(GuardClient::taken(daemon.publish(kDsl, std::to_string(i) + big, true)))
        << i;
  // 8 x 100 values of 8 KB may wait; 8 x 500 (39 MB) did.
  EXPECT_LT(rss_kb(broker_) - before, 12 * 1024);
}

// mosquitto 2.0.11 lowers a socket's count for every refused connection
// that is closed, so connections opened and closed in bursts got 768
// readers past a bound of 64. The guard counts connected clients itself; a
// client that ends makes room again.
TEST_F(Hostile, RefusedConnectionsOpenNoRoom) {
  Fds held;
  auto join = [&](const std::string &id) {
    int fd = raw_connect(broker_.listen_socket());
    if (fd < 0) return false;
    if (!send_all(fd, connect_packet(id)) || connack(fd, 1s) != 0) {
      close(fd);
      return false;
    }
    held.fds.push_back(fd);
    return true;
  };
  int admitted = 0;
  for (int round = 0; round < 4; ++round) {
    Fds burst;
    for (int i = 0; i < 150; ++i) {
      int fd = raw_connect(broker_.listen_socket());
      if (fd >= 0) burst.fds.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    burst.close_all();
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 40; ++i)
      admitted += join("r" + std::to_string(round) + "-" + std::to_string(i));
  }
  EXPECT_LE(admitted, 64);
  EXPECT_GE(admitted, 50);
  held.close_all();
  std::this_thread::sleep_for(300ms);
  int again = 0;
  for (int i = 0; i < 64; ++i) again += join("again" + std::to_string(i));
  EXPECT_GE(again, 50);
  // The writers' sockets count their own.
  GuardClient daemon(broker_.writer_socket("dsl"));
  EXPECT_TRUE(daemon.ok());
}

// Another writer of the role that says the held value again, with its time
// (which every reader sees), does not make the value its own while its
// publisher runs: otherwise its end would say "gone" for a daemon that runs.
TEST_F(Hostile, RepeatingAValueTakesNoWordFromItsRunningWriter) {
  GuardClient ear(broker_.listen_socket());
  ASSERT_TRUE(ear.ok());
  ASSERT_EQ(ear.subscribe(kDsl), 1);
  GuardClient daemon(broker_.writer_socket("dsl"));
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(GuardClient::taken(daemon.publish(kDsl, "showtime", true)));
  auto first = ear.heard(kDsl, 1);
  ASSERT_EQ(first.size(), 1u);
  const std::string word = first[0].prop("kivipc-session");
  ASSERT_EQ(word.size(), 16u);
  {
    GuardClient other(broker_.writer_socket("dsl"));
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(GuardClient::taken(other.publish(
        kDsl, "showtime", true,
        {{"kivipc-published-ns", first[0].prop("kivipc-published-ns")},
         {"kivipc-boot", first[0].prop("kivipc-boot")},
         {"kivipc-publisher", "impostor"}})));
    auto again = ear.heard(kDsl, 2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].prop("kivipc-seq"), first[0].prop("kivipc-seq"));
    EXPECT_EQ(again[1].prop("kivipc-session"), word);
    EXPECT_NE(again[1].prop("kivipc-publisher"), "impostor");
  }  // it ends, without a farewell
  std::this_thread::sleep_for(200ms);
  const test::Message m = held(broker_, kDsl);
  EXPECT_EQ(m.prop("kivipc-session"), word);
  EXPECT_EQ(held(broker_, "kivipc/session/" + word).payload, "alive");
}

// A CONNECT with the client id of a connection on another socket would make
// the broker drop that connection (a reader pushing a writer off): it is
// refused, and the writer stays. On its own socket a client may take its id
// back (a reconnect that finds its old connection still there).
TEST_F(Hostile, NoClientOfAnotherSocketTakesAConnectionsId) {
  Fds fds;
  auto join = [&](const std::string &socket, const std::string &id) {
    int fd = raw_connect(socket);
    EXPECT_GE(fd, 0);
    fds.fds.push_back(fd);
    send_all(fd, connect_packet(id));
    return std::make_pair(fd, connack(fd));
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto daemon = join(broker_.writer_socket("dsl"), id);
  ASSERT_EQ(daemon.second, 0);
  for (const std::string &from :
       {broker_.listen_socket(), broker_.writer_socket("wifi"), broker_.socket()}) {
    auto intruder = join(from, id);
    EXPECT_GT(intruder.second, 0) << from;
  }
  pollfd p{daemon.first, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the writer was dropped";
  auto again = join(broker_.writer_socket("dsl"), id);
  EXPECT_EQ(again.second, 0);
}

// A password file is believed only when it is a plain file of this
// process's own account, unreadable by others, and short enough to be taken
// whole: a FIFO once blocked the connection's thread for good, another
// account's file chose the password, and a long one was cut without a word.
// Each row runs in a process of its own, since a process has one connection.
TEST_F(Hostile, APasswordFileIsItsOwnersPlainShortFile) {
  const std::string dir = broker_.dir();
  // 0 taken, 1 refused for its password file, 2 refused otherwise, 3 slow.
  auto attempt = [&](const std::string &file) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("KIVIPC_BROKER", broker_.writer_socket("dsl").c_str(), 1);
      setenv("KIVIPC_BROKER_USER", "daemon", 1);
      setenv("KIVIPC_BROKER_TIMEOUT_MS", "1500", 1);
      setenv("KIVIPC_BROKER_PASSWORD_FILE", file.c_str(), 1);
      const auto start = std::chrono::steady_clock::now();
      kivipc_handle h = kivipc_create("pw");
      if (std::chrono::steady_clock::now() - start > 1000ms) _exit(3);
      if (h) _exit(0);
      char why[256] = "";
      kivipc_broker_error(why, sizeof why);
      _exit(std::string(why).find("password file") != std::string::npos ? 1 : 2);
    }
    return pid;
  };
  struct Row {
    std::string name;
    int result;
  } rows[] = {{"plain", 0}, {"fifo", 1}, {"long", 1}, {"foreign", 1}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string file = dir + "/password." + r.name;
    if (r.name == "fifo") {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else {
      // One byte beyond the reader's bound: refused, never cut.
      std::ofstream(file) << (r.name == "long"
                                  ? std::string(kiv::credentials::kPasswordMax + 1, 'p')
                                  : "secret")
                          << "\n";
      ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    }
    if (r.name == "foreign" && (geteuid() != 0 || chown(file.c_str(), 65534, 65534) != 0))
      continue;  // only root can give a file to another account
    const pid_t pid = attempt(file);
    ASSERT_GT(pid, 0);
    if (r.name == "fifo") {
      // A reader still blocked in open() is let go: a writer comes and goes.
      std::this_thread::sleep_for(1200ms);
      int w = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) close(w);
    }
    EXPECT_EQ(test::wait_exit(pid, 10s), r.result);
  }
}

}  // namespace
