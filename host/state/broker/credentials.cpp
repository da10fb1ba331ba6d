#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

int refuse(std::string *why, int rc, const std::string &text) {
  *why = text;
  return rc;
}

}  // namespace

void Secret::wipe() noexcept {
  explicit_bzero(buf_, sizeof buf_);
  len_ = 0;
}

int read_password(const char *path, Secret *out, std::string *why) {
  out->wipe();
  const std::string name = std::string("the password file ") + path;
  // Not blocking: a FIFO would wait here for a writer that never comes.
  Fd f{open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return refuse(why, -EACCES, name + " is a symbolic link");
    return refuse(why, -err, "cannot open " + name + ": " + strerror(err));
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) {
    const int err = errno;
    return refuse(why, -err, "cannot look at " + name + ": " + strerror(err));
  }
  if (!S_ISREG(st.st_mode))
    return refuse(why, -EACCES, name + " is not a regular file");
  // Whoever owns the file chooses the password.
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return refuse(why, -EACCES,
                  name + " belongs to another account (uid " +
                      std::to_string(st.st_uid) +
                      "); it must be this account's or root's");
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o",
             static_cast<unsigned>(st.st_mode & 07777));
    return refuse(why, -EACCES,
                  name + " is open to others (mode " + mode +
                      "); it must have mode 0600 or 0400");
  }
  char *buf = out->buf_;
  const size_t cap = sizeof out->buf_;
  size_t got = 0;
  while (got < cap) {
    const ssize_t n = read(f.fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      out->wipe();
      return refuse(why, -err, "cannot read " + name + ": " + strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  size_t len = got;
  if (len && buf[len - 1] == '\n') --len;
  if (len && buf[len - 1] == '\r') --len;
  if (len > kPasswordMax) {
    out->wipe();
    return refuse(why, -EMSGSIZE,
                  name + " holds more than " + std::to_string(kPasswordMax) +
                      " bytes; a password is one line of at most that");
  }
  if (memchr(buf, '\n', len) || memchr(buf, '\0', len)) {
    out->wipe();
    return refuse(why, -EACCES, name + " must hold one line of text");
  }
  // What followed the password goes too.
  explicit_bzero(buf + len, cap - len);
  buf[len] = '\0';
  out->len_ = len;
  return 0;
}

}  // namespace kiv::credentials
