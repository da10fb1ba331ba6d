// Sync state names, the two logs, transient endpoints, listener binding.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using test::captured_lines;
using test::error_messages;
using test::ring_lines;
using Strings = std::vector<std::string>;

// A zero-length read into no buffer serves as a probe: it takes no lines out, and its result is
// negative until the ring has been opened. The first two tests rely on the probe not opening the
// ring itself.
bool ring_is_open() { return shringbuf_read("ozsync", nullptr, 0) >= 0; }

// These two need a process whose ring is still closed, as CTest runs every
// test in a process of its own; run together by hand they skip.
TEST(Ring, ClosedUntilItCanBeOpened) {
  if (ring_is_open()) GTEST_SKIP() << "the ring was opened before";
  kivtest_reset();
  kivtest_capture(1);
  // The failure has to last through both log calls below, since each of them would otherwise open
  // the ring and the check that it is still closed would fail.
  kivtest_fail(KIVTEST_RING_INIT, 1, 0, 1);
  ozsync_log("dropped %d", 1);
  ozsync_log_err("still reported %d", 2);
  EXPECT_FALSE(ring_is_open());
  EXPECT_EQ(error_messages(), Strings{"still reported 2"});

  kivtest_fail(KIVTEST_RING_INIT, 0, 0, 0);
  // The attempts made while opening failed may have been counted too, so the check compares
  // against a baseline taken here: "kept 3" opens the ring and "kept 4" finds it open.
  unsigned long before = kivtest_calls(KIVTEST_RING_INIT);
  ozsync_log("kept %d", 3);
  ozsync_log("kept %d", 4);
  EXPECT_EQ(kivtest_calls(KIVTEST_RING_INIT), before + 1) << "opened once";
  // "dropped 1" and "still reported 2" are absent: a line logged while the ring cannot be opened
  // is lost to it, not queued for later.
  EXPECT_EQ(ring_lines(), (Strings{"kept 3", "kept 4"}));
  kivtest_capture(0);
}

// The threads spin on one flag so that their first log calls overlap. One initialisation must
// serve all eight, and a thread that loses the race must still get its line in. The order of the
// lines is left open, so only their number is checked.
TEST(Ring, FirstOpenIsGuardedAgainstARace) {
  if (ring_is_open()) GTEST_SKIP() << "the ring was opened before";
  kivtest_reset();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&go, i] {
      while (!go.load()) std::this_thread::yield();
      ozsync_log("thread %d", i);
    });
  go = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(kivtest_calls(KIVTEST_RING_INIT), 1u);
  EXPECT_EQ(ring_lines().size(), 8u);
}

class Core : public test::LibraryTest {};

TEST_F(Core, StateNames) {
  const char *names[] = {"unknown",      "off",      "sensing", "training",
                         "provisioning", "showtime", "no_sync", "bad_cable"};
  for (int s = 0; s < 8; ++s) EXPECT_STREQ(ozsync_state2str(s), names[s]);
  EXPECT_TRUE(captured_lines().empty());
  // A state outside 0 to 7 gives an empty string rather than null, so callers can print the result
  // directly, and each such call leaves one BUG line.
  EXPECT_STREQ(ozsync_state2str(8), "");
  EXPECT_STREQ(ozsync_state2str(-1), "");
  EXPECT_STREQ(ozsync_state2str(INT32_MIN), "");
  EXPECT_EQ(captured_lines(),
            (Strings{"BUG: bad sync_status 8", "BUG: bad sync_status -1",
                     "BUG: bad sync_status -2147483648"}));
}

TEST_F(Core, ErrorLinesGoToTheErrorLogAtTheirOwnLocationThenToTheRing) {
  ozsync_log("trace %s %lu", "only", 7ul);
  ozsync_log_err("error %d: %s", -3, "both");
  auto lines = captured_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The location is that of ozsync_log_err itself, not of its caller. Matching any line number
  // keeps the test valid when lib.cpp is edited.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(ozsync/lib\.cpp:[0-9]+ ozsync_log_err: error -3: both)")))
      << lines[0];
  EXPECT_EQ(ring_lines(), (Strings{"trace only 7", "error -3: both"}));
}

TEST_F(Core, TransientEndpointNames) {
  std::string pid = std::to_string(getpid());
  kivipc_handle h = ozsync_transient_kivipc("dsl");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(kivipc_get_name(h)), "ozsync_dsl_" + pid);
  kivipc_destroy(h);

  // With the seven characters of "ozsync_" the name would pass 300, so the cut falls inside the
  // tag and the process id is lost: such names no longer differ between processes.
  std::string tag(300, 't');
  h = ozsync_transient_kivipc(tag.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(kivipc_get_name(h)), ("ozsync_" + tag).substr(0, KIVIPC_NAME_MAX));
  kivipc_destroy(h);

  // A failed create and a null tag both come back as null, with nothing written to either log.
  kivtest_fail(KIVTEST_CREATE, 1, 0, 0);
  EXPECT_EQ(ozsync_transient_kivipc("dsl"), nullptr);
  EXPECT_EQ(ozsync_transient_kivipc(nullptr), nullptr);
  EXPECT_TRUE(captured_lines().empty());
  EXPECT_TRUE(ring_lines().empty());
}

// A key whose destructor counts the listeners it releases.
std::atomic<int> released{0};
void count_and_free(void *p) {
  ++released;
  // The destructor owns the listener's memory, so counting alone would leak it.
  free(p);
}
// The key's name is what the duplicate-listener message quotes.
ozsync_userdata_key counting_key = {"ozsync_listen_test", 0, count_and_free};

class Binding : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    // The counter is global and outlives a test, so it is cleared for runs that share one process.
    released = 0;
  }
  test::Endpoint a{"endpoint-a"};
};

TEST_F(Binding, OneListenerPerKeyAndEndpoint) {
  ata_sync buffer;
  int ctx;
  auto cb = [](sync_types, void *, void *) {};
  ozsync_listener *l = ozsync_listen_set_userdata(a, &buffer, cb, &ctx, &counting_key);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->endpoint, a.get());
  EXPECT_EQ(l->data, &buffer);
  EXPECT_EQ(l->callback, cb);
  EXPECT_EQ(l->context, &ctx);
  EXPECT_EQ(ozsync_listen_get_userdata(a, &counting_key), l);

  // A second bind under the same key is refused, not swapped in: the first listener keeps its
  // buffer, callback and context.
  EXPECT_EQ(ozsync_listen_set_userdata(a, nullptr, nullptr, nullptr, &counting_key),
            nullptr);
  EXPECT_EQ(error_messages(),
            Strings{"only one ozsync_listen_test per endpoint (old endpoint-a, "
                    "new endpoint-a)"});
  EXPECT_EQ(ozsync_listen_get_userdata(a, &counting_key), l) << "untouched";

  // Another endpoint has its own.
  test::Endpoint b("endpoint-b");
  ozsync_listener *lb = ozsync_listen_set_userdata(b, nullptr, nullptr, nullptr, &counting_key);
  ASSERT_NE(lb, nullptr);
  EXPECT_NE(lb, l);

  // Unbinding runs the key's destructor at once, taking the count to 1. Repeating it succeeds
  // without a second release.
  EXPECT_EQ(ozsync_listen_unset_userdata(a, &counting_key), 0);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(ozsync_listen_get_userdata(a, &counting_key), nullptr);
  EXPECT_EQ(ozsync_listen_unset_userdata(a, &counting_key), 0) << "nothing there";
  EXPECT_EQ(released, 1);
}

TEST_F(Binding, WithoutABufferTheListenerUsesItsStorage) {
  ozsync_listener *l = ozsync_listen_set_userdata(a, nullptr, nullptr, nullptr, &counting_key);
  ASSERT_NE(l, nullptr);
  // The record then lives inside the listener, so this pointer is good only as long as the
  // listener is. The storage starts zeroed and must be large enough for whichever record type the
  // channel delivers.
  EXPECT_EQ(l->data, l->storage);
  unsigned char zero[sizeof l->storage] = {};
  EXPECT_EQ(memcmp(l->storage, zero, sizeof zero), 0);
  EXPECT_GE(sizeof l->storage, sizeof(wifi_sync));
  EXPECT_GE(sizeof l->storage, sizeof(ata_sync));
  EXPECT_GE(sizeof l->storage, sizeof(dsl_sync));
}

// No memory, or an endpoint that refuses: null, no message, nothing kept.
TEST_F(Binding, FailuresLeaveNothingBehind) {
  kivtest_fail(KIVTEST_ALLOC, 1, 0, 0);
  EXPECT_EQ(ozsync_listen_set_userdata(a, nullptr, nullptr, nullptr, &counting_key),
            nullptr);
  // Here the allocation succeeds and the endpoint refuses the listener afterwards. The key never
  // took ownership, so its destructor must not run and the count stays 0.
  kivtest_fail(KIVTEST_SET_USERDATA, 1, -ENOMEM, 0);
  EXPECT_EQ(ozsync_listen_set_userdata(a, nullptr, nullptr, nullptr, &counting_key),
            nullptr);
  EXPECT_EQ(ozsync_listen_get_userdata(a, &counting_key), nullptr);
  EXPECT_TRUE(captured_lines().empty());
  EXPECT_EQ(released, 0) << "released by the library, not the key";
  // A dead endpoint is the host's to refuse.
  EXPECT_NE(ozsync_listen_unset_userdata(nullptr, &counting_key), 0);
}

TEST_F(Binding, DestroyingTheEndpointReleasesItsListener) {
  kivipc_handle h = kivipc_create("short-lived");
  ASSERT_NE(ozsync_listen_set_userdata(h, nullptr, nullptr, nullptr, &counting_key),
            nullptr);
  // No unbind comes first: destroying the endpoint is enough to run the key's destructor, exactly
  // once.
  kivipc_destroy(h);
  EXPECT_EQ(released, 1);
}

}  // namespace
