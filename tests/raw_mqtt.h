// MQTT 5 by hand, for the tests of what a hostile client sends byte by byte
// as no library client would, and of clients that must start no thread (a
// forked child of a sanitized test).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace test::raw {

inline std::string varint(size_t n) {
  std::string out;
  do {
    unsigned char b = n % 128;
    n /= 128;
    if (n) b |= 128;
    out.push_back(static_cast<char>(b));
  } while (n);
  return out;
}
inline std::string str(const std::string &s) {
  return std::string(1, static_cast<char>(s.size() >> 8)) +
         static_cast<char>(s.size() & 0xff) + s;
}
inline std::string packet(unsigned char type, const std::string &body) {
  return std::string(1, static_cast<char>(type)) + varint(body.size()) + body;
}
inline std::string user_property(const std::string &k, const std::string &v) {
  return "\x26" + str(k) + str(v);
}

// A CONNECT with clean start and, when `will_topic` is set, a retained will
// at QoS 1 carrying `will_props`.
inline std::string connect_packet(const std::string &id, const std::string &will_topic = "",
                           const std::string &will_props = "") {
  unsigned char flags = 0x02;
  if (!will_topic.empty()) flags |= 0x04 | 0x08 | 0x20;
  std::string body = str("MQTT") + '\5' + static_cast<char>(flags) +
                     std::string("\0\x3c", 2) + varint(0) + str(id);
  if (!will_topic.empty())
    body += varint(will_props.size()) + will_props + str(will_topic) + str("WILL");
  return packet(0x10, body);
}

inline std::string subscribe_packet(const std::string &filter, unsigned char qos) {
  return packet(0x82, std::string("\0\1", 2) + varint(0) + str(filter) +
                          static_cast<char>(qos));
}

inline int raw_connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string &bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The CONNACK's reason code, -1 when none came within `limit`.
inline int connack(int fd, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  pollfd p{fd, POLLIN, 0};
  unsigned char buf[64];
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
  const ssize_t n = read(fd, buf, sizeof buf);
  return n >= 4 && buf[0] == 0x20 ? buf[3] : -1;
}

// Descriptors closed at the end of a test, however it ends.
struct Fds {
  std::vector<int> fds;
  ~Fds() { close_all(); }
  void close_all() {
    for (int fd : fds) close(fd);
    fds.clear();
  }
};


}  // namespace test::raw
