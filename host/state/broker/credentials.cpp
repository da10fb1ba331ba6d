/*
 * Loads a password from a file into a caller's Secret, or says why it will not. read_password
 * checks the descriptor it has opened, reads straight into the Secret's buffer, and only then
 * trims and judges the text. Failures go through refuse(), which formats the reason and hands back
 * the error code, and they leave the Secret wiped.
 */
#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kiv::credentials {
namespace {

// Closes the descriptor on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The reason, formatted: the same messages joined with std::string's
// operator+ made this one function 12 KB of code.
__attribute__((format(printf, 3, 4))) int refuse(std::string *why, int rc,
                                                 const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs a copy taken before it.
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  why->assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(why->data(), static_cast<size_t>(n) + 1, format, again);
  va_end(again);
  return rc;
}

}  // namespace

void Secret::wipe() noexcept {
  // A plain memset could be dropped as a dead store when the destructor calls this.
  explicit_bzero(buf_, sizeof buf_);
  len_ = 0;
}

int read_password(const char *path, Secret *out, std::string *why) {
  out->wipe();
  // Not blocking: a FIFO would wait here for a writer that never comes.
  Fd f{open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    if (err == ELOOP)
      return refuse(why, -EACCES, "the password file %s is a symbolic link",
                    path);
    return refuse(why, -err, "cannot open the password file %s: %s", path,
                  strerror(err));
  }
  struct stat st {};
  // Asked of the descriptor, not the path, so a rename meanwhile cannot swap the file being
  // judged.
  if (fstat(f.fd, &st) != 0) {
    const int err = errno;
    return refuse(why, -err, "cannot look at the password file %s: %s", path,
                  strerror(err));
  }
  if (!S_ISREG(st.st_mode))
    return refuse(why, -EACCES, "the password file %s is not a regular file",
                  path);
  // Whoever owns the file chooses the password.
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return refuse(why, -EACCES,
                  "the password file %s belongs to another account (uid %u); "
                  "it must be this account's or root's",
                  path, static_cast<unsigned>(st.st_uid));
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    return refuse(why, -EACCES,
                  "the password file %s is open to others (mode %04o); "
                  "it must have mode 0600 or 0400",
                  path, static_cast<unsigned>(st.st_mode & 07777));
  char *buf = out->buf_;
  const size_t cap = sizeof out->buf_;
  size_t got = 0;
  // A read may return less than asked, so this goes on until end of file or a full buffer.
  while (got < cap) {
    const ssize_t n = read(f.fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      out->wipe();
      return refuse(why, -err, "cannot read the password file %s: %s", path,
                    strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  size_t len = got;
  // Takes off one line ending: "abc\r\n" goes from 5 bytes to 3, while "abc\n\n" keeps a newline
  // and is refused below.
  if (len && buf[len - 1] == '\n') --len;
  if (len && buf[len - 1] == '\r') --len;
  // A full buffer is 1027 bytes, at least 1025 after trimming, so a longer file always ends here.
  // Past this check buf[len] is within the buffer.
  if (len > kPasswordMax) {
    out->wipe();
    return refuse(why, -EMSGSIZE,
                  "the password file %s holds more than %zu bytes; "
                  "a password is one line of at most that",
                  path, kPasswordMax);
  }
  if (memchr(buf, '\n', len) || memchr(buf, '\0', len)) {
    out->wipe();
    return refuse(why, -EACCES,
                  "the password file %s must hold one line of text", path);
  }
  // What followed the password goes too.
  explicit_bzero(buf + len, cap - len);
  buf[len] = '\0';
  // An empty file is no error: it gives 0 and a length of 0.
  out->len_ = len;
  return 0;
}

}  // namespace kiv::credentials
