// Shared test helpers: reading back the logs, endpoints that clean up after
// themselves, and a callback recorder.
#pragma once

#include <gtest/gtest.h>

#include <kivipc.h>
#include <kivlog.h>
#include <kivtest.h>
#include <ozsync/ozsync.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "waiting.h"

namespace test {

inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The lines of the trace ring "ozsync", oldest first; none when it is not open.
inline std::vector<std::string> ring_lines() {
  long n = shringbuf_read("ozsync", nullptr, 0);
  if (n < 0) return {};
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  shringbuf_read("ozsync", buf.data(), buf.size());
  buf.resize(static_cast<size_t>(n));
  return split_lines(buf);
}

// The error-log and bug lines kept since capture went on, whole
// ("file:line function: message", "BUG: message").
inline std::vector<std::string> captured_lines() {
  long n = kivtest_captured(nullptr, 0);
  if (n < 0) return {};
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  kivtest_captured(buf.data(), buf.size());
  buf.resize(static_cast<size_t>(n));
  return split_lines(buf);
}

// The messages of the captured error lines, without their location; bug
// reports are left out.
inline std::vector<std::string> error_messages() {
  static const std::regex location(R"(^[^ ]+:[0-9]+ [^ ]+: )");
  std::vector<std::string> out;
  for (const auto &line : captured_lines()) {
    std::smatch m;
    if (std::regex_search(line, m, location)) out.push_back(m.suffix());
  }
  return out;
}

// Waits for the host's deliveries, then empties the logs, counters and fault
// plans, so that what follows is read alone.
inline void fresh() {
  kivipc_flush();
  kivtest_reset();
  shringbuf_clear("ozsync");
  kivtest_capture(1);
}

// Every test starts with no retained states, no fault plan, an empty ring
// and capture on, and waits for the host's deliveries to end before it is
// torn down.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivipc_flush();
    // A case starts as in a fresh process, also when a program runs whole.
    kivtest_forget_states();
    kivtest_reset();
    shringbuf_clear("ozsync");
    kivtest_capture(1);
  }
  void TearDown() override {
    kivipc_flush();
    kivtest_reset();
    kivtest_capture(0);
  }
};

// An endpoint destroyed at the end of the scope.
class Endpoint {
 public:
  explicit Endpoint(const char *name) : h_(kivipc_create(name)) {
    EXPECT_NE(h_, nullptr) << name;
  }
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;
  ~Endpoint() { kivipc_destroy(h_); }
  kivipc_handle get() const { return h_; }
  operator kivipc_handle() const { return h_; }

 private:
  kivipc_handle h_;
};

// Records every listener callback. The record is copied as the common part
// (every channel record starts with it); tests that need more fields read
// the buffer themselves after kivipc_flush().
struct Calls {
  struct Call {
    sync_types type;
    void *record;
    void *context;
    common_sync common;
  };

  static void callback(sync_types type, void *record, void *context) {
    auto *self = static_cast<Calls *>(context);
    std::lock_guard<std::mutex> lock(self->mu);
    self->calls.push_back(
        {type, record, context, *static_cast<common_sync *>(record)});
  }

  std::vector<Call> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(calls);
  }

  std::mutex mu;
  std::vector<Call> calls;
};

// A channel's own tests: a listening endpoint "<word>-rx", a publishing one
// "<word>-tx", and the buffer the listener's records land in. The listener
// is stopped at the end of every test.
template <typename Record, auto Listen, auto Stop>
class ListenerFixture : public LibraryTest {
 protected:
  explicit ListenerFixture(const std::string &word)
      : rx((word + "-rx").c_str()), tx((word + "-tx").c_str()) {}
  void TearDown() override {
    Stop(rx);
    LibraryTest::TearDown();
  }
  // Listens on rx into buffer and drops what a value retained from earlier
  // publications delivers at once.
  void listen() {
    ASSERT_EQ(Listen(rx, &buffer, Calls::callback, &calls), 0);
    kivipc_flush();
    calls.take();
    fresh();
  }
  Endpoint rx, tx;
  Record buffer;
  Calls calls;
};

}  // namespace test
