// Start-up order: processes that make their endpoints before the broker is
// up, as daemons do at boot or while the broker restarts, and a process that
// stays in process on a device whose broker runs.
#include <gtest/gtest.h>

#include <kivipc.h>
#include <kivmeta.h>
#include <kivtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "broker_support.h"
#include "peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Broker;
using test::Heard;
using test::UseBroker;

using test::heard;

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

std::string captured() {
  std::string text(static_cast<size_t>(kivtest_captured(nullptr, 0)) + 1, '\0');
  kivtest_captured(text.data(), text.size());
  text.resize(text.size() - 1);
  return text;
}

// A Unix socket bound at path and left there, as a broker leaves its own.
void leave_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(fd);
}

TEST(StartUp, ABrokerThatStartsLateGetsWhatTheProcessesDidMeanwhile) {
  // Started once and stopped: the sockets are gone, their directories stay,
  // as on a device between the boot's set-up and the broker's start.
  Broker broker;
  ASSERT_TRUE(broker.started());
  ASSERT_TRUE(broker.stop());
  ASSERT_FALSE(std::filesystem::exists(broker.socket()));
  UseBroker use(broker.socket());
  kivtest_capture(1);

  const auto began = Clock::now();
  kivipc_handle h = kivipc_create("early");
  ASSERT_NE(h, nullptr) << "an endpoint is made before its broker is up";
  kivipc_handle other = kivipc_create("early too");
  ASSERT_NE(other, nullptr);
  Heard ear;
  EXPECT_EQ(kivipc_state_register_notifier(h, "T.asked", heard, &ear), 0)
      << "a registration stands before the broker is up";
  // Not confirmed, and kept: only the newest goes out once connected.
  EXPECT_EQ(peer::notify("dsl", h, 1), -ENOTCONN);
  EXPECT_EQ(peer::notify("dsl", h, 2), -ENOTCONN);
  kivipc_flush();
  EXPECT_EQ(kivmeta_session_alive(h, "0123456789abcdef"), -ENOTCONN);
  EXPECT_LT(Clock::now() - began, 1s) << "a broker that is not up is not waited for";
  const std::string lines = captured();
  EXPECT_EQ(count(lines, "is not up yet"), 1u) << lines;
  EXPECT_NE(lines.find(broker.socket()), std::string::npos) << lines;

  // A listener in another process that also starts before the broker.
  test::Peer listener({"listen", "dsl", "1", "20000"});
  ASSERT_EQ(listener.line(), "ready");
  ASSERT_TRUE(broker.start());
  EXPECT_EQ(listener.line(15s), peer::expected("dsl", 2))
      << "the listener hears the newest value once the broker is up";
  EXPECT_EQ(listener.wait(), 0);

  // The registration made before is served: a writer that comes later is
  // heard, through the process's one connection.
  test::Peer writer({"writer", "T.asked", "-"});
  ASSERT_EQ(writer.line(), "ready");
  ASSERT_TRUE(writer.say("served"));
  EXPECT_EQ(writer.line(), "0 served");
  EXPECT_TRUE(ear.wait_for_line("served", 15s));
  kivipc_flush();
  EXPECT_EQ(ear.lines(), std::vector<std::string>{"served"});
  kivipc_destroy(other);
  kivipc_destroy(h);
  kivtest_capture(0);
}

TEST(StartUp, WaitingMendsOnlyABrokerThatIsNotUp) {
  char tmpl[] = "/tmp/kivipc-startup.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  leave_socket(dir + "/stale.sock");
  std::ofstream(dir + "/file") << "not a socket";
  struct Row {
    const char *what;
    std::string path;
    bool made;
    std::string told;
  };
  const Row rows[] = {
      {"no socket in its directory", dir + "/kivipc.sock", true,
       "no broker socket at"},
      {"a socket nobody accepts on", dir + "/stale.sock", true,
       "nothing accepts connections on"},
      {"its directory missing", dir + "/dsl/kivipc.sock", false,
       "no directory " + dir + "/dsl"},
      {"a file that is no socket", dir + "/file", false, "is not a socket"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    UseBroker use(row.path);
    const auto began = Clock::now();
    kivipc_handle h = kivipc_create("starting");
    EXPECT_LT(Clock::now() - began, 1s);
    EXPECT_EQ(h != nullptr, row.made);
    char why[256] = "";
    kivipc_broker_error(why, sizeof why);
    EXPECT_NE(std::string(why).find(row.told), std::string::npos) << why;
    kivipc_destroy(h);
  }
  std::filesystem::remove_all(dir);
}

TEST(StartUp, ASocketThatThePermissionsCloseGivesNoEndpoint) {
  // A daemon that is not in its role's group stays shut out, however long
  // it waits: told at once, not left to connect in the background. As root,
  // a child that is nobody; otherwise a directory closed to its owner.
  char tmpl[] = "/tmp/kivipc-closed.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/kivipc.sock";
  leave_socket(path);
  const bool root = getuid() == 0;
  if (!root) {
    ASSERT_EQ(chmod(dir.c_str(), 0), 0);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    setenv("KIVIPC_BROKER", path.c_str(), 1);
    const auto began = Clock::now();
    kivipc_handle h = kivipc_create("shut out");
    char why[256] = "";
    kivipc_broker_error(why, sizeof why);
    const ssize_t n = write(fds[1], why, strlen(why));
    (void)n;
    _exit(h ? 1 : Clock::now() - began > 1s ? 3 : 0);
  }
  close(fds[1]);
  std::string why;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    why.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(test::wait_exit(pid, 10s), 0) << "1: an endpoint; 3: waited";
  EXPECT_NE(why.find("permission denied on " + path), std::string::npos) << why;
  chmod(dir.c_str(), 0700);
  std::filesystem::remove_all(dir);
}

// What a process without KIVIPC_BROKER says at its first endpoint, in a
// child of its own (it says it once per process), with the device's
// runtime directory at `rundir`: the error lines it kept.
std::string unset_lines(const std::string &rundir, const std::string &broker) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("KIVIPC_RUNTIME_DIR", rundir.c_str(), 1);
    if (broker.empty()) unsetenv("KIVIPC_BROKER");
    else setenv("KIVIPC_BROKER", broker.c_str(), 1);
    kivtest_capture(1);
    for (int i = 0; i < 3; ++i) kivipc_destroy(kivipc_create("daemon"));
    const std::string text = captured();
    const ssize_t n = write(fds[1], text.data(), text.size());
    _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(test::wait_exit(pid, 10s), 0);
  return text;
}

TEST(StartUp, AProcessThatStaysInProcessBesideTheDevicesBrokerSaysSoOnce) {
  char tmpl[] = "/tmp/kivipc-rundir.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  namespace fs = std::filesystem;
  const std::string listeners = base + "/listeners", role = base + "/role",
                    none = base + "/none";
  for (const std::string &d : {listeners, role, role + "/dsl", none,
                               none + "/dsl"})
    fs::create_directories(d);
  leave_socket(listeners + "/kivipc.sock");
  leave_socket(role + "/dsl/kivipc.sock");
  std::ofstream(none + "/kivipc.sock") << "a file, not a socket";
  std::ofstream(none + "/dsl/kivipc.sock") << "nor this";
  const std::string said = "KIVIPC_BROKER is unset";
  struct Row {
    const char *what;
    std::string rundir, broker;
    size_t lines;
    std::string names;  // the socket it names
  };
  const Row rows[] = {
      {"the listeners' socket", listeners, "", 1, listeners + "/kivipc.sock"},
      {"only a role's socket", role, "", 1, role + "/dsl/kivipc.sock"},
      {"no socket there", none, "", 0, ""},
      {"no runtime directory", base + "/missing", "", 0, ""},
      // Set: it uses that broker (not up here) and says nothing of this.
      {"KIVIPC_BROKER set", listeners, listeners + "/kivipc.sock", 0, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string text = unset_lines(row.rundir, row.broker);
    EXPECT_EQ(count(text, said), row.lines) << text;
    if (!row.names.empty()) {
      EXPECT_NE(text.find(row.names), std::string::npos) << text;
    }
  }
  fs::remove_all(base);
}

}  // namespace
