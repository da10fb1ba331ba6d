// The system error log, the process-local trace rings, the bug report, the
// thread's last error line, and the in-memory capture of error lines that
// tests read back.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fault.h"
#include "kivlog.h"
#include "kivtest.h"

namespace kiv {
namespace {

// Whole lines, oldest first, within `limit` bytes counting each line's '\n'.
class Lines {
 public:
  explicit Lines(size_t limit) : limit_(limit) {}

  void add(std::string_view line) {
    // A line larger than the whole room keeps what fits.
    if (line.size() >= limit_) line = line.substr(0, limit_ - 1);
    std::string copy(line);
    while (!lines_.empty() && used_ + copy.size() + 1 > limit_) {
      used_ -= lines_.front().size() + 1;
      lines_.pop_front();
    }
    lines_.push_back(std::move(copy));
    used_ += lines_.back().size() + 1;
  }

  void clear() {
    lines_.clear();
    used_ = 0;
  }

  long read(char *buf, size_t cap) const {
    if (buf && cap > 0) {
      size_t at = 0;
      for (const std::string &l : lines_) {
        if (at + 1 >= cap) break;
        size_t n = std::min(l.size(), cap - 1 - at);
        std::memcpy(buf + at, l.data(), n);
        at += n;
        if (at + 1 < cap) buf[at++] = '\n';
      }
      buf[at] = '\0';
    }
    return static_cast<long>(used_);
  }

 private:
  size_t limit_;
  size_t used_ = 0;
  std::deque<std::string> lines_;
};

// A trace ring's text: whole lines, oldest first, each ended by '\n', in a
// circular buffer of `size` bytes made once, so that adding a line costs no
// allocation. The oldest lines are dropped to make room.
class ByteRing {
 public:
  explicit ByteRing(size_t size) : size_(size), text_(new char[size]) {}

  void add(std::string_view line) {
    // A line larger than the whole room keeps what fits.
    if (line.size() >= size_) line = line.substr(0, size_ - 1);
    if (size_ - used_ < line.size() + 1)
      drop_oldest(line.size() + 1 - (size_ - used_));
    put(line.data(), line.size());
    put("\n", 1);
  }

  void clear() { head_ = used_ = 0; }

  long read(char *buf, size_t cap) const {
    if (buf && cap > 0) {
      size_t n = std::min(used_, cap - 1);
      size_t first = std::min(n, size_ - head_);
      std::memcpy(buf, text_.get() + head_, first);
      std::memcpy(buf + first, text_.get(), n - first);
      buf[n] = '\0';
    }
    return static_cast<long>(used_);
  }

 private:
  void put(const char *p, size_t n) {
    size_t at = (head_ + used_) % size_;
    size_t first = std::min(n, size_ - at);
    std::memcpy(text_.get() + at, p, first);
    std::memcpy(text_.get(), p + first, n - first);
    used_ += n;
  }

  // Drops the oldest whole lines that free at least `need` bytes: up to the
  // first '\n' at or past the need-th byte. Every line ends with '\n', so
  // one is found within used_ bytes; searched with memchr, in at most two
  // runs, since a line is added for every one dropped.
  void drop_oldest(size_t need) {
    if (need >= used_) {
      head_ = used_ = 0;
      return;
    }
    size_t from = (head_ + need - 1) % size_;
    size_t left = used_ - (need - 1);
    size_t run = std::min(left, size_ - from);
    const char *base = text_.get();
    const void *nl = std::memchr(base + from, '\n', run);
    if (!nl && run < left) nl = std::memchr(base, '\n', left - run);
    if (!nl) {
      head_ = used_ = 0;
      return;
    }
    const size_t end = static_cast<size_t>(static_cast<const char *>(nl) - base) + 1;
    // Bytes from head_ to the '\n', that one included.
    const size_t dropped = (end + size_ - head_ - 1) % size_ + 1;
    head_ = end % size_;
    used_ -= dropped;
  }

  size_t size_;
  std::unique_ptr<char[]> text_;
  size_t head_ = 0;  // where the oldest line starts
  size_t used_ = 0;
};

// The formats of nearly every trace line: %s, %c, %d, %i, %u, %x and %X,
// with no flags, width or precision, as int, long (l), long long (ll) or
// size_t (z), and %%. Written by plain_format(), since vsnprintf() sets up a
// stream for every line and costs several times as much; any other format
// goes to vsnprintf().
bool plain_format(const char *fmt) {
  for (const char *f = fmt; (f = std::strchr(f, '%')); ++f) {
    const char *conversion = ++f;
    if (*f == 'l') f += f[1] == 'l' ? 2 : 1;
    else if (*f == 'z') ++f;
    const bool sized = f != conversion;
    switch (*f) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        break;
      case 's':  // %ls and %lc are wide
      case 'c':
      case '%':
        if (sized) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

// What vsnprintf(out, cap, fmt, ap) gives for a format that plain_format()
// took: the whole length, of which the first cap - 1 bytes are written and
// ended with a NUL. cap > 0.
size_t format_plain(char *out, size_t cap, const char *fmt, va_list ap) {
  size_t n = 0;
  auto put = [&](const char *p, size_t len) {
    if (n < cap - 1) std::memcpy(out + n, p, std::min(len, cap - 1 - n));
    n += len;
  };
  while (*fmt) {
    const char *pct = strchrnul(fmt, '%');
    put(fmt, static_cast<size_t>(pct - fmt));
    if (!*pct) break;
    const char *f = pct + 1;
    int size = 0;  // 0 int, 1 long, 2 long long, 3 size_t
    if (*f == 'l') {
      size = f[1] == 'l' ? 2 : 1;
      f += size;
    } else if (*f == 'z') {
      size = 3;
      ++f;
    }
    char digits[24];
    char *end = digits + sizeof digits, *d = end;
    switch (*f) {
      case 's': {
        const char *s = va_arg(ap, const char *);
        if (!s) s = "(null)";
        put(s, std::strlen(s));
        break;
      }
      case 'c': {
        const char c = static_cast<char>(va_arg(ap, int));
        put(&c, 1);
        break;
      }
      case 'd':
      case 'i': {
        long long v = size == 0   ? va_arg(ap, int)
                      : size == 1 ? va_arg(ap, long)
                      : size == 2 ? va_arg(ap, long long)
                                  : va_arg(ap, ssize_t);
        // Negated as unsigned: the most negative value has no positive.
        unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                     : static_cast<unsigned long long>(v);
        do *--d = static_cast<char>('0' + u % 10); while (u /= 10);
        if (v < 0) *--d = '-';
        put(d, static_cast<size_t>(end - d));
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long u = size == 0   ? va_arg(ap, unsigned)
                               : size == 1 ? va_arg(ap, unsigned long)
                               : size == 2 ? va_arg(ap, unsigned long long)
                                           : va_arg(ap, size_t);
        // Each base a constant, so that no digit costs a division.
        if (*f == 'u') {
          do *--d = static_cast<char>('0' + u % 10); while (u /= 10);
        } else {
          const char *hex = *f == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          do *--d = hex[u & 15]; while (u >>= 4);
        }
        put(d, static_cast<size_t>(end - d));
        break;
      }
      default:  // '%'
        put(f, 1);
        break;
    }
    fmt = f + 1;
  }
  out[std::min(n, cap - 1)] = '\0';
  return n;
}

// One formatted line: a single trailing '\n' dropped, cut to KIVLOG_LINE_MAX.
// One byte beyond the limit is formatted to see a '\n' that ends right there.
// A format that cannot be used leaves the line empty.
struct Line {
  // Not cleared beyond its first byte: format() ends the text it writes.
  Line() { text[0] = '\0'; }
  char text[KIVLOG_LINE_MAX + 2];
  size_t len = 0;

  bool format(const char *fmt, va_list ap) {
    long long n = !fmt                ? -1
                  : plain_format(fmt) ? static_cast<long long>(
                                            format_plain(text, sizeof text, fmt, ap))
                                      : vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0) {
      len = 0;
      text[0] = '\0';
      return false;
    }
    len = std::min(static_cast<size_t>(n), sizeof text - 1);
    if (static_cast<size_t>(n) == len && len > 0 && text[len - 1] == '\n')
      --len;
    len = std::min(len, static_cast<size_t>(KIVLOG_LINE_MAX));
    text[len] = '\0';
    return true;
  }

  std::string_view view() const { return {text, len}; }
};

// Bounded like a ring, so that a process that leaves capture on holds
// little memory however many lines it writes.
struct Capture {
  std::mutex mu;
  bool on = false;
  Lines lines{KIVTEST_CAPTURE_MAX};
};

Capture &capture() {
  static Capture *c = new Capture;
  return *c;
}

// stderr is the journal's stream when JOURNAL_STREAM names its device and
// inode (systemd sets it for a unit's standard output and error).
bool stderr_is_journal() {
  const char *stream = getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  if (!stream || sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2)
    return false;
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// syslog() drops a line without a word when nobody listens on /dev/log (a
// container, early boot, an image without a syslog daemon).
bool syslog_listens() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, "/dev/log", sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// KIVIPC_LOG chooses: "syslog", "stderr", or (unset or "auto") stderr when it
// is the journal's stream or when no syslog daemon listens, syslog otherwise.
// Asked at every line, which error lines are rare enough to afford, so that
// a syslog daemon that starts later is used from then on.
bool to_stderr() {
  const char *setting = getenv("KIVIPC_LOG");
  if (setting && std::strcmp(setting, "stderr") == 0) return true;
  if (setting && std::strcmp(setting, "syslog") == 0) return false;
  return stderr_is_journal() || !syslog_listens();
}

// On stderr, each line starts with the journal's priority prefix ("<3>" for
// an error), and goes out in one write so that lines of several threads do
// not mix.
void stderr_line(std::string_view line) {
  char out[KIVLOG_LINE_MAX + 8];
  int n = snprintf(out, sizeof out, "<%d>%.*s\n", LOG_ERR,
                   static_cast<int>(line.size()), line.data());
  if (n <= 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof out - 1);
  ssize_t rc;
  do {
    rc = write(STDERR_FILENO, out, len);
  } while (rc < 0 && errno == EINTR);
}

// The last error line written on this thread, for kivipc_last_error().
thread_local char last_line[KIVLOG_LINE_MAX + 1];
thread_local size_t last_len;

// Every error-log and bug line goes to syslog or stderr, is kept as the
// thread's last error and, while capture is on, goes to memory as well.
void error_line(std::string_view line) {
  if (to_stderr())
    stderr_line(line);
  else
    syslog(LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
  last_len = std::min(line.size(), sizeof last_line - 1);
  std::memcpy(last_line, line.data(), last_len);
  last_line[last_len] = '\0';
  Capture &c = capture();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.on) c.lines.add(line);
}

}  // namespace
}  // namespace kiv

// Rings are never freed, so a handle stays valid for the life of the process.
struct shringbuf {
  explicit shringbuf(size_t size) : lines(size) {}
  std::mutex mu;
  kiv::ByteRing lines;
};

namespace kiv {
namespace {

struct Rings {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<shringbuf>, std::less<>> by_name;
};

Rings &rings() {
  static Rings *r = new Rings;
  return *r;
}

shringbuf *find_ring(const char *name) {
  if (!name) return nullptr;
  Rings &r = rings();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.by_name.find(std::string_view(name));
  return it == r.by_name.end() ? nullptr : it->second.get();
}

}  // namespace
}  // namespace kiv

extern "C" {

void clogger__verr(int, const char *file, const char *function, int line,
                   const char *fmt, va_list ap) {
  try {
    kiv::Line msg;
    msg.format(fmt, ap);
    char out[KIVLOG_LINE_MAX + 1];
    int n = snprintf(out, sizeof out, "%s:%d %s: %s", file ? file : "?", line,
                     function ? function : "?", msg.text);
    if (n < 0) return;
    kiv::error_line({out, std::min(static_cast<size_t>(n), sizeof out - 1)});
  } catch (...) {
  }
}

void bugmsg(const char *fmt, ...) {
  try {
    kiv::Line msg;
    va_list ap;
    va_start(ap, fmt);
    msg.format(fmt, ap);
    va_end(ap);
    char out[KIVLOG_LINE_MAX + 1];
    int n = snprintf(out, sizeof out, "BUG: %s", msg.text);
    if (n < 0) return;
    kiv::error_line({out, std::min(static_cast<size_t>(n), sizeof out - 1)});
  } catch (...) {
  }
}

shringbuf *shringbuf_init(const char *name, size_t size) {
  if (!name || size == 0) return nullptr;
  if (kiv::fault_hit(KIVTEST_RING_INIT)) return nullptr;
  try {
    kiv::Rings &r = kiv::rings();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.by_name.find(std::string_view(name));
    if (it == r.by_name.end())
      it = r.by_name.emplace(name, std::make_unique<shringbuf>(size)).first;
    return it->second.get();
  } catch (...) {
    return nullptr;
  }
}

int vshringbuf_add(shringbuf *ring, const char *fmt, va_list ap) {
  if (!ring || !fmt) return -EINVAL;
  kiv::Line line;
  if (!line.format(fmt, ap)) return -EINVAL;
  try {
    std::lock_guard<std::mutex> lock(ring->mu);
    ring->lines.add(line.view());
    return 0;
  } catch (...) {
    return -ENOMEM;
  }
}

int shringbuf_add(shringbuf *ring, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vshringbuf_add(ring, fmt, ap);
  va_end(ap);
  return rc;
}

long shringbuf_read(const char *name, char *buf, size_t cap) {
  try {
    shringbuf *ring = kiv::find_ring(name);
    if (!ring) return -ENOENT;
    std::lock_guard<std::mutex> lock(ring->mu);
    return ring->lines.read(buf, cap);
  } catch (...) {
    return -EIO;
  }
}

int shringbuf_clear(const char *name) {
  try {
    shringbuf *ring = kiv::find_ring(name);
    if (!ring) return -ENOENT;
    std::lock_guard<std::mutex> lock(ring->mu);
    ring->lines.clear();
    return 0;
  } catch (...) {
    return -EIO;
  }
}

long kivipc_last_error(char *buf, size_t cap) {
  if (buf && cap > 0) {
    size_t n = std::min(kiv::last_len, cap - 1);
    std::memcpy(buf, kiv::last_line, n);
    buf[n] = '\0';
  }
  return static_cast<long>(kiv::last_len);
}

void kivtest_capture(int on) {
  try {
    kiv::Capture &c = kiv::capture();
    std::lock_guard<std::mutex> lock(c.mu);
    c.on = on != 0;
    if (c.on) c.lines.clear();
  } catch (...) {
  }
}

long kivtest_captured(char *buf, size_t cap) {
  try {
    kiv::Capture &c = kiv::capture();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.lines.read(buf, cap);
  } catch (...) {
    return -EIO;
  }
}

void kivtest_reset(void) {
  kiv__fault_reset();
  try {
    kiv::Capture &c = kiv::capture();
    std::lock_guard<std::mutex> lock(c.mu);
    c.lines.clear();
  } catch (...) {
  }
}

}  // extern "C"
