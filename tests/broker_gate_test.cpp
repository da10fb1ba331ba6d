// The guard's gate (broker/gate.cpp) on its own, in this process: what it
// takes for a client's socket while the broker makes its listeners.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "broker/gate.h"

namespace {

using namespace std::chrono_literals;

sockaddr_un address(const std::string &path) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  return un;
}

// A listener caught by a scan between its bind and its listen (the broker
// starting on a loaded machine: 4 of 200 devices' brokers in a fleet run)
// is no silent client: past the deadline it still takes connections.
TEST(GateScan, AListenerSeenBeforeItListensIsNotShutDown) {
  char dir[] = "/tmp/kivipc-gate-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/kivipc.sock";
  // Both sockets are made before the gate's thread starts, which then looks
  // at them (made while it looks, a thread sanitizer takes them for a race).
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const sockaddr_un un = address(path);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&un), sizeof un), 0);
  guard::Gate gate;
  guard::GateSocket rule;
  rule.path = path;
  rule.deadline_ns = 100'000'000;
  gate.watch(rule, "", "");
  ASSERT_TRUE(gate.sees());
  // Several scans and the deadline pass while it is only bound.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(listen(listener, 8), 0);
  std::this_thread::sleep_for(400ms);

  EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr *>(&un), sizeof un), 0)
      << strerror(errno);
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_FALSE(p.revents & POLLHUP) << "the listener was shut down";
  EXPECT_EQ(gate.shut(), 0u);
  gate.stop();
  close(client);
  close(listener);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
