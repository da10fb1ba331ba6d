// Trace rings, the error log's line format and the bug report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kivlog.h"
#include "kivtest.h"

namespace {

// The whole text of a ring (or of the capture), through the read call.
std::string ring_text(const std::string &name) {
  long n = shringbuf_read(name.c_str(), nullptr, 0);
  if (n < 0) return "<no ring>";
  std::string text(static_cast<size_t>(n) + 1, '\0');
  EXPECT_EQ(shringbuf_read(name.c_str(), text.data(), text.size()), n);
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string captured() {
  long n = kivtest_captured(nullptr, 0);
  std::string text(static_cast<size_t>(n) + 1, '\0');
  EXPECT_EQ(kivtest_captured(text.data(), text.size()), n);
  text.resize(static_cast<size_t>(n));
  return text;
}

void error_line(const char *file, const char *function, int line,
                const char *fmt, ...) KIVCSOCK_PRINTF(4, 5);
void error_line(const char *file, const char *function, int line,
                const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  clogger__verr(0, file, function, line, fmt, ap);
  va_end(ap);
}

// Passes any format, a null one included, the way a caller's va_list would.
int add_any(shringbuf *ring, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vshringbuf_add(ring, fmt, ap);
  va_end(ap);
  return rc;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override { kivtest_reset(); }
  void TearDown() override {
    kivtest_capture(0);
    kivtest_reset();
  }
  // Rings live as long as the process: every test names its own.
  std::string ring_name(const std::string &suffix = "") const {
    return std::string("ring.") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           suffix;
  }
};

TEST_F(Log, SameNameGivesTheSameRing) {
  shringbuf *r = shringbuf_init(ring_name().c_str(), 64);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(shringbuf_init(ring_name().c_str(), 4096), r);
  shringbuf *other = shringbuf_init(ring_name("other").c_str(), 64);
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, r);
  ASSERT_EQ(shringbuf_add(r, "to %s", "first"), 0);
  EXPECT_EQ(ring_text(ring_name()), "to first\n");
  EXPECT_EQ(ring_text(ring_name("other")), "");
  EXPECT_EQ(shringbuf_init(nullptr, 64), nullptr);
  EXPECT_EQ(shringbuf_init(ring_name("empty").c_str(), 0), nullptr);
}

TEST_F(Log, PlannedInitFailureLeavesNoRingAndMayBeRetried) {
  kivtest_fail(KIVTEST_RING_INIT, 1, 0, 0);
  EXPECT_EQ(shringbuf_init(ring_name().c_str(), 64), nullptr);
  EXPECT_LT(shringbuf_read(ring_name().c_str(), nullptr, 0), 0);
  EXPECT_NE(shringbuf_init(ring_name().c_str(), 64), nullptr);
  EXPECT_EQ(kivtest_calls(KIVTEST_RING_INIT), 2u);
}

TEST_F(Log, OldestWholeLinesAreDroppedToFit) {
  struct Case {
    const char *why;
    size_t size;
    std::vector<std::string> lines;
    std::string text;
  };
  const Case cases[] = {
      {"fits exactly", 15, {"aaaa", "bbbb", "cccc"}, "aaaa\nbbbb\ncccc\n"},
      {"drops one", 15, {"aaaa", "bbbb", "cccc", "dd"}, "bbbb\ncccc\ndd\n"},
      {"drops two", 15, {"aaaa", "bbbb", "cccc", "ddddddddd"},
       "cccc\nddddddddd\n"},
      {"longer than the ring", 8, {"old", "abcdefghijkl"}, "abcdefg\n"},
      {"one newline dropped", 16, {"x\n", "y\n\n"}, "x\ny\n\n"},
      {"empty line", 16, {""}, "\n"},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    std::string name = ring_name(std::to_string(i++));
    shringbuf *r = shringbuf_init(name.c_str(), c.size);
    ASSERT_NE(r, nullptr);
    for (const std::string &l : c.lines)
      ASSERT_EQ(shringbuf_add(r, "%s", l.c_str()), 0);
    EXPECT_EQ(ring_text(name), c.text);
  }
}

// Many times round a small ring, with lines of every length that fits and
// needs of every size, at every position of its start: the text is always
// the newest lines that fit, whole.
TEST_F(Log, AWrappingRingKeepsTheNewestWholeLines) {
  for (size_t size : {size_t{1}, size_t{2}, size_t{7}, size_t{37}}) {
    SCOPED_TRACE(size);
    std::string name = ring_name(std::to_string(size));
    shringbuf *r = shringbuf_init(name.c_str(), size);
    ASSERT_NE(r, nullptr);
    std::vector<std::string> all;
    for (int i = 0; i < 400; ++i) {
      // Lengths 0 to size - 1 in an order that is not a cycle of the size.
      std::string line((i * 7 + i / 3) % size, static_cast<char>('a' + i % 26));
      ASSERT_EQ(shringbuf_add(r, "%s", line.c_str()), 0);
      all.push_back(line);
      std::string want;
      size_t used = 0;
      for (auto l = all.rbegin(); l != all.rend() && used + l->size() + 1 <= size;
           ++l) {
        want.insert(0, *l + "\n");
        used += l->size() + 1;
      }
      ASSERT_EQ(ring_text(name), want) << "after line " << i;
    }
  }
}

// A ring's line of fmt against vsnprintf()'s text of the same arguments
// (its newline dropped, cut to KIVLOG_LINE_MAX): the empty string when
// they agree.
std::string differs(const char *fmt, ...) KIVCSOCK_PRINTF(1, 2);
std::string differs(const char *fmt, ...) {
  static int rings = 0;
  const std::string name = "ring.formats." + std::to_string(rings++);
  shringbuf *r = shringbuf_init(name.c_str(), 8192);
  if (!r) return "no ring";
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  std::string want(4096, '\0');
  const int n = vsnprintf(want.data(), want.size(), fmt, ap);
  const int rc = vshringbuf_add(r, fmt, again);
  va_end(again);
  va_end(ap);
  if (n < 0 || rc != 0) return "refused";
  want.resize(std::min<size_t>(static_cast<size_t>(n), want.size() - 1));
  if (!want.empty() && want.back() == '\n') want.pop_back();
  want.resize(std::min<size_t>(want.size(), KIVLOG_LINE_MAX));
  const std::string got = ring_text(name);
  return got == want + "\n" ? "" : "got \"" + got + "\", want \"" + want + "\"";
}

// The library writes the common conversions itself; every one, at its
// limits, with modifiers and without, and the formats it leaves to
// vsnprintf(), give what vsnprintf() gives.
TEST_F(Log, TraceLinesAreFormattedAsVsnprintfFormatsThem) {
  const std::string long_text(KIVLOG_LINE_MAX + 10, 'L');
  EXPECT_EQ(differs("plain text"), "");
  EXPECT_EQ(differs("100%% sure, %%%s%%", "x"), "");
  // glibc writes "(null)"; through a variable, which the compiler cannot
  // see is null.
  const char *volatile none = nullptr;
  EXPECT_EQ(differs("%s|%s|%s", "", "eth0", none), "");
  EXPECT_EQ(differs("%c%c%c", 'a', '%', 'z'), "");
  EXPECT_EQ(differs("%d %i %d %d", 0, -1, INT_MAX, INT_MIN), "");
  EXPECT_EQ(differs("%ld %li %ld", 0L, LONG_MAX, LONG_MIN), "");
  EXPECT_EQ(differs("%lld %lld", LLONG_MAX, LLONG_MIN), "");
  EXPECT_EQ(differs("%u %u %lu %llu %zu", 0u, UINT_MAX, ULONG_MAX, ULLONG_MAX,
                    SIZE_MAX), "");
  EXPECT_EQ(differs("%zd %zd", static_cast<ssize_t>(-5), SSIZE_MAX), "");
  EXPECT_EQ(differs("%x %X %lx %llX %zx", 0xbeefu, 0xbeefu, ULONG_MAX, ULLONG_MAX,
                    size_t{0}), "");
  EXPECT_EQ(differs("dsl sync notify! sender %s, state %s, ds %lu, us %lu",
                    "bench_publisher", "showtime", 116000UL, 46000UL), "");
  EXPECT_EQ(differs("ends with its newline %d\n", 7), "");
  EXPECT_EQ(differs("%s", long_text.c_str()), "");
  EXPECT_EQ(differs("%s%d", long_text.c_str(), 1234), "");
  // Left to vsnprintf().
  EXPECT_EQ(differs("%5d|%-5s|%05u|%.2s|%+d|%#x", 42, "ab", 7u, "abcdef", 3, 255u), "");
  EXPECT_EQ(differs("%hd %hhu %p %.3f %o %*d", static_cast<short>(-3),
                    static_cast<unsigned char>(200), static_cast<void *>(nullptr),
                    1.5, 8u, 4, 9), "");
  EXPECT_EQ(differs("%jd %td", intmax_t{-1}, ptrdiff_t{2}), "");
}

TEST_F(Log, LinesAreCutToLineMax) {
  const std::string max(KIVLOG_LINE_MAX, 'm');
  struct Case {
    const char *why;
    std::string line;
  };
  const Case cases[] = {
      {"longest", max},
      {"longest with its newline", max + "\n"},
      {"one over", max + "o"},
      {"far over", max + std::string(3000, 'o') + "\n"},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    std::string name = ring_name(std::to_string(i++));
    shringbuf *r = shringbuf_init(name.c_str(), 8192);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(shringbuf_add(r, "%s", c.line.c_str()), 0);
    EXPECT_EQ(ring_text(name), max + "\n");
  }
}

TEST_F(Log, ReadCutsToTheBufferAndClearEmpties) {
  shringbuf *r = shringbuf_init(ring_name().c_str(), 64);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(shringbuf_add(r, "hello"), 0);
  ASSERT_EQ(shringbuf_add(r, "world"), 0);
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(shringbuf_read(ring_name().c_str(), buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "hello\nw");
  EXPECT_EQ(shringbuf_read(ring_name().c_str(), buf, 1), 12);
  EXPECT_STREQ(buf, "");

  EXPECT_EQ(shringbuf_clear(ring_name().c_str()), 0);
  EXPECT_EQ(ring_text(ring_name()), "");
  ASSERT_EQ(shringbuf_add(r, "after"), 0);  // the handle stays usable
  EXPECT_EQ(ring_text(ring_name()), "after\n");

  EXPECT_LT(shringbuf_read(ring_name("none").c_str(), buf, sizeof buf), 0);
  EXPECT_LT(shringbuf_clear(ring_name("none").c_str()), 0);
  EXPECT_LT(add_any(nullptr, "x"), 0);
  EXPECT_LT(add_any(r, nullptr), 0);
  EXPECT_EQ(ring_text(ring_name()), "after\n");
}

TEST_F(Log, CaptureKeepsErrorAndBugLinesInTheirFormats) {
  error_line("before/capture.c", "f", 1, "not kept");
  kivtest_capture(1);
  error_line("host/x.c", "fn", 42, "value %d\n", 7);
  bugmsg("bad sync_status %d\n", -1);
  error_line(nullptr, nullptr, 0, "%s", std::string(2000, 'e').c_str());
  std::string text = captured();
  const std::string head = "host/x.c:42 fn: value 7\nBUG: bad sync_status -1\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  std::string cut = text.substr(head.size());
  EXPECT_EQ(cut.size(), KIVLOG_LINE_MAX + 1u);  // cut, then its '\n'
  EXPECT_EQ(cut.back(), '\n');

  kivtest_capture(0);
  bugmsg("while off");
  EXPECT_EQ(captured(), text);
  kivtest_capture(1);
  EXPECT_EQ(captured(), "");
  bugmsg("kept");
  kivtest_reset();
  EXPECT_EQ(captured(), "");
}

TEST_F(Log, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  std::vector<shringbuf *> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t, name = ring_name()] {
      got[t] = shringbuf_init(name.c_str(), 1024);
      for (int i = 0; i < kLines; ++i)
        shringbuf_add(got[t], "writer %d line %04d padding", t, i);
    });
  }
  for (auto &t : threads) t.join();
  for (shringbuf *r : got) EXPECT_EQ(r, got[0]);
  std::string text = ring_text(ring_name());
  EXPECT_LE(text.size(), 1024u);
  EXPECT_GT(text.size(), 1024u - 30);  // only as much dropped as needed
  EXPECT_TRUE(std::regex_match(
      text, std::regex("(writer [0-3] line [0-9]{4} padding\n)+")))
      << text;
}

// What the error log wrote on stderr while fn ran: stderr is a file of the
// test's for that time. With `journal`, JOURNAL_STREAM names that file, as
// systemd names a unit's stream.
template <class Fn>
std::string on_stderr(bool journal, Fn fn) {
  char path[] = "/tmp/kivlog-stderr-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  if (journal) {
    struct stat st;
    fstat(fd, &st);
    std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
  } else {
    unsetenv("JOURNAL_STREAM");
  }
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  unsetenv("JOURNAL_STREAM");
  std::string text;
  char buf[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Where the setting and the journal's stream send an error line. Each test
// runs in a process of its own, so the environment is the test's.
TEST_F(Log, ErrorLinesReachStderrWithThePriorityPrefix) {
  struct Row {
    const char *setting;  // KIVIPC_LOG, nullptr for unset
    bool journal;         // stderr is the journal's stream
    bool want_stderr;
  };
  const Row rows[] = {
      {"stderr", false, true},
      {"stderr", true, true},
      {"syslog", false, false},
      {"syslog", true, false},
      {nullptr, true, true},
      {"auto", true, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.setting ? row.setting : "(unset)") +
                 (row.journal ? ", journal" : ""));
    if (row.setting)
      setenv("KIVIPC_LOG", row.setting, 1);
    else
      unsetenv("KIVIPC_LOG");
    std::string text = on_stderr(row.journal, [] {
      error_line("f.cpp", "fn", 7, "refused: %s", "why");
      bugmsg("impossible %d", 3);
    });
    if (row.want_stderr)
      EXPECT_EQ(text, "<3>f.cpp:7 fn: refused: why\n<3>BUG: impossible 3\n");
    else
      EXPECT_EQ(text, "");
  }
  unsetenv("KIVIPC_LOG");
}

// Without a syslog daemon (as in this test's machine when /dev/log is
// missing), the automatic choice keeps the line on stderr.
TEST_F(Log, WithoutASyslogDaemonLinesGoToStderr) {
  if (access("/dev/log", F_OK) == 0)
    GTEST_SKIP() << "a syslog socket exists here";
  unsetenv("KIVIPC_LOG");
  std::string text = on_stderr(false, [] { error_line("f.cpp", "fn", 1, "lost?"); });
  EXPECT_EQ(text, "<3>f.cpp:1 fn: lost?\n");
}

// A line at the limit keeps its prefix and its end on stderr.
TEST_F(Log, LongLinesOnStderrAreCutWhole) {
  setenv("KIVIPC_LOG", "stderr", 1);
  std::string big(3000, 'x');
  std::string text = on_stderr(false, [&] { error_line("f", "g", 1, "%s", big.c_str()); });
  unsetenv("KIVIPC_LOG");
  ASSERT_EQ(text.size(), 3u + KIVLOG_LINE_MAX + 1) << text.substr(0, 40);
  EXPECT_EQ(text.substr(0, 10), "<3>f:1 g: ");
  EXPECT_EQ(text.back(), '\n');
}

// A process that leaves capture on holds at most KIVTEST_CAPTURE_MAX bytes
// of lines however many it writes: the newest whole lines, in order.
TEST_F(Log, CaptureKeepsTheNewestLinesWithinItsBound) {
  auto line = [](int i) {
    char head[32];
    snprintf(head, sizeof head, "BUG: line %04d ", i);
    return head + std::string(980, 'p') + "\n";
  };
  const size_t size = line(0).size();
  const int lines = static_cast<int>(2 * KIVTEST_CAPTURE_MAX / size);
  setenv("KIVIPC_LOG", "stderr", 1);
  kivtest_capture(1);
  on_stderr(false, [&] {
    for (int i = 0; i < lines; ++i) bugmsg("line %04d %s", i, std::string(980, 'p').c_str());
  });
  unsetenv("KIVIPC_LOG");
  // As many of the newest as fit.
  std::string want;
  for (int i = lines - static_cast<int>(KIVTEST_CAPTURE_MAX / size); i < lines; ++i)
    want += line(i);
  const std::string text = captured();
  EXPECT_EQ(text.size(), want.size());
  EXPECT_TRUE(text == want) << text.substr(0, 20) << "..." << text.substr(text.size() - 20);
}

// The reason of a refusal, for the thread that was refused only.
TEST_F(Log, LastErrorIsTheThreadsOwn) {
  setenv("KIVIPC_LOG", "syslog", 1);
  // This thread may have had errors of earlier cases (a whole program under
  // valgrind); a new thread below starts with none.
  error_line("f.cpp", "fn", 9, "first");
  error_line("f.cpp", "fn", 10, "second reason");
  const std::string want = "f.cpp:10 fn: second reason";
  char buf[64];
  EXPECT_EQ(kivipc_last_error(buf, sizeof buf), static_cast<long>(want.size()));
  EXPECT_EQ(std::string(buf), want);
  // Cut to the buffer, NUL-ended, with the whole length told.
  char small[6];
  EXPECT_EQ(kivipc_last_error(small, sizeof small), static_cast<long>(want.size()));
  EXPECT_EQ(std::string(small), "f.cpp");
  long other = -1;
  std::string other_text = "unset";
  std::thread([&] {
    other = kivipc_last_error(nullptr, 0);
    error_line("t.cpp", "t", 1, "the thread's");
    char b[64];
    kivipc_last_error(b, sizeof b);
    other_text = b;
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(other_text, "t.cpp:1 t: the thread's");
  kivipc_last_error(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), want);
  unsetenv("KIVIPC_LOG");
}

}  // namespace
