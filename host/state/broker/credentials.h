// Internal to the host library and the ozsync command: the one reader of a
// password file, for the broker link (KIVIPC_BROKER_PASSWORD_FILE) and for
// `ozsync fleet --password-file`. Built as a small static library that both
// link, so that it is not among the host library's exported symbols.
//
// A password file must be a regular file owned by the caller's effective
// account or by root, with no permission for group or others, holding one
// line of at most kPasswordMax bytes (its newline, "\n" or "\r\n", is not
// part of the password). Anything else is refused with a reason, never cut:
// another account's file could choose the password; a FIFO or device is
// never read (it could block the caller for good); a symbolic link is not
// followed.
//
// What memory holds: the reader reads straight into the Secret it fills and
// wipes every byte of it when it goes, so no copy of the reader's is left.
// The MQTT library keeps its own copy of the password in its client for as
// long as that client lives (the whole of a connection; a new client is made
// for every attempt) and frees it without wiping, so a core dump or a
// debugger attached to a running process may show the password. The library
// does not make the process undumpable (prctl PR_SET_DUMPABLE) while a
// password is in use: that setting belongs to the whole program (it also
// stops ptrace and changes who owns /proc/<pid>), not to one library in it.
// A program that holds secrets and wants no core should set it, or
// RLIMIT_CORE to 0, itself.
#pragma once

#include <cstddef>
#include <string>

namespace kiv::credentials {

// The longest password, in bytes, without its newline.
inline constexpr size_t kPasswordMax = 1024;

// A password's bytes, wiped when it goes; it cannot be copied.
class Secret {
 public:
  Secret() = default;
  ~Secret() { wipe(); }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;

  const char *c_str() const { return buf_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  void wipe() noexcept;

 private:
  friend int read_password(const char *, Secret *, std::string *);
  // Room for the longest password, "\r\n" and one byte more, which tells a
  // file that is too long from one that fits.
  char buf_[kPasswordMax + 3] = {};
  size_t len_ = 0;
};

// Reads the password file at path into *out: 0, or a negative errno value
// (-EACCES for a file that is unfit, -EMSGSIZE for one that is too long, the
// system's error otherwise) with *why saying what is wrong, the path
// included, and *out empty. Blocks on nothing but the file system.
int read_password(const char *path, Secret *out, std::string *why);

}  // namespace kiv::credentials
