// A test's private broker does not outlive the test, however the test ends:
// killed outright, the test program and the case runner leave no broker and
// no case running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "broker_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gone, or a zombie that nobody has reaped yet: it runs no more.
bool gone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure &) {
    return true;  // it ended while its file was read (ESRCH)
  }
  size_t paren = text.rfind(')');
  return !in || paren == std::string::npos || text.compare(paren, 3, ") Z") == 0;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (gone(pid)) return true;
  return gone(pid);
}

// The text of a file once it exists, waiting at most `limit`; "" otherwise.
std::string await_file(const std::string &path,
                       std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    std::ifstream in(path);
    if (in) return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  return "";
}

pid_t broker_pid(const std::string &dir) {
  std::ifstream in(dir + "/broker.pid");
  pid_t pid = 0;
  return in >> pid ? pid : 0;
}

TEST(BrokerLifetime, TheBrokerOfAKilledTestStops) {
  char tmpl[] = "/tmp/kivipc-life.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string report = std::string(tmpl) + "/broker";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The test that will be killed: it holds a broker and waits.
    test::Broker broker;
    std::ofstream(report + ".tmp") << broker.dir() << "\n";
    std::filesystem::rename(report + ".tmp", report);
    for (;;) pause();
  }
  std::string dir = await_file(report, 30s);
  if (!dir.empty()) dir.pop_back();
  const pid_t pid = dir.empty() ? 0 : broker_pid(dir);
  EXPECT_GT(pid, 0) << "the child started no broker";
  EXPECT_FALSE(pid > 0 && gone(pid)) << "its broker runs";

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (pid > 0) {
    EXPECT_TRUE(gone_within(pid, 10s)) << "broker " << pid << " outlived its test";
    kill(pid, SIGKILL);
  }
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(tmpl, ec);
}

TEST(BrokerLifetime, AKilledCaseRunnerLeavesNoBrokerAndNoCase) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/kivipc-life.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string work = tmpl;
  // A test program with one case, which says where its broker is and then
  // waits to be killed.
  const std::string program = work + "/one_case";
  std::ofstream(program)
      << "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  --gtest_list_tests) printf 'Hold.\\n  Forever\\n' ;;\n"
         "  *) echo \"$$ $KIVIPC_BROKER\" >" << work << "/case.tmp\n"
      << "     mv " << work << "/case.tmp " << work << "/case\n"
      << "     exec sleep 600 ;;\n"
         "esac\n";
  fs::permissions(program, fs::perms::owner_all);

  const pid_t runner = test::spawn(
      {"/usr/bin/python3", std::string(OZSYNC_SOURCE_DIR) + "/tests/broker-run",
       std::string(OZSYNC_SOURCE_DIR) + "/scripts/broker", program, "*"});
  ASSERT_GT(runner, 0);
  std::istringstream said(await_file(work + "/case", 30s));
  pid_t case_pid = 0;
  std::string socket;
  said >> case_pid >> socket;
  // The socket is <runner's directory>/<n>/all/kivipc.sock.
  const fs::path broker_dir = fs::path(socket).parent_path().parent_path();
  const pid_t pid = socket.empty() ? 0 : broker_pid(broker_dir);
  EXPECT_GT(case_pid, 0) << "the case did not run";
  EXPECT_GT(pid, 0) << "the case had no broker";

  kill(runner, SIGKILL);
  waitpid(runner, nullptr, 0);
  if (pid > 0) {
    EXPECT_TRUE(gone_within(pid, 10s)) << "broker " << pid << " outlived the runner";
    kill(pid, SIGKILL);
  }
  if (case_pid > 0) {
    EXPECT_TRUE(gone_within(case_pid, 10s)) << "the case outlived the runner";
    kill(case_pid, SIGKILL);
  }
  std::error_code ec;
  const fs::path root = broker_dir.parent_path();
  if (root.filename().string().rfind("kivipc-run.", 0) == 0)
    fs::remove_all(root, ec);
  fs::remove_all(work, ec);
}

}  // namespace
