/*
 * Runs a small HTTP server on one thread with poll(). After listen(), the caller calls serve()
 * again and again; each call makes one pass that moves the open connections forward and then
 * accepts new ones. A connection is in its reading phase while its out buffer is empty. answer()
 * fills that buffer, which switches it to writing, and it is closed once all is sent. The handler
 * runs inside serve(), so a slow one holds up every connection.
 */
#include "tools/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ozcli {

using Clock = std::chrono::steady_clock;

HttpServer::~HttpServer() {
  for (Connection &c : conns_) close(c.fd);
  if (fd_ >= 0) close(fd_);
}

bool HttpServer::listen(const std::string &address, std::string *why) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9100"
  // splits into "[::1]" and "9100".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    *why = "'" + address + "' is not HOST:PORT";
    return false;
  }
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  // Checking for digits and at most five of them first keeps std::stoi() from throwing; 70000
  // passes that far and is refused by the range test.
  if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5 ||
      std::stoi(port_text) > 65535) {
    *why = "'" + port_text + "' is not a port";
    return false;
  }
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_text));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Zeroed, so that the address fields not set below (such as the IPv6 scope) are 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  // Only numeric addresses are accepted; there is no name lookup, so "localhost" is refused.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    *why = "'" + host + "' is not an IP address";
    return false;
  }
  // Must be non-blocking: serve() accepts until accept4() fails, and would otherwise hang there
  // once the queue is empty.
  fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT.
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd_, 16) != 0) {
    *why = "cannot listen on " + address + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Asks the socket itself, so after listening on port 0 this is the port the system chose. -1 when
// there is no socket.
int HttpServer::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

// Erasing shifts the later connections down and invalidates references to them, so a caller must
// not touch its Connection afterwards.
void HttpServer::drop(size_t i) {
  close(conns_[i].fd);
  conns_.erase(conns_.begin() + static_cast<long>(i));
}

namespace {

const char *reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // "a%20b+c" becomes "a b c". An incomplete or non-hex escape such as "%4" or "%zz" is kept
      // as it stands.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> query_values(const std::string &target, const std::string &key,
                                      std::string *path) {
  const size_t q = target.find('?');
  *path = target.substr(0, q);
  std::vector<std::string> out;
  if (q == std::string::npos) return out;
  size_t at = q + 1;
  while (at <= target.size()) {
    size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    // Split first and decoded afterwards, so an encoded "%26" stays part of a value and does not
    // end it.
    const std::string pair = target.substr(at, end - at);
    const size_t eq = pair.find('=');
    // "?device=a&device=b" gives "a" and "b" for the key device. A key without '=' counts as
    // present with an empty value.
    if (decode(pair.substr(0, eq)) == key)
      out.push_back(eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    at = end + 1;
  }
  return out;
}

// Looks at the request line alone and ignores the headers. serve() calls it once the blank line
// has arrived, so a line end is sure to be found.
void HttpServer::answer(Connection &c, const Handler &handler) {
  HttpAnswer a;
  const size_t line_end = c.in.find("\r\n");
  const std::string line = c.in.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0) {
    a = {400, "text/plain", "bad request\n"};
  } else if (line.substr(0, sp1) != "GET") {
    a = {405, "text/plain", "GET only\n"};
  } else {
    // For "GET /metrics HTTP/1.0" the spaces are at 3 and 12, which leaves the 8 characters of
    // "/metrics". The target is passed on undecoded.
    a = handler(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  c.out = "HTTP/1.0 " + std::to_string(a.status) + ' ' + reason(a.status) +
          "\r\nContent-Type: " + a.type + "\r\nContent-Length: " + std::to_string(a.body.size()) +
          "\r\nConnection: close\r\n\r\n" + a.body;
}

void HttpServer::serve(std::chrono::milliseconds wait, const Handler &handler) {
  std::vector<pollfd> fds;
  // Entry 0 is the listener and entry i + 1 belongs to conns_[i]. When the server is full the
  // listener asks for no events, so waiting clients do not wake poll() over and over.
  fds.push_back({fd_, static_cast<short>(conns_.size() < kMaxConnections ? POLLIN : 0), 0});
  for (const Connection &c : conns_)
    fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
  // A failure, an interrupting signal included, ends this pass with the connections unchanged.
  if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0) return;

  const auto now = Clock::now();
  // Connections first, from the back, so that the indices of fds hold.
  for (size_t i = conns_.size(); i-- > 0;) {
    Connection &c = conns_[i];
    const short ev = fds[i + 1].revents;
    // Comes before any reading or writing, so a peer that keeps sending gains no time. Deadlines
    // do not shorten the poll, so closing may lag until the pass ends its wait.
    if (now >= c.deadline) {
      drop(i);
      continue;
    }
    if (c.out.empty() && (ev & (POLLIN | POLLHUP | POLLERR))) {
      char buf[1024];
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // 0 means that the peer closed before its request was complete. EAGAIN and EINTR leave the
        // connection for the next pass.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) drop(i);
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      // Searches the whole buffer, as the blank line may be split between two reads.
      if (c.in.find("\r\n\r\n") != std::string::npos)
        answer(c, handler);
      else if (c.in.size() > kMaxRequest)
        c.out = "HTTP/1.0 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n";
    } else if (!c.out.empty() && (ev & (POLLOUT | POLLHUP | POLLERR))) {
      // Goes on from where the last partial send stopped. MSG_NOSIGNAL turns a vanished peer into
      // an error instead of a SIGPIPE that would end the process.
      const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        drop(i);
        continue;
      }
      if (n > 0) c.sent += static_cast<size_t>(n);
      if (c.sent == c.out.size()) {
        shutdown(c.fd, SHUT_WR);
        drop(i);
      }
    }
  }
  // Accepting comes last because a new connection has no entry in fds.
  if (fds[0].revents & POLLIN) {
    while (conns_.size() < kMaxConnections) {
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      // The deadline is fixed here for the whole exchange and is not renewed by activity.
      conns_.push_back({fd, now + deadline_, {}, {}, 0});
    }
  }
}

}  // namespace ozcli
